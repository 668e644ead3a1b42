// The edge grant's rules: the gateway addresses and paths a grant may name,
// the grant as the page may see it, its expiry and how long it is remembered.
#include "admin_client/edge_grant.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumidrel::admin_client {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An answer that passes every rule. The grant id is padded with spaces, the gateway ends in a
// slash, `internal_note` is extra, and `poll_after_ms` and `result_delivery` are absent so that
// their defaults show.
json valid_grant_answer() {
  return {{"success", true},
          {"grant_id", " g-1 "},
          {"access_token", "tok"},
          {"gateway_url", "https://edge.example.com/base/"},
          {"submit_path", "/v1/jobs"},
          {"status_path", "/v1/jobs/{job_id}"},
          {"result_path", "/v1/jobs/{job_id}/results/{index}"},
          {"expires_at", "2030-01-01T00:00:00Z"},
          {"internal_note", "never for the page"}};
}

// The projection trims the grant id, drops the gateway's trailing slash and leaves out members it
// does not know, such as `internal_note`. It fills `poll_after_ms` with 1500 and `result_delivery`
// with "legacy".
TEST(EdgeGrantRules, ProjectsOnlyTheGrantsFields) {
  auto grant = safe_edge_grant_payload(valid_grant_answer());
  ASSERT_TRUE(grant);
  EXPECT_EQ(*grant, json({{"success", true},
                          {"grant_id", "g-1"},
                          {"access_token", "tok"},
                          {"gateway_url", "https://edge.example.com/base"},
                          {"submit_path", "/v1/jobs"},
                          {"status_path", "/v1/jobs/{job_id}"},
                          {"result_path", "/v1/jobs/{job_id}/results/{index}"},
                          {"expires_at", "2030-01-01T00:00:00Z"},
                          {"poll_after_ms", 1500},
                          {"result_delivery", "legacy"}}));
}

TEST(EdgeGrantRules, RefusesWhatBreaksARuleAndNormalisesTheRest) {
  const std::string long_host = "https://" + std::string(501, 'a') + ".com";  // 513 characters
  ASSERT_EQ(long_host.size(), 513u);
  struct Case {
    const char* name;
    json change;                 // members replaced in the valid answer (null removes one)
    std::optional<json> expect;  // members of the projection; nothing: refused
  };
  // Plain http is accepted only for loopback hosts. `poll_after_ms` is clamped to 250..10000, read
  // from text and cut to a whole number. `result_delivery` is trimmed and lowercased. An empty
  // `edge_job_id` is taken from `job_id` as text, `status` supplies a lowercased `edge_status`,
  // and an unknown edge status is dropped.
  const std::vector<Case> cases = {
      {"http on a public host", {{"gateway_url", "http://edge.example.com"}}, std::nullopt},
      {"http on 127.0.0.1",
       {{"gateway_url", "http://127.0.0.1:8787/"}},
       json{{"gateway_url", "http://127.0.0.1:8787"}}},
      {"http on localhost", {{"gateway_url", "http://localhost:8787"}}, json{{"gateway_url", "http://localhost:8787"}}},
      {"http on ::1", {{"gateway_url", "http://[::1]:8787"}}, json{{"gateway_url", "http://[::1]:8787"}}},
      {"a query", {{"gateway_url", "https://edge.example.com/?a=1"}}, std::nullopt},
      {"a fragment", {{"gateway_url", "https://edge.example.com/#x"}}, std::nullopt},
      {"a user", {{"gateway_url", "https://u@edge.example.com"}}, std::nullopt},
      {"513 characters", {{"gateway_url", long_host}}, std::nullopt},
      {"512 characters", {{"gateway_url", long_host.substr(0, 508) + ".com"}}, json::object()},
      {"another scheme", {{"gateway_url", "ftp://edge.example.com"}}, std::nullopt},
      {"status path without {job_id}", {{"status_path", "/v1/jobs/status"}}, std::nullopt},
      {"result path without {index}", {{"result_path", "/v1/jobs/{job_id}/results"}}, std::nullopt},
      {"path starting //", {{"submit_path", "//evil.example/x"}}, std::nullopt},
      {"path with ://", {{"submit_path", "/x/https://evil.example"}}, std::nullopt},
      {"path with a backslash", {{"submit_path", "/v1\\jobs"}}, std::nullopt},
      {"path with a control character", {{"submit_path", "/v1/\njobs"}}, std::nullopt},
      {"relative path", {{"submit_path", "v1/jobs"}}, std::nullopt},
      {"no token", {{"access_token", "  "}}, std::nullopt},
      {"token of 4097", {{"access_token", std::string(4097, 't')}}, std::nullopt},
      {"grant id of 257", {{"grant_id", std::string(257, 'g')}}, std::nullopt},
      {"grant id with CR LF", {{"grant_id", "g\r\nX-Evil: 1"}}, std::nullopt},
      {"numeric grant id", {{"grant_id", 42}}, json{{"grant_id", "42"}}},
      {"no expiry", {{"expires_at", nullptr}}, std::nullopt},
      {"poll 50", {{"poll_after_ms", 50}}, json{{"poll_after_ms", 250}}},
      {"poll 60000", {{"poll_after_ms", 60000}}, json{{"poll_after_ms", 10000}}},
      {"poll as text", {{"poll_after_ms", "2000"}}, json{{"poll_after_ms", 2000}}},
      {"poll as a fraction", {{"poll_after_ms", 800.9}}, json{{"poll_after_ms", 800}}},
      {"poll that is no number", {{"poll_after_ms", "soon"}}, std::nullopt},
      {"worker delivery", {{"result_delivery", " Worker-R2 "}}, json{{"result_delivery", "worker-r2"}}},
      {"edge job from job_id", {{"edge_job_id", ""}, {"job_id", 77}}, json{{"edge_job_id", "77"}}},
      {"edge status from status", {{"status", "COMPLETED"}}, json{{"edge_status", "completed"}}},
      {"unknown edge status dropped", {{"edge_status", "exploded"}}, json::object()},
  };
  // Each case starts from the valid answer and changes only its listed members.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = valid_grant_answer();
    for (const auto& [k, v] : c.change.items()) {
      // A null in `change` removes the member, as in "no expiry".
      if (v.is_null())
        answer.erase(k);
      else
        answer[k] = v;
    }
    auto grant = safe_edge_grant_payload(answer);
    // Accepted or refused must match. For accepted cases only the listed members are compared;
    // `json::object()` means acceptance alone is checked.
    ASSERT_EQ(grant.has_value(), c.expect.has_value());
    if (!grant) continue;
    for (const auto& [k, v] : c.expect->items()) EXPECT_EQ((*grant)[k], v) << k;
    // A grant whose case expects no `edge_status` must not invent one, which covers the dropped
    // unknown status.
    if (!c.expect->contains("edge_status")) {
      EXPECT_FALSE(grant->contains("edge_status"));
    }
  }
}

TEST(EdgeGrantRules, ReadsIsoExpiries) {
  using std::chrono::system_clock;
  // Builds an instant from seconds since the epoch.
  auto at = [](std::int64_t secs) { return system_clock::time_point(std::chrono::seconds(secs)); };
  EXPECT_EQ(parse_grant_expiry("2030-01-02T03:04:05Z"), at(1893553445));
  // +08:00 at 11:04:05 is 03:04:05 UTC, the same instant as the Z form.
  EXPECT_EQ(parse_grant_expiry("2030-01-02T11:04:05+08:00"), at(1893553445));
  EXPECT_EQ(parse_grant_expiry("2030-01-02 03:04:05.250"), at(1893553445) + 250ms);
  // A date alone is read as midnight UTC: 1893553445 − 3·3600 − 4·60 − 5 = 1893542400.
  EXPECT_EQ(parse_grant_expiry("2030-01-02"), at(1893542400));
  // Refused inputs include an impossible day, hour 25, text after the zone, and a bare number of
  // seconds.
  for (const char* bad :
       {"", "soon", "2030-02-30T00:00:00Z", "2030-01-02T25:00:00Z", "2030-01-02T03:04:05Zjunk", "1893553445"})
    EXPECT_FALSE(parse_grant_expiry(bad)) << bad;
}

// A grant is kept until its expiry plus the grace, but never past now plus the maximum retention.
// An expiry that cannot be read gives now plus the default retention.
TEST(EdgeGrantRules, RemembersAGrantUntilItsExpiryPlusAGraceForAtMostADay) {
  using std::chrono::system_clock;
  const auto now = system_clock::time_point(std::chrono::seconds(1893553445));  // 2030-01-02T03:04:05Z
  struct Case {
    const char* expires_at;
    system_clock::time_point kept_until;
  };
  const std::vector<Case> cases = {
      {"2030-01-02T04:04:05Z", now + 1h + EDGE_GRANT_EXPIRY_GRACE},
      {"2030-01-02T03:04:05Z", now + EDGE_GRANT_EXPIRY_GRACE},                   // expiring now: the grace only
      {"2030-01-02T02:00:00Z", now - 1h - 4min - 5s + EDGE_GRANT_EXPIRY_GRACE},  // long expired: before now
      {"2030-01-09T03:04:05Z", now + EDGE_GRANT_MAX_RETENTION},                  // a week: a day at most
      {"soon", now + EDGE_GRANT_DEFAULT_RETENTION},                              // unreadable: an hour
  };
  // `now` is passed in, so the rule is checked without reading the clock.
  for (const auto& c : cases) EXPECT_EQ(edge_grant_kept_until(c.expires_at, now), c.kept_until) << c.expires_at;
}

}  // namespace
}  // namespace lumidrel::admin_client
