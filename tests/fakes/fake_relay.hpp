#pragma once
// A stand-in for the image relays the generation engine talks to: one plain
// HTTP server on 127.0.0.1 speaking every relay family's protocol, an https
// server (certificate made for the run) that hands out result pictures, and a
// WebSocket server for the Responses protocol's WebSocket form. It records
// every request; scripts by exact path come before the normal answers (a
// status with a JSON or HTML body, a delay, a silent or dropped connection).
//
// Normal answers (any prefix before the last path part, so "/v1" works):
//   POST .../images/generations, .../images/edits   (form, multipart or JSON)
//        -> {"created", "model", "size", "quality", "data": [{"b64_json", "revised_prompt"}] x n}
//   POST .../responses                              (JSON body)
//        "stream": true -> text/event-stream: one response.output_item.done per
//        image, then response.completed listing every image again; false ->
//        one JSON document {"output": [...]}
//   POST ...:generateContent -> {"candidates": [{"content": {"parts": [{"inlineData"}]}}]}
//   POST .../generate        -> {"data": [<base64>] x n}      (n: the body's "n", else 1)
//   POST .../tasks           -> {"data": {"id": <task id>}}
//   GET  .../tasks/<id>      -> {"data": {"status": <next status>, "image": <base64> when completed}}
//        statuses come from set_task_statuses (the last repeats; default "completed")
// https server:
//   GET /files/<name>        -> image/png
//   GET /redirect?to=<url>   -> 302 to url
// The WebSocket server runs FakeRealtimeFeed scripts (queue_websocket).
#include <httplib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_http.hpp"
#include "fakes/fake_realtime_feed.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/test_certificate.hpp"

namespace lumidrel::fakes {

class FakeRelay {
 public:
  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // Starts the three servers (the relay on `port`, or a free one).
  bool start(int port = 0);
  void stop();
  int port() const { return relay_.port(); }
  int tls_port() const { return files_.port(); }
  int websocket_port() const { return feed_.port(); }
  std::string base_url() const;            // "http://127.0.0.1:<port>/v1"
  std::string websocket_base_url() const;  // "http://127.0.0.1:<ws port>/v1" (the engine turns it into ws://)
  std::string file_url(const std::string& name) const;  // https on 127.0.0.1
  std::string ca_file() const { return certificates_.ca_file().string(); }
  // Control routes under "/__fake/" for the standalone program.
  void enable_control_routes();

  void push(const std::string& path, FakeAction action, int times = 1);
  void set_reply(const std::string& path, FakeAction action);
  void set_task_id(std::string id);
  void set_task_statuses(std::vector<std::string> statuses);
  void queue_websocket(FeedConnectionScript script);
  FakeRealtimeFeed& websocket() { return feed_; }

  std::vector<RecordedRequest> requests() const;  // the relay's, in order
  std::vector<RecordedRequest> file_requests() const;
  void clear_requests();

  // The picture the relay hands out for seed (a small PNG), and its base64.
  static std::string picture(unsigned seed);
  static std::string picture_base64(unsigned seed);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void handle_file(const httplib::Request& req, httplib::Response& res);

  TestCertificates certificates_;
  LoopbackServer relay_;
  LoopbackServer files_;
  FakeRealtimeFeed feed_;
  FakeScripts scripts_;
  FakeWaiter waiter_;
  bool control_routes_ = false;

  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedRequest> file_requests_;
  std::string task_id_ = "task-1";
  std::vector<std::string> task_statuses_ = {"completed"};
  std::size_t task_polls_ = 0;
};

}  // namespace lumidrel::fakes
