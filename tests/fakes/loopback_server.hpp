#pragma once
// Serving a cpp-httplib server on 127.0.0.1 for a test: bind (a free port, or
// a given one when a fake comes back up where it was), listen on a thread of
// its own, return once it takes connections, and stop and join again.
#include <httplib.h>

#include <memory>
#include <mutex>
#include <thread>

namespace lumidrel::fakes {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds server to 127.0.0.1:port (any free port for 0) with a plain
  // SO_REUSEADDR socket, so a fake that went down may bind its port again at
  // once and two servers never share one. False when it cannot bind or one is
  // already served.
  bool start(std::unique_ptr<httplib::Server> server, int port = 0);
  // Ends the listener and joins its thread; nothing when none runs. Callers
  // must not hold a lock their request handlers take.
  void stop();
  bool running() const;
  // The port last bound: kept after stop() for a restart on the same port.
  int port() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace lumidrel::fakes
