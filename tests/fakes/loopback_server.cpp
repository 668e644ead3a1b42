#include "fakes/loopback_server.hpp"

#include <sys/socket.h>

#include <chrono>

namespace lumidrel::fakes {

bool LoopbackServer::start(std::unique_ptr<httplib::Server> server, int port) {
  std::lock_guard lk(mu_);
  if (server_ || !server) return false;
  // The library's default shares the port (SO_REUSEPORT): a second server on
  // it would take half of the connections instead of failing to bind.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    return false;
  }
  port_ = port;
  auto* raw = server.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only ends a listener that is already running: wait for it, so a
  // test may stop (or take a fake "down") straight after starting.
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_ = std::move(server);
  return true;
}

void LoopbackServer::stop() {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  {
    std::lock_guard lk(mu_);
    server = std::move(server_);
    thread = std::move(thread_);
  }
  if (!server) return;
  server->stop();
  if (thread.joinable()) thread.join();
}

bool LoopbackServer::running() const {
  std::lock_guard lk(mu_);
  return server_ != nullptr;
}

int LoopbackServer::port() const {
  std::lock_guard lk(mu_);
  return port_;
}

}  // namespace lumidrel::fakes
