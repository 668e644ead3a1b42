// Reading RunningHub's answers and building its node lists, over answer
// shapes the service has sent.
#include "cloud/runninghub_extract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "cloud/runninghub_error.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::cloud {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses into ordered_json, which keeps member order, since the first-match searches depend on it.
ordered_json J(const char* text) { return ordered_json::parse(text); }

// find_first_value looks for either key. A level's own members win, then its children are searched
// one after another in member order, each fully before the next.
TEST(FindFirstValue, OwnMembersComeFirstThenChildrenInOrder) {
  struct Case {
    const char* answer;
    const char* expected;  // rendered, or "" for nothing
  };
  const Case cases[] = {
      // A level's own member beats a deeper one that comes earlier.
      {R"({"data":{"taskId":"inner"},"taskId":"outer"})", R"("outer")"},
      // Member order, not the order of the keys asked for.
      {R"({"task_id":"second-key","taskId":"first-key"})", R"("second-key")"},
      // Children in order, each searched fully before the next.
      {R"({"a":{"b":{"taskId":"deep-first"}},"c":{"taskId":"shallow-later"}})", R"("deep-first")"},
      // null and "" do not count; 0, false and objects do.
      {R"({"taskId":null,"x":{"taskId":""},"y":[{"taskId":0}]})", "0"},
      {R"({"taskId":false})", "false"},
      {R"({"taskId":{"id":1}})", R"({"id":1})"},
      {R"([1,"taskId",{"taskId":"in-array"}])", R"("in-array")"},
      {R"({"taskIds":"near-miss"})", ""},
      {R"("taskId")", ""},
  };
  for (const auto& c : cases) {
    const auto answer = J(c.answer);
    // The found value is rendered, so strings keep their quotes and objects appear as JSON.
    const auto* found = find_first_value(answer, {"taskId", "task_id"});
    EXPECT_EQ(found ? found->dump() : std::string(), c.expected) << c.answer;
  }
}

// Alternates object and array for 200000 levels. The search must find the bottom value at that
// depth without running out of stack.
TEST(FindFirstValue, SurvivesNestingFarDeeperThanAnyStack) {
  ordered_json deep = {{"taskId", "bottom"}};
  for (int i = 0; i < 200000; ++i)
    deep = i % 2 ? ordered_json::array({std::move(deep)}) : ordered_json{{"d", std::move(deep)}};
  const auto* found = find_first_value(deep, {"taskId"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "bottom");
}

// HTML, an empty body and 100 nested arrays all fail with one message prefix. The 100 levels show
// a depth cap below that.
TEST(ParseRhJson, RefusesNonJsonAndDeepNestingWithTheSameMessage) {
  for (const std::string& body :
       {std::string("<html>502 Bad Gateway</html>"), std::string(), std::string(100, '[') + std::string(100, ']')}) {
    try {
      parse_rh_json(body);
      ADD_FAILURE() << body;
    } catch (const RunningHubError& e) {
      EXPECT_THAT(e.what(), StartsWith("Invalid JSON from RunningHub: ")) << body;
    }
  }
  // Member order survives parsing: the searches depend on it.
  EXPECT_EQ(parse_rh_json(R"({"z":1,"a":2})").begin().key(), "z");
}

// extract_rh_balance reads a number, or a text that parses as one after trimming.
TEST(Extractors, NumbersFromNumbersOrNumericText) {
  struct Case {
    const char* answer;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {R"({"code":0,"data":{"remainCoins":"120"}})", 120},
      {R"({"balance":" 12.5 "})", 12.5},
      {R"({"coins":-3})", -3},
      {R"({"balance":"abc","coins":5})", std::nullopt},  // the first match decides
      {R"({"balance":true})", std::nullopt},
      {R"({"balance":"1e3"})", 1000},
      {R"({"balance":"nan"})", std::nullopt},
      {R"({"balance":"0x10"})", std::nullopt},
      {R"({"data":{"accountStatus":{"remain_coins":7}}})", 7},
      {R"({"other":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_rh_balance(J(c.answer)), c.expected) << c.answer;
}

// Only JSON numbers count. A value below 1 is a fraction and is scaled: 0.5 becomes 50, but 1
// stays 1. Results are clamped to 0..100, so 250 gives 100 and -4 gives 0.
TEST(Extractors, PercentIsAJsonNumberAndFractionsBelowOneAreScaled) {
  struct Case {
    const char* answer;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {R"({"percent":0.5})", 50},          {R"({"percent":1})", 1},
      {R"({"percent":250})", 100},         {R"({"percent":"50"})", std::nullopt},
      {R"({"progress":-4})", 0},           {R"({"percent":true})", std::nullopt},
      {R"({"data":{"percentage":0}})", 0}, {R"({"data":{"progress":42.5}})", 42.5},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_task_percent(J(c.answer)), c.expected) << c.answer;
}

TEST(Extractors, QueueAheadIsAWholeNumberNeverBelowZero) {
  // "3.9" is truncated to 3, negatives become 0, and 1e300 saturates at LLONG_MAX instead of
  // overflowing.
  EXPECT_EQ(extract_rh_queue_ahead(J(R"({"data":{"queuePosition":"3.9"}})")), 3);
  EXPECT_EQ(extract_rh_queue_ahead(J(R"({"waitCount":-2})")), 0);
  EXPECT_EQ(extract_rh_queue_ahead(J(R"({"aheadCount":1e300})")), LLONG_MAX);
  // An object under a queue key gives nothing.
  EXPECT_EQ(extract_rh_queue_ahead(J(R"({"queue":{}})")), std::nullopt);
}

TEST(Extractors, CoinsComeFromTheFirstAnswerThatNamesThem) {
  const auto status = J(R"({"code":0,"data":"SUCCESS"})");
  const auto outputs = J(R"({"data":[{"fileUrl":"u","consumeCoins":"12"}]})");
  const auto legacy = J(R"({"usage":{"cost_coins":30}})");
  // The answers are tried in the order given. The status answer names no coins, so the "12" inside
  // the outputs' data array wins.
  EXPECT_EQ(extract_consume_coins({&status, &outputs, &legacy}), 12);
  // A null answer pointer is skipped.
  EXPECT_EQ(extract_consume_coins({&status, nullptr, &legacy}), 30);
  EXPECT_EQ(extract_consume_coins({&status}), std::nullopt);
}

TEST(Extractors, RealtimeAddressIsNonEmptyText) {
  EXPECT_EQ(extract_net_wss_url(J(R"({"data":{"taskId":"1","netWssUrl":"wss://rh/ws?t=1"}})")), "wss://rh/ws?t=1");
  // An empty text is passed over in favour of the next key.
  EXPECT_EQ(extract_net_wss_url(J(R"({"netWssUrl":"","wsUrl":"wss://b"})")), "wss://b");
  // A non-text value counts as no address.
  EXPECT_EQ(extract_net_wss_url(J(R"({"wssUrl":5})")), std::nullopt);
}

TEST(Extractors, FailureMessageAndNotFound) {
  struct Case {
    const char* answer;
    const char* fallback;
    const char* message;
    bool not_found;
  };
  // Messages are trimmed. A blank message gives the fallback, and with no message and an empty
  // fallback the result is "FAILED". An object message is rendered as JSON. The not-found flag is
  // raised by the phrasings in the second to fourth rows.
  const Case cases[] = {
      {R"({"msg":"ok","data":{"errorMessage":"  out of memory "}})", "", "out of memory", false},
      {R"({"message":"Task Not Found"})", "", "Task Not Found", true},
      {R"({"failedReason":"任务不存在"})", "", "任务不存在", true},
      {R"({"msg":"结果已过期"})", "", "结果已过期", true},
      {R"({"errorMessage":"   "})", "ERROR", "ERROR", false},
      {R"({"code":0})", "", "FAILED", false},
      {R"({"error_message":{"node":"79"}})", "", R"({"node":"79"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_rh_failure_message(J(c.answer), c.fallback), c.message) << c.answer;
    EXPECT_EQ(is_rh_task_not_found(J(c.answer)), c.not_found) << c.answer;
  }
}

// Text is trimmed and upper-cased, and runs of spaces, dashes and underscores become one
// underscore. The Chinese words map to known statuses, with the ideographic space treated as a
// separator. Unknown text passes through in the same form. Empty, blank or non-text values give
// nullopt.
TEST(Status, Normalisation) {
  struct Case {
    ordered_json value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"running", "RUNNING"},
      {"task-not-finish", "TASK_NOT_FINISH"},
      {" Task__not - finish ", "TASK_NOT_FINISH"},
      {"运行中", "PROCESSING"},
      {" 已 完成 ", "SUCCESS"},
      {"处理\u3000中", "PROCESSING"},  // an ideographic space
      {"已取消", "CANCELED"},
      {"odd state", "ODD_STATE"},  // outside the sets, passed on
      {"", std::nullopt},
      {"  \t", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_rh_status(c.value), c.expected) << c.value.dump();
}

TEST(Status, OfAnAnswer) {
  struct Case {
    const char* answer;
    const char* status;
  };
  // A non-zero errorCode or a not-found message means FAILED whatever the status says. A non-zero
  // code also means FAILED. An answer with no status, even an empty array, counts as PROCESSING.
  const Case cases[] = {
      {R"({"code":0,"data":"RUNNING"})", "RUNNING"},
      {R"({"code":0,"data":"运行中"})", "PROCESSING"},
      {R"({"code":0,"data":{"status":"task-not-finish"}})", "TASK_NOT_FINISH"},
      {R"({"errorCode":"0"})", "PROCESSING"},
      {R"({"errorCode":805,"status":"SUCCESS"})", "FAILED"},
      {R"({"errorCode":0,"status":"SUCCESS"})", "SUCCESS"},
      {R"({"status":"RUNNING","errorMessage":"Task not found"})", "FAILED"},
      // A text data that is no status gives way to the status member.
      {R"({"code":0,"data":"https://rh/out.png","taskStatus":"QUEUED"})", "QUEUED"},
      {R"({"code":0,"data":{"state":"weird"}})", "WEIRD"},
      {R"({"code":1001,"msg":"bad key"})", "FAILED"},
      {R"({"code":"0","data":null})", "PROCESSING"},
      {R"([])", "PROCESSING"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_task_status(J(c.answer)), c.status) << c.answer;
  // The size check ties the known set to the three groups: a status added to one group must also
  // be added to the known set.
  EXPECT_TRUE(RH_KNOWN_STATUSES.contains("TASK_NOT_FINISH"));
  EXPECT_EQ(RH_KNOWN_STATUSES.size(),
            RH_SUCCESS_STATUSES.size() + RH_FAILED_STATUSES.size() + RH_RUNNING_STATUSES.size());
}

TEST(SubmitTaskData, ShapesThatCarryATaskId) {
  struct Case {
    const char* answer;
    const char* task;  // rendered task data
  };
  // A text data becomes {"taskId": text}. A numeric id becomes text, with all 19 digits kept. When
  // the id sits elsewhere, the answer or data object is kept and a taskId member is appended. A
  // top-level taskId leaves the answer unchanged.
  const Case cases[] = {
      {R"({"code":0,"msg":"success","data":"1890000000000000001"})", R"({"taskId":"1890000000000000001"})"},
      {R"({"code":0,"data":null,"result":{"task":{"taskId":"nested-7"}}})",
       R"({"code":0,"data":null,"result":{"task":{"taskId":"nested-7"}},"taskId":"nested-7"})"},
      {R"({"code":"0","data":{"taskId":1890000000000000002,"netWssUrl":"wss://x","taskStatus":"QUEUED"}})",
       R"({"taskId":"1890000000000000002","netWssUrl":"wss://x","taskStatus":"QUEUED"})"},
      {R"({"data":{"task_id":"snake","clientId":"c"}})", R"({"task_id":"snake","clientId":"c","taskId":"snake"})"},
      {R"({"taskId":"top","data":{}})", R"({"taskId":"top","data":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_rh_json(extract_rh_submit_task_data(J(c.answer))), c.task) << c.answer;
}

TEST(SubmitTaskData, RefusalsAndUnusableAnswers) {
  struct Case {
    const char* answer;
    const char* message;
  };
  // A non-zero code gives the prefix with msg, message or the whole answer. A non-object answer or
  // an array data is an invalid format. An empty or object taskId counts as none.
  const Case cases[] = {
      {R"({"code":421,"msg":"TASK_QUEUE_MAXED","data":null})", "任务提交失败: TASK_QUEUE_MAXED"},
      {R"({"code":1,"message":"余额不足"})", "任务提交失败: 余额不足"},
      {R"({"code":805})", R"(任务提交失败: {"code":805})"},
      {R"(["taskId"])", R"(任务提交后返回格式无效: ["taskId"])"},
      {R"({"code":0,"data":[1,2]})", R"(任务提交后返回格式无效: {"code":0,"data":[1,2]})"},
      {R"({"code":0,"data":{"taskId":""}})", R"(任务提交后未返回 taskId: {"code":0,"data":{"taskId":""}})"},
      {R"({"code":0,"data":{"taskId":{"id":3}}})", R"(任务提交后未返回 taskId: {"code":0,"data":{"taskId":{"id":3}}})"},
  };
  for (const auto& c : cases) {
    try {
      extract_rh_submit_task_data(J(c.answer));
      ADD_FAILURE() << c.answer;
    } catch (const RunningHubError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // Every refusal is classed as an upstream failure.
      EXPECT_EQ(e.kind(), core::ErrorKind::UpstreamFailure);
    }
  }
}

// Fetches the real descriptor of a tool option from the config map. at() throws for an unknown
// tool, and an unknown option raises logic_error, so a mistyped case fails loudly.
const config::NodeParam& descriptor(const char* tool, const char* option) {
  for (const auto& p : config::RH_WORKFLOW_NODE_PARAM_MAP.at(tool))
    if (p.option == option) return p;
  throw std::logic_error("no such option");
}

TEST(Coercion, AllowedValuesAreComparedAsNumbers) {
  struct Case {
    const char* tool;
    const char* option;
    json raw;          // null: not sent
    const char* sent;  // rendered, or the start of the error
  };
  // Allowed values are compared as numbers, so "4" and 2.0 match, and a missing value sends the
  // default. Text options keep their spaces, 0 and false become "", and 12 becomes "12".
  const Case cases[] = {
      {"hd_backup", "tile_count", 3, "3"},
      {"hd_backup", "tile_count", "4", "4"},
      {"hd_backup", "tile_count", 2.0, "2"},
      {"hd_backup", "tile_count", nullptr, "2"},
      {"hd_backup", "tile_count", 5, "invalid workflow param value: 5"},
      {"hd_backup", "tile_count", "x", "invalid workflow param value: x"},
      {"hd_backup", "tile_count", true, "invalid workflow param value: true"},
      {"old_photo_restore", "clarity_scale", "1.6", "1.6"},
      {"old_photo_restore", "clarity_scale", 1, "1.0"},
      {"old_photo_restore", "clarity_scale", nullptr, "1.6"},
      {"old_photo_restore", "clarity_scale", 2, "invalid workflow param value: 2"},
      {"ultra_upscale", "output_long_side", "8192", "8192"},
      {"old_photo_restore", "extra_prompt", "  add colour ", R"("  add colour ")"},
      {"old_photo_restore", "extra_prompt", 0, R"("")"},
      {"old_photo_restore", "extra_prompt", false, R"("")"},
      {"old_photo_restore", "extra_prompt", 12, R"("12")"},
      {"old_photo_restore", "enhance_restore", "yes", "true"},
  };
  for (const auto& c : cases) {
    // A null raw stands for an option that was not given, so nullptr is passed.
    const json* raw = c.raw.is_null() ? nullptr : &c.raw;
    try {
      // Either the rendered value or, on InvalidValueError, the message is compared with `sent`.
      EXPECT_EQ(coerce_rh_node_param_value(descriptor(c.tool, c.option), raw).dump(), c.sent) << c.raw.dump();
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.sent) << c.raw.dump();
    }
  }
}

TEST(Coercion, TextIsCutInCharactersAndRangesAreInclusive) {
  const auto& prompt = descriptor("old_photo_restore", "extra_prompt");
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "字";
  const json raw = long_text;
  // 600 three-byte characters are cut to 500 characters, 1500 bytes, so the limit counts
  // characters, never splitting one.
  EXPECT_EQ(coerce_rh_node_param_value(prompt, &raw).get<std::string>(), long_text.substr(0, 500 * 3));

  // An integer option built here whose missing value is 5, with bounds 1.0 and 10.0. 10 passes, so
  // the upper bound is inclusive.
  config::NodeParam ranged{"strength", "9", "value", config::ParamType::Integer, nullptr, 5, 0, 1.0, 10.0};
  const json ten = 10, eleven = "11", half = 2.5, word = "many";
  EXPECT_EQ(coerce_rh_node_param_value(ranged, &ten), 10);
  EXPECT_EQ(coerce_rh_node_param_value(ranged, nullptr), 5);
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          coerce_rh_node_param_value(ranged, &eleven);
        } catch (const core::InvalidValueError& e) {
          EXPECT_STREQ(e.what(), "workflow param out of range: 11");
          throw;
        }
      },
      core::InvalidValueError);
  // 2.5 is not whole and "many" is not a number, so both are refused.
  EXPECT_THROW(coerce_rh_node_param_value(ranged, &half), core::InvalidValueError);
  EXPECT_THROW(coerce_rh_node_param_value(ranged, &word), core::InvalidValueError);
}

TEST(Coercion, Booleans) {
  const auto& enhance = descriptor("old_photo_restore", "enhance_restore");  // default false
  const auto& hd = descriptor("old_photo_restore", "hd_enabled");            // default true
  struct Case {
    json raw;
    bool expected;
  };
  // Numbers are true when non-zero. Text is trimmed and case-insensitive: "off", "no", "" and "0"
  // are false, and any other text is true. Arrays and objects count as true only when non-empty.
  const Case cases[] = {
      {true, true},
      {false, false},
      {0, false},
      {0.5, true},
      {" ON ", true},
      {"off", false},
      {"No", false},
      {"", false},
      {"0", false},
      {"whatever", true},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_rh_boolean_param_value(enhance, &c.raw), c.expected) << c.raw.dump();
  // A missing or null value gives the option's default.
  EXPECT_FALSE(coerce_rh_boolean_param_value(enhance, nullptr));
  EXPECT_TRUE(coerce_rh_boolean_param_value(hd, nullptr));
  const json null_value;
  EXPECT_TRUE(coerce_rh_boolean_param_value(hd, &null_value));
}

TEST(Coercion, InstanceType) {
  // Trimmed and lower-cased, with empty text meaning "default".
  EXPECT_EQ(normalize_rh_instance_type(" PLUS "), "plus");
  EXPECT_EQ(normalize_rh_instance_type("Default"), "default");
  EXPECT_EQ(normalize_rh_instance_type(""), "default");
  // Blank text is refused even though empty text is not, and the message repeats the raw input.
  for (const char* bad : {"turbo", "  "}) {
    try {
      normalize_rh_instance_type(bad);
      ADD_FAILURE() << bad;
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid RunningHub instance type: ") + bad);
    }
  }
}

TEST(NodeInfoList, PerTool) {
  struct Case {
    const char* tool;
    json params;
    const char* list;
  };
  // The image node comes first, then each option node of the tool. The prompt node 190 appears
  // only with a non-empty prompt, and in these two cases node 480 is false without a prompt and
  // true with one. An unknown tool sends only the image node and ignores its params.
  const Case cases[] = {
      {"hd_backup",
       {{"tile_count", 3}},
       R"([{"nodeId":"15","fieldName":"image","fieldValue":"f.png"},{"nodeId":"79","fieldName":"Value","fieldValue":3}])"},
      {"ultra_upscale", nullptr,
       R"([{"nodeId":"141","fieldName":"image","fieldValue":"f.png"},{"nodeId":"196","fieldName":"值","fieldValue":4096}])"},
      {"portrait_hd", json::object(),
       R"([{"nodeId":"261","fieldName":"image","fieldValue":"f.png"},{"nodeId":"325","fieldName":"value","fieldValue":2048}])"},
      {"old_photo_restore",
       {{"clarity_scale", 1.0}, {"extra_prompt", ""}, {"hd_enabled", true}},
       R"([{"nodeId":"248","fieldName":"image","fieldValue":"f.png"},)"
       R"({"nodeId":"489","fieldName":"value","fieldValue":1.0},)"
       R"({"nodeId":"480","fieldName":"value","fieldValue":false},)"
       R"({"nodeId":"444","fieldName":"value","fieldValue":false}])"},
      {"old_photo_restore",
       {{"clarity_scale", "3.0"}, {"extra_prompt", "修复划痕"}, {"enhance_restore", "1"}},
       R"([{"nodeId":"248","fieldName":"image","fieldValue":"f.png"},)"
       R"({"nodeId":"489","fieldName":"value","fieldValue":3.0},)"
       R"({"nodeId":"480","fieldName":"value","fieldValue":true},)"
       R"({"nodeId":"190","fieldName":"text","fieldValue":"修复划痕"},)"
       R"({"nodeId":"444","fieldName":"value","fieldValue":true}])"},
      {"some_future_tool", {{"tile_count", 3}}, R"([{"nodeId":"15","fieldName":"image","fieldValue":"f.png"}])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_rh_json(build_rh_node_info_list("f.png", c.tool, c.params)), c.list) << c.tool;
  // An invalid option value fails the whole list.
  EXPECT_THROW(build_rh_node_info_list("f.png", "hd_backup", {{"tile_count", 7}}), core::InvalidValueError);
}

// Writes hd_4k.json under runninghub_workflows in the temporary directory, the file the hd_backup
// tool reads.
class WorkflowPayload : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    std::filesystem::create_directories(dir.path() / "runninghub_workflows");
    std::ofstream(dir.path() / "runninghub_workflows" / "hd_4k.json", std::ios::binary) << text;
  }
  lumidrel::testing::TempDir dir;
};

TEST_F(WorkflowPayload, AnApiGraphIsSentCompactWithItsOrderAndTextKept) {
  // The file starts with a UTF-8 byte order mark and has spaces and a newline, and "79" comes
  // before "15".
  write(
      "\xEF\xBB\xBF{ \"79\": {\"inputs\": {\"Value\": 2, \"标签\": \"放大\"}, \"class_type\": \"Int\"},\n \"15\": {} "
      "}");
  // The mark and the whitespace are dropped, member order is kept, and non-ASCII text stays
  // unescaped.
  EXPECT_EQ(load_rh_workflow_payload(dir.path(), "hd_backup"),
            R"({"79":{"inputs":{"Value":2,"标签":"放大"},"class_type":"Int"},"15":{}})");
}

TEST_F(WorkflowPayload, AnEditorExportIsSkippedWithALogLine) {
  // A file shaped like an editor export, with last_node_id, nodes and links, gives no payload. The
  // log line names the file's full path.
  write(R"({"last_node_id": 3, "nodes": [{"id": 1}], "links": []})");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_rh_workflow_payload(dir.path(), "hd_backup"), std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[RH] 跳过 UI workflow 文件，仅使用 workflowId 提交: " +
                        (dir.path() / "runninghub_workflows" / "hd_4k.json").string()));
}

TEST_F(WorkflowPayload, NoFileForTheToolMeansNoPayloadAndAMissingFileFails) {
  // A tool with no workflow file, or no tool at all, gives nullopt without touching the disk.
  EXPECT_EQ(load_rh_workflow_payload(dir.path(), "ultra_upscale"), std::nullopt);
  EXPECT_EQ(load_rh_workflow_payload(dir.path(), ""), std::nullopt);
  // hd_backup has a file but none exists yet, which is an error. So is a file that is not JSON.
  EXPECT_THROW(load_rh_workflow_payload(dir.path(), "hd_backup"), core::AppError);
  write("{not json");
  EXPECT_THROW(load_rh_workflow_payload(dir.path(), "hd_backup"), core::AppError);
}

// The file we ship is an editor export: the create call goes by id alone.
TEST(WorkflowPayloadShipped, TheHdFileIsAnEditorExport) {
  ::testing::internal::CaptureStdout();
  // Reads the real resource directory the client tests also use.
  EXPECT_EQ(load_rh_workflow_payload(LUMIDREL_RESOURCE_DIR, "hd_backup"), std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("[RH] 跳过 UI workflow 文件"));
}

}  // namespace
}  // namespace lumidrel::cloud
