// The realtime progress feed: the address check, the message reader, and the
// listener against the fake feed on 127.0.0.1, alone and writing the
// account's process state record.
#include "cloud/realtime_feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fakes/fake_realtime_feed.hpp"
#include "jobs/process_state.hpp"
#include "support/eventually.hpp"

namespace lumidrel::cloud {
namespace {

using fakes::FakeRealtimeFeed;
using fakes::FeedConnectionScript;
using fakes::FeedStep;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(RealtimeFeedAddress, SchemeAndHostMustMatch) {
  // Only runninghub.cn and its subdomains are allowed; the scheme must be ws or wss, matched
  // regardless of case, as is the host.
  const std::vector<std::string> rh = {"runninghub.cn"};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"wss://www.runninghub.cn/ws/task?id=1", true},
      {"ws://runninghub.cn:8443/ws", true},
      {"WSS://A.B.RunningHub.CN/ws", true},
      {"https://www.runninghub.cn/ws", false},
      {"wss://evilrunninghub.cn/ws", false},
      {"wss://runninghub.cn.evil.example/ws", false},
      {"wss://runninghub.cn@evil.example/ws", false},
      {"wss://.runninghub.cn/ws", false},
      {"wss:///ws", false},
      {"", false},
  };
  // A host that merely ends in or starts with the allowed name, a user part before '@', an empty
  // first label, a missing host and an empty string are all refused.
  for (const auto& c : cases) EXPECT_EQ(is_allowed_ws_url(c.url, rh), c.allowed) << c.url;

  // Tests point the service, and with it the accepted host, at 127.0.0.1.
  EXPECT_TRUE(is_allowed_ws_url("ws://127.0.0.1:41000/ws", {"127.0.0.1"}));
  EXPECT_FALSE(is_allowed_ws_url("ws://127.0.0.2:41000/ws", {"127.0.0.1"}));
  // With an empty allowed entry, even a host ending in a dot is refused.
  EXPECT_FALSE(is_allowed_ws_url("ws://a./ws", {""})) << "an empty entry accepts nothing";
}

TEST(RealtimeFeedMessage, FindsProgressNodeAndStatusWhateverTheShape) {
  struct Case {
    std::string text;
    std::optional<double> percent;
    std::optional<std::string> node;
    std::optional<std::string> status;
    bool done;
  } cases[] = {
      {R"({"percent": 37.5, "node_name": "KSampler", "status": "running"})", 37.5, "KSampler", "running", false},
      {R"({"data": {"progress": 0.42, "nodeName": "Upscale"}})", 42.0, "Upscale", std::nullopt, false},
      // A text at a percentage key is passed over for a number further down.
      {R"({"percent": "50%", "data": {"progress": 55}})", 55.0, std::nullopt, std::nullopt, false},
      {R"({"percentage": true, "progress": 140, "state": "  Finished "})", 100.0, std::nullopt, "Finished", true},
      {R"({"node": "   ", "name": " VAE Decode ", "event": "", "type": "succeeded"})", std::nullopt, "VAE Decode",
       "succeeded", true},
      {R"([{"percent": 1}, {"percent": 0.5}])", 1.0, std::nullopt, std::nullopt, false},
      {R"({"percent": -3, "status": "finishing"})", 0.0, std::nullopt, "finishing", false},
  };
  for (const auto& c : cases) {
    auto m = parse_realtime_progress_message(c.text);
    // Every message keeps its parsed JSON as raw, whatever else is found in it.
    EXPECT_EQ(m.raw, ordered_json::parse(c.text)) << c.text;
    EXPECT_EQ(m.percent, c.percent) << c.text;
    EXPECT_EQ(m.node_name, c.node) << c.text;
    EXPECT_EQ(m.status, c.status) << c.text;
    EXPECT_EQ(m.done, c.done) << c.text;
  }

  // The overload taking JSON directly gives the same reading as the text form.
  auto parsed = parse_realtime_progress_message(ordered_json{{"progress", 0.25}, {"status", "done"}});
  EXPECT_EQ(parsed.percent, 25.0);
  EXPECT_TRUE(parsed.done);
}

TEST(RealtimeFeedMessage, TextThatIsNoJsonKeepsOnlyRaw) {
  // 100000 opening brackets, deeper than the reader accepts, are treated like any other text that
  // is not JSON: raw keeps the text and nothing else is set.
  const std::string deep(100000, '[');
  for (const std::string& text : {std::string("plain words"), std::string("{\"percent\": 5"), deep}) {
    auto m = parse_realtime_progress_message(text);
    EXPECT_EQ(m.raw, text);
    EXPECT_FALSE(m.percent || m.node_name || m.status || m.done);
  }
  // Bytes that are no UTF-8 are decoded with replacements, not refused.
  auto bytes = parse_realtime_progress_message(std::string("{\"name\": \"n\xff\"}"));
  // The invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(bytes.node_name, "n\xef\xbf\xbd");
}

// Short connect and receive waits and reconnect pauses of 20 ms steps up to 50 ms, so reconnect
// tests finish quickly.
config::Timings quick_timings(std::chrono::milliseconds receive = 50ms, std::chrono::milliseconds connect = 2s) {
  config::Timings t;
  t.realtime_connect_timeout = connect;
  t.realtime_receive_timeout = receive;
  t.realtime_reconnect_pause_step = 20ms;
  t.realtime_reconnect_pause_max = 50ms;
  return t;
}

// What a listener handed to its callbacks.
struct Received {
  std::mutex mu;
  std::vector<RealtimeProgressMessage> messages;
  std::vector<std::string> errors;

  RealtimeProgressCallback progress() {
    return [this](const RealtimeProgressMessage& m) {
      std::lock_guard lk(mu);
      messages.push_back(m);
    };
  }
  RealtimeErrorCallback error() {
    return [this](const std::string& e) {
      std::lock_guard lk(mu);
      errors.push_back(e);
    };
  }
  std::size_t message_count() {
    std::lock_guard lk(mu);
    return messages.size();
  }
  std::vector<std::string> error_list() {
    std::lock_guard lk(mu);
    return errors;
  }
};

class RealtimeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(feed.start()); }
  void TearDown() override {
    // Every listener lets go of the callbacks before they go away.
    for (auto& l : listeners) {
      l->stop();
      EXPECT_TRUE(l->wait_finished(5s));
    }
  }
  std::shared_ptr<RealtimeListener> listen(std::chrono::milliseconds receive = 50ms, int max_reconnects = 2) {
    auto l = start_realtime_progress_listener({{"127.0.0.1"}, quick_timings(receive)}, "t1", feed.url("/ws/t1"),
                                              received.progress(), received.error(), max_reconnects);
    if (l) listeners.push_back(l);
    return l;
  }

  FakeRealtimeFeed feed;
  Received received;
  std::vector<std::shared_ptr<RealtimeListener>> listeners;
};

TEST_F(RealtimeListenerTest, DoneMessageEndsTheListener) {
  feed.queue_connection(
      {.steps = {FeedStep::json({{"percent", 10}}), FeedStep::text("not json"),
                 FeedStep::json({{"status", "finished"}, {"percent", 100}}), FeedStep::json({{"percent", 5}})}});
  auto l = listen();
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->wait_finished(5s));
  // A listener that ended because of its done message does not report that it was stopped.
  EXPECT_FALSE(l->stopped()) << "it ended by itself";
  std::lock_guard lk(received.mu);
  ASSERT_EQ(received.messages.size(), 3u) << "nothing after the finished message";
  EXPECT_EQ(received.messages[1].raw, "not json");
  EXPECT_TRUE(received.messages[2].done);
  EXPECT_TRUE(received.errors.empty());
  // The listener closes the connection itself, exactly once.
  EXPECT_TRUE(testing::eventually([&] { return feed.client_closes() == 1; })) << "the connection is closed";
}

TEST_F(RealtimeListenerTest, GivesUpAfterItsReconnectsWithTheNotice) {
  // Each attempt hangs in the handshake until the connect time-out.
  feed.set_default_connection({.handshake = false});
  struct Case {
    int max_reconnects;
    std::size_t attempts;
  } cases[] = {{2, 3}, {0, 1}};
  for (const auto& c : cases) {
    const auto before = feed.tcp_connections();
    auto l = start_realtime_progress_listener({{"127.0.0.1"}, quick_timings(50ms, 100ms)}, "t1", feed.url(),
                                              received.progress(), received.error(), c.max_reconnects);
    ASSERT_TRUE(l);
    listeners.push_back(l);
    ASSERT_TRUE(l->wait_finished(5s));
    EXPECT_EQ(feed.tcp_connections() - before, c.attempts) << c.max_reconnects;
  }
  auto errors = received.error_list();
  // One error per listener across the two cases, each naming the connect time-out.
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_TRUE(e.starts_with("实时进度连接中断，已切换为普通进度: ")) << e;
    EXPECT_NE(e.find("timed out"), std::string::npos) << e;
  }
  EXPECT_EQ(received.message_count(), 0u);
}

TEST_F(RealtimeListenerTest, EachSuccessfulConnectRenewsTheBudget) {
  // The server accepts and closes at once: every attempt connects, so the
  // listener keeps coming back until it is stopped.
  feed.set_default_connection({.steps = {FeedStep::close()}});
  auto l = listen();
  ASSERT_TRUE(l);
  // Six accepted connections exceed the three attempts a budget of 2 reconnects allows, so each
  // successful connect must have renewed that budget.
  ASSERT_TRUE(testing::eventually([&] { return feed.accepted() >= 6; }));
  EXPECT_FALSE(l->finished());
  l->stop();
  ASSERT_TRUE(l->wait_finished(2s));
  EXPECT_TRUE(received.error_list().empty());
}

TEST_F(RealtimeListenerTest, RefusedAddressGivesTheNoticeAndNoListener) {
  for (const std::string& url : {std::string("https://127.0.0.1/ws"), std::string("ws://localhost:1/ws")}) {
    auto l = start_realtime_progress_listener({{"127.0.0.1"}, quick_timings()}, "t1", url, received.progress(),
                                              received.error());
    EXPECT_FALSE(l) << url;
  }
  EXPECT_EQ(received.error_list(), (std::vector<std::string>(2, "实时进度地址未通过校验，已切换为普通进度")));
  // A refused address never opens a connection.
  EXPECT_EQ(feed.tcp_connections(), 0u);
}

// The account's record as the pipeline leaves it right after submission.
class RhRealtimeProgressTest : public ::testing::Test {
 protected:
  // Sets the record the way the pipeline leaves it right after submission: processing, with
  // percent -1, for task t1.
  void SetUp() override {
    ASSERT_TRUE(feed.start());
    jobs::ProcessState s;
    s.stage = "processing";
    s.task_id = "t1";
    s.percent = -1;
    states.set("alice", s);
  }
  void TearDown() override {
    for (auto& l : listeners) {
      l->stop();
      EXPECT_TRUE(l->wait_finished(5s));
    }
  }
  RhRealtimeProgress progress(std::chrono::milliseconds receive = 50ms) {
    return RhRealtimeProgress(states, results, handles, {{"127.0.0.1"}, quick_timings(receive)});
  }
  std::shared_ptr<RealtimeListener> keep(std::shared_ptr<RealtimeListener> l) {
    if (l) listeners.push_back(l);
    return l;
  }
  jobs::ProcessState record() { return states.copy_of("alice").value(); }

  jobs::ProcessStates states;
  jobs::BatchItems results;
  jobs::ProgressHandles handles;
  FakeRealtimeFeed feed;
  std::vector<std::shared_ptr<RealtimeListener>> listeners;
};

TEST_F(RhRealtimeProgressTest, MessagesBecomePollingUpdates) {
  struct Step {
    FeedStep message;
    std::string page_message;
    std::optional<double> percent;
    std::optional<std::string> node;
  } steps[] = {
      {FeedStep::json({{"data", {{"progress", 0.42}, {"nodeName", "Upscale"}}}}), "AI处理中...(Upscale) 42.0%", 42.0,
       "Upscale"},
      {FeedStep::json({{"percent", 63.37}}), "AI处理中... 63.4%", 63.4, "Upscale"},
      {FeedStep::json({{"node_name", "VAE Decode"}}), "AI处理中...(VAE Decode)", 63.4, "VAE Decode"},
      // Neither: only the stage moves.
      {FeedStep::text("heartbeat"), "AI处理中...(VAE Decode)", 63.4, "VAE Decode"},
  };
  FeedConnectionScript script;
  for (const auto& s : steps) {
    // Each message is held back until the test releases it, so every record change can be checked
    // on its own.
    script.steps.push_back(FeedStep::wait_release());
    script.steps.push_back(s.message);
  }
  feed.queue_connection(script);
  auto rt = progress();
  auto l = keep(rt.start_rh_realtime_progress("alice", "t1", feed.url("/ws/t1")));
  ASSERT_TRUE(l);
  // Starting a listener installs it as the account's progress handle.
  EXPECT_EQ(handles.get("alice"), l);

  for (const auto& s : steps) {
    // Resetting the stage first lets the wait below see "polling" only once this step's message
    // has been applied.
    states.modify("alice", [](jobs::ProcessState& r) { r.stage = "processing"; });
    feed.release();
    ASSERT_TRUE(testing::eventually([&] { return record().stage == "polling"; })) << s.page_message;
    const auto r = record();
    EXPECT_EQ(r.message, s.page_message);
    EXPECT_EQ(r.percent, s.percent) << s.page_message;
    EXPECT_EQ(r.current_node, s.node) << s.page_message;
    EXPECT_EQ(r.progress_source, "websocket");
    EXPECT_TRUE(r.progress_updated_at);
    EXPECT_EQ(r.task_id, "t1");
  }
}

TEST_F(RhRealtimeProgressTest, StoppedListenerAppliesNothingMore) {
  // A long receive wait: the listener is inside its receive when it is
  // stopped, and the next message is what wakes it.
  feed.queue_connection({.steps = {FeedStep::json({{"percent", 10}}), FeedStep::wait_release(),
                                   FeedStep::json({{"percent", 80}, {"nodeName", "late"}})}});
  // A 30 s receive wait keeps the listener blocked inside its receive when it is stopped.
  auto rt = progress(30s);
  auto l = keep(rt.start_rh_realtime_progress("alice", "t1", feed.url()));
  ASSERT_TRUE(l);
  ASSERT_TRUE(testing::eventually([&] { return record().percent == 10.0; }));

  // Stopping through the handle removes the handle and returns the listener that was removed.
  EXPECT_EQ(jobs::stop_progress_handle(handles, "alice"), l);
  feed.release();
  ASSERT_TRUE(l->wait_finished(5s)) << "the late message woke it and it ended";
  // The late message was sent and woke the listener, but it was not applied to the record.
  EXPECT_EQ(feed.messages_sent(), 2u);
  const auto r = record();
  EXPECT_EQ(r.percent, 10.0);
  EXPECT_FALSE(r.current_node) << "the message after the stop was dropped";
}

TEST_F(RhRealtimeProgressTest, NewTaskReplacesTheAccountsListener) {
  auto rt = progress();
  auto first = keep(rt.start_rh_realtime_progress("alice", "t1", feed.url("/ws/t1")));
  ASSERT_TRUE(first);
  ASSERT_TRUE(testing::eventually([&] { return feed.accepted() == 1; }));

  // The record now names t2, the task whose listener starts next.
  states.modify("alice", [](jobs::ProcessState& r) { r.task_id = "t2"; });
  feed.queue_connection({.steps = {FeedStep::json({{"percent", 20}})}});
  auto second = keep(rt.start_rh_realtime_progress("alice", "t2", feed.url("/ws/t2")));
  ASSERT_TRUE(second);
  // Starting a listener for the same account stops the earlier one and leaves a single handle.
  EXPECT_TRUE(first->stopped());
  EXPECT_EQ(handles.get("alice"), second);
  EXPECT_EQ(handles.size(), 1u);
  EXPECT_TRUE(first->wait_finished(5s));
  ASSERT_TRUE(testing::eventually([&] { return record().percent == 20.0; }));
  EXPECT_EQ(feed.targets(), (std::vector<std::string>{"/ws/t1", "/ws/t2"}));

  // Nothing to follow without an account or an address.
  EXPECT_FALSE(rt.start_rh_realtime_progress("", "t3", feed.url()));
  EXPECT_FALSE(rt.start_rh_realtime_progress("alice", "t3", ""));
  EXPECT_EQ(handles.get("alice"), second);
}

TEST_F(RhRealtimeProgressTest, NoticesHandProgressBackToPolling) {
  auto rt = progress();
  // A refused address puts the notice on the record, sets the source back to "indeterminate" and
  // installs no handle.
  EXPECT_FALSE(rt.start_rh_realtime_progress("alice", "t1", "wss://evil.example/ws"));
  EXPECT_FALSE(handles.contains("alice"));
  auto r = record();
  EXPECT_EQ(r.progress_notice, "实时进度地址未通过校验，已切换为普通进度");
  EXPECT_EQ(r.progress_source, "indeterminate");

  // A feed that never answers the handshake spends the budget.
  states.modify("alice", [](jobs::ProcessState& s) {
    s.progress_notice.reset();
    s.progress_source = "websocket";
  });
  feed.set_default_connection({.handshake = false});
  // A 50 ms connect time-out against a feed that never completes its handshake uses up the
  // reconnect budget quickly.
  auto lost = RhRealtimeProgress(states, results, handles, {{"127.0.0.1"}, quick_timings(50ms, 50ms)});
  auto l = keep(lost.start_rh_realtime_progress("alice", "t1", feed.url()));
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->wait_finished(5s));
  r = record();
  ASSERT_TRUE(r.progress_notice);
  EXPECT_TRUE(r.progress_notice->starts_with("实时进度连接中断，已切换为普通进度: ")) << *r.progress_notice;
  EXPECT_EQ(r.progress_source, "indeterminate");
}

}  // namespace
}  // namespace lumidrel::cloud
