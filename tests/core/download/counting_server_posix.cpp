/*
 * Serves loopback HTTP from one background thread that polls the listener, a self-pipe and every
 * open client. Counters are atomics, so test threads can read them while the server thread writes
 * them; client buffers are touched only by that thread. Each read appends to its client's buffer,
 * and a request is counted once its header terminator first appears. After release(), every loop
 * answers each client holding a whole request and closes it. release() and the destructor write to
 * the pipe so poll returns at once instead of waiting out its one-second timeout.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "counting_server.h"

namespace korvalinde::testing {

class CountingServer::Impl {
 public:
  Impl() {
    // The port is left zero by the value-initialised address, so bind takes a free port and
    // getsockname reads it back for url().
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 256);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    (void)::pipe(wake_);
    // The thread starts last, so every descriptor it polls already exists.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the poke so the woken loop exits. The join comes before any close
  // because serve still uses these descriptors and clients_.
  ~Impl() {
    stopping_ = true;
    poke();
    thread_.join();
    for (auto& [fd, request] : clients_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void release() {
    released_ = true;
    poke();
  }
  std::size_t open_now() const { return open_; }
  std::size_t peak() const { return peak_; }
  std::size_t requests() const { return requests_; }

  // Waits (at most `limit`) until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::seconds limit) const {
    // Polls the counter every 2 ms; the check after the loop still succeeds for a request that
    // arrived during the last sleep.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (requests_ >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return requests_ >= count;
  }

 private:
  // Pokes may pile up in the pipe; serve drains up to 64 bytes per wake.
  void poke() { (void)!::write(wake_[1], "x", 1); }

  void serve() {
    while (!stopping_) {
      // Rebuilt each pass because clients_ changes. Indexes 0 and 1 are fixed, so clients start at
      // index 2.
      std::vector<pollfd> watched{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& [fd, request] : clients_) watched.push_back({fd, POLLIN, 0});
      ::poll(watched.data(), watched.size(), 1000);
      if (watched[1].revents & POLLIN) {
        char drained[64];
        (void)!::read(wake_[0], drained, sizeof drained);
      }
      if (watched[0].revents & POLLIN) {
        // One accept per pass; the listener stays readable, so further queued connections are
        // taken on later passes.
        int client = ::accept(listener_, nullptr, nullptr);
        if (client >= 0) {
          // operator[] inserts an empty buffer for the new client.
          clients_[client];
          // Example: two open, one accepted makes open_ 3 and peak_ max(peak_, 3).
          peak_ = std::max<std::size_t>(peak_, ++open_);
        }
      }
      for (std::size_t i = 2; i < watched.size(); ++i) {
        // Hang-up and error also lead to a read, which then returns 0 or -1 and drops the client.
        if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          drop(watched[i].fd);
          continue;
        }
        std::string& request = clients_[watched[i].fd];
        // Only the first appearance of the terminator counts, so bytes sent after a whole request
        // are not counted again.
        bool was_whole = request.find("\r\n\r\n") != std::string::npos;
        request.append(buffer, static_cast<std::size_t>(got));
        if (!was_whole && request.find("\r\n\r\n") != std::string::npos) ++requests_;
      }
      if (released_) answer_whole_requests();
    }
  }

  void answer_whole_requests() {
    std::vector<int> answered;
    // Descriptors are gathered first and dropped afterwards, because drop erases from clients_ and
    // would break this iteration.
    for (auto& [fd, request] : clients_) {
      if (request.find("\r\n\r\n") == std::string::npos) continue;
      const std::string response =
          std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n") + kBody;
      (void)!::write(fd, response.data(), response.size());
      answered.push_back(fd);
    }
    for (int fd : answered) drop(fd);
  }

  void drop(int fd) {
    ::close(fd);
    clients_.erase(fd);
    // peak_ is left alone, so it keeps the highest count ever seen.
    --open_;
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::map<int, std::string> clients_;  // server thread only: the request read so far
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> requests_{0};
  std::atomic<bool> released_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string CountingServer::unavailable() { return ""; }

CountingServer::CountingServer() : impl_(std::make_unique<Impl>()) {}
CountingServer::~CountingServer() = default;
std::string CountingServer::url(const std::string& path) const { return impl_->url(path); }
void CountingServer::release() { impl_->release(); }
std::size_t CountingServer::open_now() const { return impl_->open_now(); }
std::size_t CountingServer::peak() const { return impl_->peak(); }
std::size_t CountingServer::requests() const { return impl_->requests(); }
bool CountingServer::wait_for_requests(std::size_t count, std::chrono::seconds limit) const {
  return impl_->wait_for_requests(count, limit);
}

}  // namespace korvalinde::testing
