#pragma once
// Pieces the fake administration server and the fake edge gateway share: the
// record of a request, one-shot and standing scripts per path, waits that end
// when the fake stops, the store of chunked uploads, and the PNG pictures the
// fakes hand out as generated results.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lumidrel::fakes {

using nlohmann::json;

// One part of a multipart request.
struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // as sent: encoded, with the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // empty for multipart requests
  std::vector<RecordedPart> parts;             // multipart requests, in order
  std::string authorization;
  int remote_port = 0;

  json json_body() const;  // null when the body is not JSON
  std::string header(const std::string& lower_case_name) const;
  // The text fields of a multipart request (the last one of a repeated name).
  std::map<std::string, std::string> form() const;
  std::vector<RecordedPart> files(const std::string& name) const;
};

RecordedRequest record_request(const httplib::Request& req);
// Brief description of a request for the control routes: method, path, query,
// headers, body (text), parts without their content (sizes instead).
json describe_request(const RecordedRequest& r);

// What a fake does with one request instead of (or before) its normal answer.
struct FakeAction {
  std::chrono::milliseconds delay{0};  // wait first; a stop or a script reset ends the wait with a 503
  bool silent = false;                 // then never answer (until the fake stops or its scripts are cleared)
  bool close = false;                  // then drop the connection without a byte of answer
  std::optional<int> status;           // then answer this instead of the normal answer
  std::string body;
  std::string content_type = "application/json";

  static FakeAction after(std::chrono::milliseconds d) {
    FakeAction a;
    a.delay = d;
    return a;
  }
  static FakeAction silence() {
    FakeAction a;
    a.silent = true;
    return a;
  }
  static FakeAction drop() {
    FakeAction a;
    a.close = true;
    return a;
  }
  static FakeAction reply(int status, std::string body, std::string content_type = "application/json") {
    FakeAction a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
  }
  // From the control routes' JSON: {delay_ms, silent, status, body (text, or
  // JSON sent as JSON), content_type}.
  static FakeAction from_json(const json& j);
};

// Waits that end early when the fake stops or its scripts are reset.
class FakeWaiter {
 public:
  // Sleeps up to d; false when woken before.
  bool wait_for(std::chrono::milliseconds d);
  void wake_all();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

// Scripts by exact path: one-shot actions used in order, then the standing
// one, if any.
class FakeScripts {
 public:
  void push(const std::string& path, FakeAction action, int times = 1);
  void set(const std::string& path, FakeAction action);
  void clear();
  std::optional<FakeAction> take(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<FakeAction>> once_;
  std::map<std::string, FakeAction> always_;
};

// Carries out an action's wait and reply (or dropped connection) for req. True
// when the request has been answered by it; false when the normal answer should
// follow.
bool perform_fake_action(const FakeAction& action, FakeWaiter& waiter, const httplib::Request& req,
                         httplib::Response& res);

// Chunked uploads as both fakes keep them: created with a size and a name,
// chunks stored by index (a chunk sent again replaces the earlier one), the
// whole file the chunks in index order.
class FakeUploads {
 public:
  // The new upload's id. Ids contain a "/" now and then so clients must
  // encode them.
  std::string create(std::int64_t total_size, const std::string& filename);
  bool put_chunk(const std::string& upload_id, std::int64_t index, std::string bytes);
  bool exists(const std::string& upload_id) const;
  std::optional<std::string> assembled(const std::string& upload_id) const;
  std::size_t chunk_count(const std::string& upload_id) const;
  std::vector<std::string> ids() const;
  void clear();

 private:
  struct Upload {
    std::int64_t total_size = 0;
    std::string filename;
    std::map<std::int64_t, std::string> chunks;
  };
  mutable std::mutex mu_;
  std::map<std::string, Upload> uploads_;
  std::uint64_t counter_ = 0;
};

// How a generation job of either fake goes: the statuses its polls answer
// in turn (the last one repeats), the failure text, and its result pictures.
struct FakeJobScript {
  std::vector<std::string> steps = {"queued", "processing", "completed"};
  std::string error = "生成失败";
  std::optional<int> result_count;  // the submission's count (1 to 4) when unset
  int width = 64;
  int height = 48;
  std::string content_type = "image/png";
  std::optional<std::string> result_bytes;  // served instead of the drawn PNG
  // Sent without a length, in pieces: the client cannot know the size in advance.
  bool chunked = false;

  static FakeJobScript from_json(const json& j);
};

// A width x height RGB PNG whose colours follow seed, so two results can be
// told apart. Stored (uncompressed) deflate blocks: valid, if not small.
std::string make_fake_png(int width, int height, std::uint32_t seed);

void send_fake_json(httplib::Response& res, int status, const json& body);

}  // namespace lumidrel::fakes
