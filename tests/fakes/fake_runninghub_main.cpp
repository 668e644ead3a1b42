// The fake RunningHub OpenAPI as a program of its own (see fake_program.hpp),
// with the realtime progress feed beside it, so browser tests can watch a
// task's feed percentages too:
//   GET  /__fake/feed                           -> {"url": "ws://127.0.0.1:<port>/ws"}
//   POST /__fake/feed {messages: [..], pause_ms} the next feed connection sends
//                                                each message (JSON) after a pause
//                                                of pause_ms, then stays open
#include <chrono>
#include <cstdio>
#include <optional>

#include "fakes/fake_program.hpp"
#include "fakes/fake_realtime_feed.hpp"
#include "fakes/fake_runninghub.hpp"

int main(int argc, char** argv) {
  using namespace lumidrel::fakes;
  FakeRealtimeFeed feed;
  if (!feed.start()) {
    std::fprintf(stderr, "fake_runninghub: the realtime feed cannot listen\n");
    return 1;
  }
  return run_fake_program<FakeRunningHub>(argc, argv, "fake_runninghub", [&feed](FakeRunningHub& fake) {
    fake.extend_control(
        [&feed](const std::string& method, const std::string& path, const json& body) -> std::optional<json> {
          if (path != "/__fake/feed") return std::nullopt;
          if (method == "GET") return json{{"url", feed.url("/ws")}};
          FeedConnectionScript script;
          const auto pause = std::chrono::milliseconds(body.value("pause_ms", 0));
          for (const auto& message : body.value("messages", json::array())) {
            if (pause.count() > 0) script.steps.push_back(FeedStep::wait(pause));
            script.steps.push_back(FeedStep::json(message));
          }
          feed.queue_connection(std::move(script));
          return json{{"ok", true}};
        });
  });
}
