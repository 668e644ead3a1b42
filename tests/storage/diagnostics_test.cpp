/*
 * Tests the diagnostic writer, which appends each event as one compact JSON line to
 * client_error.log under a base folder and returns a trace id made of a UTC date-time and eight
 * hex digits. The tests cover field order and the defaults used when fields are absent, clipping
 * of the event name, tracebacks that follow nested exceptions, and which keys count as sensitive
 * and are redacted at any depth. They also cover the depth, length and count bounds and show that
 * an unwritable folder still yields an id. The last test forks processes to show that lines from
 * parallel writers never tear or mix.
 */
#include "storage/diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::storage {
namespace {

namespace fs = std::filesystem;

// The log is read at the path the module itself reports, one string per line.
std::vector<std::string> log_lines(const fs::path& base) {
  std::ifstream in(get_client_error_log_path(base));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(Diagnostics, EventIsOneCompactLineInFieldOrder) {
  testing::TempDir dir;
  // The newline in the message must stay inside the JSON string instead of splitting the log line.
  std::runtime_error error("磁盘已满\nsecond line");
  DiagnosticEvent ev;
  ev.event = "process_unhandled_exception";
  ev.account = "张三";
  // error is a pointer, so the exception must outlive the write.
  ev.error = &error;
  ev.request_json = ordered_json{{"tool", "upscale"}};
  ev.extra = ordered_json{{"path", "/api/process"}};
  auto id = write_diagnostic_event(ev, dir.path());

  // The id is fourteen digits of date and time, a dash, then eight lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{14}-[0-9a-f]{8}")));
  auto lines = log_lines(dir.path());
  ASSERT_EQ(lines.size(), 1u);
  // Compact, with non-ASCII kept as it is.
  EXPECT_NE(lines[0].find("\"account\":\"张三\""), std::string::npos);
  auto j = ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Keys come in this fixed order; request_json, extra and the exception fields appear only when
  // set.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "trace_id", "event", "account", "request_json", "extra",
                                            "exception_type", "exception_message", "traceback"}));
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  EXPECT_EQ(j["trace_id"], id);
  // The id starts with the timestamp's year, month and day, so both come from the same moment.
  EXPECT_EQ(j["trace_id"].get<std::string>().substr(0, 8), j["timestamp"].get<std::string>().substr(0, 4) +
                                                               j["timestamp"].get<std::string>().substr(5, 2) +
                                                               j["timestamp"].get<std::string>().substr(8, 2));
  EXPECT_EQ(j["exception_type"], "std::runtime_error");
  EXPECT_EQ(j["exception_message"], "磁盘已满\nsecond line");
}

TEST(Diagnostics, OptionalFieldsAndEventName) {
  testing::TempDir dir;
  DiagnosticEvent ev;
  // With nothing set, the line holds only timestamp, trace_id, a default event name and an empty
  // account.
  write_diagnostic_event(ev, dir.path());
  ev.event = std::string(200, 'e');
  write_diagnostic_event(ev, dir.path());
  auto lines = log_lines(dir.path());
  ASSERT_EQ(lines.size(), 2u);
  auto first = ordered_json::parse(lines[0]);
  EXPECT_EQ(first, (ordered_json{{"timestamp", first["timestamp"]},
                                 {"trace_id", first["trace_id"]},
                                 {"event", "unknown_event"},
                                 {"account", ""}}));
  // A 200-character event name is cut to its first 120 characters.
  EXPECT_EQ(ordered_json::parse(lines[1])["event"], std::string(120, 'e'));
}

TEST(Diagnostics, TracebackFollowsNestedErrors) {
  testing::TempDir dir;
  try {
    try {
      throw std::out_of_range("inner cause");
    } catch (...) {
      // The handler below sees the outer runtime_error with the out_of_range nested inside it.
      std::throw_with_nested(std::runtime_error("outer failure"));
    }
  } catch (const std::exception& e) {
    DiagnosticEvent ev;
    ev.event = "x";
    ev.error = &e;
    write_diagnostic_event(ev, dir.path());
  }
  auto tb = ordered_json::parse(log_lines(dir.path()).at(0))["traceback"].get<std::string>();
  EXPECT_NE(tb.find("outer failure"), std::string::npos);
  // The inner cause appears on a "Caused by" line with its type and message.
  EXPECT_NE(tb.find("Caused by: std::out_of_range: inner cause"), std::string::npos);
}

TEST(Diagnostics, SensitiveKeys) {
  // Case and the separator between words do not matter, and a sensitive word may sit inside a
  // longer key such as new_password or rh_api_key, while "key", "api" and "tok" on their own do
  // not count.
  for (std::string k : {"password", "new_password", "Passwd", "pwd", "access_token", "Api-Token", "Authorization",
                        "api_key", "Api-Key", "APIKEY", "rh_api_key", "client_secret"})
    EXPECT_TRUE(is_sensitive_key(k)) << k;
  for (std::string k : {"account", "user", "path", "api", "key", "tok", "message"})
    EXPECT_FALSE(is_sensitive_key(k)) << k;
}

TEST(Diagnostics, RedactsNestedSecretsInRequestAndExtra) {
  testing::TempDir dir;
  DiagnosticEvent ev;
  ev.event = "login_unhandled_exception";
  ev.request_json = ordered_json::parse(R"({"account":"a","password":"hunter2","opts":[{"token":"t1"},"keep"]})");
  ev.extra = ordered_json::parse(
      R"({"user":{"name":"bob","password":"p@ss"},"Api-Key":"sk-1","headers":{"Authorization":"Bearer x"},"n":3})");
  write_diagnostic_event(ev, dir.path());
  auto line = log_lines(dir.path()).at(0);
  // Values are replaced wherever they sit, in arrays, in nested objects and in extra as well as
  // request_json; non-sensitive siblings and numbers are kept.
  for (auto secret : {"hunter2", "t1", "p@ss", "sk-1", "Bearer x"}) EXPECT_EQ(line.find(secret), std::string::npos);
  auto j = ordered_json::parse(line);
  EXPECT_EQ(j["request_json"],
            ordered_json::parse(R"({"account":"a","password":"[REDACTED]","opts":[{"token":"[REDACTED]"},"keep"]})"));
  EXPECT_EQ(j["extra"], ordered_json::parse(R"({"user":{"name":"bob","password":"[REDACTED]"},"Api-Key":"[REDACTED]",
                                                "headers":{"Authorization":"[REDACTED]"},"n":3})"));
}

TEST(Diagnostics, BoundingCutsDepthLengthAndCounts) {
  // Any container three levels below the root becomes [TRUNCATED]: l3's object and the list's
  // second-level array both sit at that depth.
  auto deep =
      ordered_json::parse(R"({"l1":{"l2":{"l3":{"l4":"x"}},"list":[[["too deep"]]]},"n":1.5,"b":true,"z":null})");
  EXPECT_EQ(
      bound_diagnostic_value(deep),
      ordered_json::parse(R"({"l1":{"l2":{"l3":"[TRUNCATED]"},"list":["[TRUNCATED]"]},"n":1.5,"b":true,"z":null})"));

  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "é.";  // 5000 characters, 7500 bytes
  // Strings are cut to 1000 characters counted by code point, so the two-byte é is never split;
  // 500 é plus 500 dots makes 1500 bytes.
  auto cut = bound_diagnostic_value(ordered_json{{"msg", long_text}})["msg"].get<std::string>();
  EXPECT_EQ(cut, long_text.substr(0, 1500));  // 1000 characters, none split

  ordered_json many = ordered_json::object(), items = ordered_json::array();
  for (int i = 0; i < 40; ++i) {
    many["k" + std::to_string(100 + i)] = i;
    items.push_back(i);
  }
  // This key is added after the 40 others, so it falls past the count cut; its shortening is
  // checked separately below.
  many[std::string(300, 'K')] = "long key";
  auto bounded = bound_diagnostic_value(ordered_json{{"obj", many}, {"items", items}});
  // Objects and arrays keep their first 32 members, so items keeps the values 0 through 31.
  ASSERT_EQ(bounded["obj"].size(), 32u);
  EXPECT_EQ(bounded["obj"].begin().key(), "k100");  // the first members are the ones kept
  EXPECT_EQ(bounded["items"].size(), 32u);
  EXPECT_EQ(bounded["items"].back(), 31);
  // Keys are cut to 120 characters, the same length as event names.
  EXPECT_EQ(bound_diagnostic_value(ordered_json{{std::string(300, 'K'), 1}}).begin().key(), std::string(120, 'K'));
}

TEST(Diagnostics, UnwritableFolderStillGivesAnId) {
  testing::TempDir dir;
  // A plain file standing where a folder is needed makes creating the logs folder fail.
  std::ofstream(dir.path() / "a_file") << "x";
  DiagnosticEvent ev;
  ev.event = "frontend_error";
  ::testing::internal::CaptureStdout();
  auto id = write_diagnostic_event(ev, dir.path() / "a_file" / "logs");
  auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{14}-[0-9a-f]{8}")));
  // The failure is printed to stdout, not thrown, and the id is still returned.
  EXPECT_NE(printed.find("[诊断] 写入 client_error.log 失败: "), std::string::npos);
}

TEST(Diagnostics, ConcurrentProcessesAppendWholeLines) {
  testing::TempDir dir;
  constexpr int kProcesses = 4, kEvents = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child writes all its events and then leaves with _exit, which skips the exit handlers
    // inherited from the test process.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEvents; ++i) {
        DiagnosticEvent ev;
        ev.event = "proc" + std::to_string(p);
        // The padding's length and letter encode the process number, so a line mixing two writers
        // fails the check below; each line is over 6000 bytes.
        ev.extra = ordered_json{{"i", i}, {"pad", std::string(6000 + p * 100, char('a' + p))}};
        write_diagnostic_event(ev, dir.path());
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (auto pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = log_lines(dir.path());
  ASSERT_EQ(lines.size(), std::size_t(kProcesses * kEvents));
  std::map<std::string, int> per_process;
  for (const auto& l : lines) {
    auto j = ordered_json::parse(l);  // throws on a torn or interleaved line
    auto p = j["event"].get<std::string>();
    // p[4] is the digit after "proc", and the padding must match exactly the process that wrote
    // the line.
    EXPECT_EQ(j["extra"]["pad"].get<std::string>(), std::string(6000 + (p[4] - '0') * 100, char('a' + p[4] - '0')));
    ++per_process[p];
  }
  // Every process got all 150 of its lines in, with none lost or duplicated.
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(per_process["proc" + std::to_string(p)], kEvents);
}

}  // namespace
}  // namespace lumidrel::storage
