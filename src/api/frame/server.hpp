#pragma once
// Serving an ApiApp on the loopback interface. The HTTP library stays inside
// this unit's .cpp: everything else sees our own Request and Response.
#include <memory>

namespace lumidrel::api {

class ApiApp;

class HttpServer {
 public:
  // Every connection gets a worker of a task queue that never starves: an idle
  // worker takes the next connection, and when none is idle a new one starts,
  // so a request that holds its thread for minutes never delays the others.
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Hands every request, whatever its method and path, to the application.
  void mount(ApiApp& app);

  // Binds 127.0.0.1:port (any free port for 0) with a plain SO_REUSEADDR
  // socket, no port sharing, so a port already in use is detected. Returns
  // the port bound, or -1 when binding failed.
  int bind_loopback(int port);
  // Serves until stop(); returns false when it could not serve at all.
  bool listen();
  void stop();
  bool is_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumidrel::api
