// The WebSocket client against the fake realtime feed on 127.0.0.1.
#include "net/websocket_client.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_realtime_feed.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::net {
namespace {

using fakes::FakeRealtimeFeed;
using fakes::FeedStep;
using namespace std::chrono_literals;

// Host is lower-cased and the port defaults to 443 for wss and 80 for ws. The fragment is dropped,
// and an empty path becomes "/" even before a bare query. User info, port 0, ports over 65535, an
// empty port, and a space, backslash or percent in the host are all rejected, as is any scheme but
// ws or wss.
TEST(WebSocketUrl, SplitsWhatItConnectsTo) {
  struct Case {
    const char* url;
    bool ok;
    bool secure = false;
    const char* host = "";
    int port = 0;
    const char* target = "";
  } cases[] = {
      {"wss://WSS.RunningHub.cn/ws?c=1#frag", true, true, "wss.runninghub.cn", 443, "/ws?c=1"},
      {"ws://127.0.0.1:8080", true, false, "127.0.0.1", 8080, "/"},
      {"WS://[::1]:9/x", true, false, "::1", 9, "/x"},
      {"ws://host?q", true, false, "host", 80, "/?q"},
      {"https://runninghub.cn/ws", false},
      {"ws://user@runninghub.cn/", false},
      {"ws://runninghub.cn@evil.example/", false},
      {"ws://evil.example\\@runninghub.cn/", false},
      {"ws://run ninghub.cn/", false},
      {"ws://runninghub.cn%2eevil.example/", false},
      {"ws://runninghub.cn:0/", false},
      {"ws://runninghub.cn:70000/", false},
      {"ws://runninghub.cn:/", false},
      {"ws:///path", false},
      {"runninghub.cn/ws", false},
  };
  for (const auto& c : cases) {
    auto u = parse_websocket_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->secure, c.secure) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

// Each test gets its own feed, started before the test body; if it cannot start, SetUp fails the
// test.
class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(feed.start()); }
  FakeRealtimeFeed feed;
};

TEST_F(WebSocketClientTest, ReceivesTextAndBinaryAndWaitsThroughTimeOuts) {
  // The 300 ms wait lets receive time out between the binary frame and "late" while the connection
  // stays open.
  feed.queue_connection({.steps = {FeedStep::text("{\"percent\":1}"), FeedStep::binary(std::string("\xff\x00", 2)),
                                   FeedStep::wait(300ms), FeedStep::text("late")}});
  WebSocketClient client;
  // The path and query go out as the request target, which feed.targets() later shows.
  client.connect(feed.url("/feed/t1?x=1"), 2s);

  auto first = client.receive(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(feed.targets(), std::vector<std::string>{"/feed/t1?x=1"});
  EXPECT_EQ(first->data, "{\"percent\":1}");
  EXPECT_FALSE(first->binary);
  auto second = client.receive(2s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, std::string("\xff\x00", 2));
  EXPECT_TRUE(second->binary);

  // A quiet spell is no failure: the same wait goes on at the next call.
  EXPECT_FALSE(client.receive(20ms));
  EXPECT_TRUE(client.is_open());
  std::optional<WebSocketMessage> late;
  // Polls up to 100 times at 20 ms each, about two seconds in all, for the delayed message.
  for (int i = 0; i < 100 && !late; ++i) late = client.receive(20ms);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->data, "late");

  client.close();
  EXPECT_FALSE(client.is_open());
  EXPECT_TRUE(testing::eventually([&] { return feed.client_closes() == 1; })) << "a close frame, not a dropped socket";
}

TEST_F(WebSocketClientTest, ServerEndingTheConnectionIsAnError) {
  // The feed hands out queued connections in order: the loop's first client gets a close frame,
  // and the second gets a dropped socket.
  feed.queue_connection({.steps = {FeedStep::close()}});
  feed.queue_connection({.steps = {FeedStep::drop()}});
  for (const char* how : {"close frame", "dropped"}) {
    WebSocketClient client;
    client.connect(feed.url(), 2s);
    try {
      client.receive(2s);
      ADD_FAILURE() << how << ": no error";
    } catch (const WebSocketError& e) {
      EXPECT_FALSE(e.timed_out()) << how;
      if (std::string(how) == "close frame") {
        // A close frame is told apart from a dropped socket by "closed" in the message.
        EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
      }
    }
    EXPECT_FALSE(client.is_open()) << how;
  }
}

TEST_F(WebSocketClientTest, ConnectFailures) {
  // A server that takes the TCP connection and never answers the handshake.
  feed.queue_connection({.handshake = false});
  WebSocketClient hanging;
  try {
    // 200 ms bounds the whole handshake, so the silent server ends it as a time-out.
    hanging.connect(feed.url(), 200ms);
    ADD_FAILURE() << "connected to a server that never answered";
  } catch (const WebSocketError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }

  FakeRealtimeFeed gone;
  ASSERT_TRUE(gone.start());
  // A feed that was started and then stopped leaves a port with nothing listening, so connecting
  // there is refused.
  const auto refused_url = gone.url();
  gone.stop();
  WebSocketClient refused;
  try {
    refused.connect(refused_url, 2s);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const WebSocketError& e) {
    EXPECT_FALSE(e.timed_out()) << e.what();
  }

  WebSocketClient wrong_scheme;
  EXPECT_THROW(wrong_scheme.connect("https://127.0.0.1/", 2s), WebSocketError);
}

TEST_F(WebSocketClientTest, DestructorClosesAnOpenConnection) {
  {
    WebSocketClient client;
    client.connect(feed.url(), 2s);
    EXPECT_FALSE(client.receive(10ms)) << "a read left waiting must not stop the close";
  }
  EXPECT_TRUE(testing::eventually([&] { return feed.client_closes() == 1; }));
}

// wss checks the certificate against the trust store and the host name; the
// store is redirected to the test's own certificate through SSL_CERT_FILE.
TEST(WebSocketClientTls, VerifiesCertificateAndHostName) {
  testing::TempDir dir;
  // The certificate names localhost only.
  auto tls = FakeRealtimeFeed::self_signed("DNS:localhost");
  const auto ca_file = (dir.path() / "trusted.pem").string();
  std::ofstream(ca_file) << tls.certificate_pem;
  FakeRealtimeFeed feed;
  ASSERT_TRUE(feed.start(tls));
  feed.set_default_connection({.steps = {FeedStep::text("hello")}});
  const auto port = std::to_string(feed.port());

  struct Case {
    std::string url;
    bool trusted;
    bool connects;
  } cases[] = {
      {"wss://localhost:" + port + "/ws", true, true},
      {"wss://127.0.0.1:" + port + "/ws", true, false},   // the certificate names localhost only
      {"wss://localhost:" + port + "/ws", false, false},  // not in the trust store
  };
  for (const auto& c : cases) {
    // Pointing SSL_CERT_FILE at a file that does not exist leaves the test's certificate
    // untrusted. SSL_CERT_DIR points at the temp dir, so no other store is used.
    testing::ScopedEnv trust("SSL_CERT_FILE", c.trusted ? ca_file.c_str() : (dir.path() / "none.pem").c_str());
    testing::ScopedEnv no_dir("SSL_CERT_DIR", dir.path().c_str());
    WebSocketClient client;
    if (c.connects) {
      ASSERT_NO_THROW(client.connect(c.url, 5s)) << c.url;
      auto m = client.receive(5s);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "hello");
    } else {
      try {
        client.connect(c.url, 5s);
        ADD_FAILURE() << c.url << " connected";
      } catch (const WebSocketError& e) {
        EXPECT_NE(std::string(e.what()).find("TLS handshake failed"), std::string::npos) << e.what();
      }
    }
  }
  // Connections whose TLS handshake failed are not counted, so only the first case registers.
  EXPECT_EQ(feed.accepted(), 1u);
}

}  // namespace
}  // namespace lumidrel::net
