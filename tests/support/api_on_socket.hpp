#pragma once
// An ApiApp served for real on 127.0.0.1, for tests whose requests must cross
// a socket (multipart bodies streamed in, files streamed out, slow requests
// beside quick ones): the app is built for a free port the server has already
// bound, the test registers its routes on app(), then serve() listens on a
// thread of its own and returns once connections are taken.
//
//   ApiOnSocket api;
//   register_upload_routes(api.app(), {...});
//   api.serve();
//   auto res = api.client().Get("/uploads/x.png", ApiOnSocket::signed_in_as("ann"));
//
// Header-only, so any test binary that links the API library can use it.
#include <httplib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/frame/app.hpp"
#include "api/frame/server.hpp"
#include "api/frame/session.hpp"

namespace lumidrel::testing {

class ApiOnSocket {
 public:
  static constexpr const char* SECRET = "secret";

  ApiOnSocket() {
    port_ = server_.bind_loopback(0);
    if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
    app_ = std::make_unique<api::ApiApp>(api::FrameOptions{port_, SECRET, {}});
  }
  ~ApiOnSocket() { stop(); }
  ApiOnSocket(const ApiOnSocket&) = delete;
  ApiOnSocket& operator=(const ApiOnSocket&) = delete;

  api::ApiApp& app() { return *app_; }
  int port() const { return port_; }

  void serve() {
    server_.mount(*app_);
    thread_ = std::thread([this] { server_.listen(); });
    while (!server_.is_running()) std::this_thread::yield();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  // Ends the server and waits for its thread; the app stays.
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  // A client of the served app (after serve()).
  httplib::Client& client() { return *client_; }

  // The session cookie of a signed-in account, as headers of a request.
  static httplib::Headers signed_in_as(const std::string& account) {
    return {
        {"Cookie", "session=" + api::SessionCodec(SECRET).encode({{"logged_in", true}, {"user_account", account}})}};
  }

 private:
  api::HttpServer server_;
  int port_ = -1;
  std::unique_ptr<api::ApiApp> app_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace lumidrel::testing
