#pragma once
// A plain HTTP server on 127.0.0.1 that counts the connections open at once.
// It holds every request unanswered until release(); from then on it answers
// each with a three-byte body and closes the connection.
// counting_server_posix.cpp serves with POSIX sockets; the Windows build has
// none (counting_server_windows.cpp).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace korvalinde::testing {

class CountingServer {
 public:
  static constexpr const char* kBody = "abc";
  // Why this build has no such server; empty where it has one. Tests that
  // need it skip with this text before making one.
  static std::string unavailable();

  CountingServer();
  ~CountingServer();
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  std::string url(const std::string& path) const;
  void release();
  std::size_t open_now() const;
  std::size_t peak() const;
  std::size_t requests() const;
  // Waits (at most `limit`) until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::seconds limit) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvalinde::testing
