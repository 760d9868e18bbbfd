/*
 * Gives this build an empty Impl: unavailable() returns a non-empty reason that tests skip with,
 * and every other member returns zero, an empty string or false and opens nothing.
 */
#include "counting_server.h"

namespace korvalinde::testing {

// The server is written on POSIX sockets; this build makes none.
class CountingServer::Impl {};

std::string CountingServer::unavailable() { return "needs the POSIX-socket connection-counting server"; }

CountingServer::CountingServer() = default;
CountingServer::~CountingServer() = default;
std::string CountingServer::url(const std::string&) const { return ""; }
void CountingServer::release() {}
std::size_t CountingServer::open_now() const { return 0; }
std::size_t CountingServer::peak() const { return 0; }
std::size_t CountingServer::requests() const { return 0; }
bool CountingServer::wait_for_requests(std::size_t, std::chrono::seconds) const { return false; }

}  // namespace korvalinde::testing
