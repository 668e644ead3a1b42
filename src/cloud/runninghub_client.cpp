/*
 * Talks to RunningHub over HTTP. send_once makes one attempt: it builds the address from base,
 * path and encoded query, caps the answer size, turns error statuses into RunningHubTransportError
 * with the service's own message, and parses JSON; rh_request repeats it with growing pauses.
 * RunningHubClient and RunningHubApi build an RhCall per operation from the account's key, and run
 * the work inside without_key, so any exception's message has the key, plain and percent-encoded,
 * replaced by "***". RunningHubApi hands each client a lambda bound to its own request, so both
 * share its connections and timings. Status queries try the newer endpoint first and can fall back
 * to the legacy query.
 */
#include "cloud/runninghub_client.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace lumidrel::cloud {

namespace {

// ---- keeping keys out of messages and logs ----------------------------------

// Shorter texts than this are no RunningHub key, and blotting them out would
// only garble messages.
constexpr std::size_t MIN_SCRUBBED_KEY = 4;

// A key shorter than MIN_SCRUBBED_KEY, the empty key from a provider with none included, is never
// reported as mentioned, so scrub and rethrow_without_key leave such texts alone. The
// percent-encoded form is checked too, because keys also travel in query strings.
bool mentions(std::string_view text, const std::string& key) {
  if (key.size() < MIN_SCRUBBED_KEY) return false;
  return text.find(key) != std::string_view::npos || text.find(net::url_encode(key)) != std::string_view::npos;
}

// Replaces every plain occurrence first, then every encoded one; for a key without reserved
// characters both forms are equal and the second pass finds nothing.
std::string scrub(std::string text, const std::string& key) {
  if (!mentions(text, key)) return text;
  text = core::replace_all(std::move(text), key, "***");
  return core::replace_all(std::move(text), net::url_encode(key), "***");
}

// Whatever an operation throws, rethrown with the key blotted out of its
// message (answers of the service end up in messages, and a service may echo
// what it was sent). The type is kept, so callers still tell errors apart.
[[noreturn]] void rethrow_without_key(const std::string& key) {
  // The bare throw rethrows the exception currently being handled, so this may only be called from
  // inside a catch handler, as without_key does; with no active exception it would call
  // std::terminate.
  try {
    throw;
  } catch (const RunningHubTransportError& e) {
    // When the message does not name the key, the original object is rethrown untouched; otherwise
    // the same type is rebuilt with its status, time-out, sent, kind, code or extra fields copied,
    // so only the message changes.
    if (!mentions(e.what(), key)) throw;
    throw RunningHubTransportError(scrub(e.what(), key), e.http_status(), e.timed_out(), e.request_sent());
  } catch (const RunningHubRefusal& e) {
    if (!mentions(e.what(), key)) throw;
    throw RunningHubRefusal(scrub(e.what(), key), e.kind());
  } catch (const RunningHubError& e) {
    if (!mentions(e.what(), key)) throw;
    throw RunningHubError(scrub(e.what(), key), e.kind());
  } catch (const core::InvalidValueError& e) {
    if (!mentions(e.what(), key)) throw;
    throw core::InvalidValueError(scrub(e.what(), key), e.code());
  } catch (const core::AppError& e) {
    if (!mentions(e.what(), key)) throw;
    throw core::AppError(e.kind(), scrub(e.what(), key), e.code(), e.extra());
  } catch (const std::exception& e) {
    // Any other std::exception loses its type and becomes std::runtime_error; exceptions not
    // derived from std::exception match no handler and leave unchanged.
    if (!mentions(e.what(), key)) throw;
    throw std::runtime_error(scrub(e.what(), key));
  }
}

// Returns whatever f returns (decltype(f()), e.g. RhQueueCounts when the lambda names it); every
// exception leaving f passes through rethrow_without_key.
template <class F>
auto without_key(const std::string& key, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    rethrow_without_key(key);
  }
}

void log_line(const std::string& line, const std::string& key) { core::console_line(scrub(line, key)); }

// ---- answers ------------------------------------------------------------------

std::string text_of(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : render_rh_json(v); }

// A task's results: `results`, else `data` (not a bare status text when
// `skip_text_data`), else an empty list.
ordered_json results_of(const ordered_json& response, bool skip_text_data) {
  // With skip_text_data a text `data`, such as a bare status word, is passed over and an empty
  // list results instead; rh_query_task asks for that, legacy_status does not.
  if (const auto* r = rh_member(response, "results"); rh_given(r)) return *r;
  if (const auto* d = rh_member(response, "data"); rh_given(d) && !(skip_text_data && d->is_string())) return *d;
  return ordered_json::array();
}

// Only an object can be refused; an array or any other answer counts as not refused.
bool refused(const ordered_json& response) { return response.is_object() && !is_rh_success_code(response); }

void set_json_body(RhCall& c, const ordered_json& body) {
  c.body = render_rh_json(body);
  c.headers.emplace_back("Content-Type", "application/json");
}

// ---- transport -----------------------------------------------------------------

RhReply send_once(net::HttpClient& http, const RhCall& c) {
  // One attempt only; retries live in rh_request.
  net::HttpRequest rq;
  rq.method = c.method;
  rq.url = c.base_url + c.path;
  // The first pair follows "?", the rest "&", names and values both encoded: {("apiKey","k")}
  // gives base + path + "?apiKey=k".
  for (std::size_t i = 0; i < c.query.size(); ++i)
    rq.url += (i == 0 ? "?" : "&") + net::url_encode(c.query[i].first) + "=" + net::url_encode(c.query[i].second);
  rq.headers = c.headers;
  rq.body = c.body;
  // One timeout serves both for connecting and for the longest wait between reads.
  rq.connect_timeout = c.timeout;
  rq.read_timeout = c.timeout;
  rq.max_body_bytes = RH_MAX_ANSWER_BYTES;

  net::HttpResponse res;
  try {
    // A transport failure keeps timed_out and request_sent, which rh_request needs to decide
    // whether a submission may be repeated; status 0 marks that no HTTP status came back.
    res = http.perform(rq);
  } catch (const net::HttpError& e) {
    // The user sees what went wrong, not our call's method and path (the
    // query may hold the key, and an API path tells the user nothing).
    throw RunningHubTransportError(scrub("RunningHub 请求失败: " + std::string(e.what()), c.api_key), 0, e.timed_out(),
                                   e.request_sent());
  }
  if (res.status >= 400) {
    std::string text = "RunningHub 请求失败: HTTP " + std::to_string(res.status);
    // The service often says why in a JSON body; that is worth showing.
    if (!core::json_nested_deeper_than(res.body, RH_MAX_JSON_NESTING)) {
      auto j = ordered_json::parse(res.body, nullptr, false);
      // The first non-empty text among msg, message and errorMessage is appended, cut to 300 by
      // utf8_truncate.
      for (const char* key : {"msg", "message", "errorMessage"}) {
        if (const auto* m = rh_member(j, key); m && m->is_string() && !m->get_ref<const std::string&>().empty()) {
          text += ": " + core::utf8_truncate(m->get_ref<const std::string&>(), 300);
          break;
        }
      }
    }
    // An error status proves the request reached the service, so request_sent is true and a
    // submission is not sent again.
    throw RunningHubTransportError(scrub(text, c.api_key), res.status, false, true);
  }
  RhReply reply{res.status, std::move(res.body), nullptr};
  // Parsing runs under without_key so a parse failure quoting the body cannot carry the key out.
  if (c.expect_json) reply.json = without_key(c.api_key, [&] { return parse_rh_json(reply.body); });
  return reply;
}

}  // namespace

RhReply rh_request(net::HttpClient& http, const config::Timings& timings, const RhCall& call) {
  // A call with attempts of zero or less still gets one try.
  const int attempts = std::max(1, call.attempts);
  for (int attempt = 1;; ++attempt) {
    try {
      return send_once(http, call);
    } catch (const RunningHubTransportError& e) {
      // Whatever reached the service may have started a paid task.
      const bool may_repeat = !call.submission || !e.request_sent();
      // Only RunningHubTransportError (and anything derived from it) is retried; every other
      // exception leaves on the first attempt.
      if (attempt >= attempts || !may_repeat) throw;
      // The pause grows linearly and is capped: with a 2 s step and a 5 s cap it is 2 s after the
      // first failure, 4 s after the second, then 5 s.
      std::this_thread::sleep_for(std::min(timings.rh_retry_pause_max, timings.rh_retry_pause_step * attempt));
    }
  }
}

// ---- RunningHubClient ------------------------------------------------------------

RunningHubClient::RunningHubClient(std::string base_url, KeyProvider key_provider, RhRequestFn request,
                                   config::Timings timings, std::string default_image_node)
    : base_url_(core::strip_trailing_slashes(base_url)),
      key_provider_(std::move(key_provider)),
      request_(std::move(request)),
      timings_(timings),
      default_image_node_(std::move(default_image_node)) {}

std::string RunningHubClient::key_for(const std::string& account) const {
  // A whitespace-only key counts as none, but the key is returned untrimmed.
  std::string key = key_provider_ ? key_provider_(account) : std::string();
  if (core::trim(key).empty()) throw RunningHubError("RunningHub API Key 未配置");
  return key;
}

// The method stays the RhCall default, POST; api_key is recorded so send_once and without_key can
// blot it out.
RhCall RunningHubClient::call(std::string path, const std::string& key, std::chrono::milliseconds timeout) const {
  RhCall c;
  c.base_url = base_url_;
  c.path = std::move(path);
  c.headers.emplace_back("Authorization", "Bearer " + key);
  c.timeout = timeout;
  c.api_key = key;
  return c;
}

std::string RunningHubClient::upload_image(const std::filesystem::path& path, const std::string& account) {
  const auto key = key_for(account);
  return without_key(key, [&] {
    std::ifstream in(path, std::ios::binary);
    // The stream check alone is not enough: a path that is not a regular file is refused as well.
    if (!in || !std::filesystem::is_regular_file(path))
      throw core::AppError(core::ErrorKind::Internal, "无法读取图片: " + path.filename().string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw core::AppError(core::ErrorKind::Internal, "无法读取图片: " + path.filename().string());

    std::string name = path.filename().string();
    // Quotes and line breaks would end the quoted filename or the part header early, so they
    // become "_".
    std::replace_if(
        name.begin(), name.end(), [](char ch) { return ch == '"' || ch == '\r' || ch == '\n'; }, '_');
    // A random boundary keeps the separator from occurring by chance inside the image bytes.
    const std::string boundary = "----LumidrelBoundary" + core::random_hex(16);
    std::string body;
    body.reserve(bytes.size() + 512);
    // The key goes in the form field apiKey as well as in the Bearer header.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"apiKey\"\r\n\r\n" + key + "\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: " + core::image_content_type_for(path) + "\r\n\r\n";
    body += bytes;
    body += "\r\n--" + boundary + "--\r\n";

    auto c = call("/openapi/v2/media/upload/binary", key, timings_.rh_long_request_timeout);
    c.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    // The whole body goes again on every attempt.
    c.body = std::move(body);
    auto response = request_(c).json;

    const auto* code = rh_member(response, "code");
    // Success needs a numeric code equal to zero; a text "0" or a missing code is a failure.
    if (!code || !code->is_number() || code->get<double>() != 0.0) {
      const auto* message = rh_member(response, "message");
      throw RunningHubError("上传失败: " + (rh_given(message) ? text_of(*message) : render_rh_json(response)));
    }
    const auto* data = rh_member(response, "data");
    const auto* file_name = data ? rh_member(*data, "fileName") : nullptr;
    // A successful code without a non-empty text data.fileName is still a failure.
    if (!file_name || !file_name->is_string() || file_name->get_ref<const std::string&>().empty())
      throw RunningHubError("上传失败: " + render_rh_json(response));
    return file_name->get<std::string>();
  });
}

ordered_json RunningHubClient::query_outputs(const std::string& task_id, const std::string& account) {
  const auto key = key_for(account);
  return without_key(key, [&] {
    auto c = call("/task/openapi/outputs", key, timings_.rh_request_timeout);
    // This endpoint gets the key in the JSON body as well as in the header.
    set_json_body(c, {{"apiKey", key}, {"taskId", task_id}});
    return request_(c).json;
  });
}

ordered_json RunningHubClient::cancel(const std::string& task_id, const std::string& account) {
  const auto key = key_for(account);
  return without_key(key, [&] {
    auto c = call("/task/openapi/cancel", key, timings_.rh_request_timeout);
    set_json_body(c, {{"apiKey", key}, {"taskId", task_id}});
    return request_(c).json;
  });
}

ordered_json RunningHubClient::run_ai_app(const std::string& webapp_id, const ordered_json& node_info_list,
                                          const std::string& account, std::string_view instance_type) {
  const auto key = key_for(account);
  return without_key(key, [&] {
    // The app id is encoded as a single path segment.
    auto c = call("/openapi/v2/run/ai-app/" + net::url_encode(webapp_id), key, timings_.rh_long_request_timeout);
    // This endpoint takes the flag as text.
    set_json_body(c, {{"nodeInfoList", node_info_list},
                      {"instanceType", std::string(instance_type)},
                      {"usePersonalQueue", "false"}});
    // Marks the call as a submission so rh_request never resends it once it may have reached the
    // service.
    c.submission = true;
    auto response = request_(c).json;

    const auto* data = rh_member(response, "data");
    // A taskId at the top or inside data counts as accepted, and the answer is returned whole.
    if (rh_given(rh_member(response, "taskId")) || (data && rh_given(rh_member(*data, "taskId")))) return response;
    std::string why;
    const auto* error_message = rh_member(response, "errorMessage");
    if (rh_given(error_message))
      why = text_of(*error_message);
    else if (const auto* msg = rh_member(response, "msg"); rh_given(msg))
      why = text_of(*msg);
    else
      why = render_rh_json(response);
    // The service's own no (its reason, or a failure code) made no task; an
    // answer without a task id that says neither may have made one.
    if (rh_given(error_message) || refused(response)) throw RunningHubRefusal("AI 应用提交失败: " + why);
    // Neither a reason nor a failure code: a task may exist, so this is a plain RunningHubError
    // rather than a refusal.
    throw RunningHubError("AI 应用提交失败: " + why);
  });
}

ordered_json RunningHubClient::query_ai_app(const std::string& task_id, const std::string& account) {
  const auto key = key_for(account);
  return without_key(key, [&] {
    auto c = call("/openapi/v2/query", key, timings_.rh_long_request_timeout);
    set_json_body(c, {{"taskId", task_id}});
    return request_(c).json;
  });
}

// ---- RunningHubApi ------------------------------------------------------------------

RunningHubApi::RunningHubApi(std::string base_url, KeyProvider key_provider, std::filesystem::path resource_dir,
                             config::Timings timings)
    : base_url_(core::strip_trailing_slashes(base_url)),
      key_provider_(std::move(key_provider)),
      resource_dir_(std::move(resource_dir)),
      timings_(timings) {}

RhReply RunningHubApi::request(const RhCall& call) { return rh_request(http_, timings_, call); }

std::string RunningHubApi::without_api_key(const std::string& account, std::string text) const {
  // With no provider the key is empty, which mentions treats as absent, so the text comes back
  // unchanged.
  return scrub(std::move(text), key_provider_ ? key_provider_(account) : std::string());
}

RunningHubClient RunningHubApi::client() {
  // The lambda captures this, so a client must not outlive the RunningHubApi that made it.
  return RunningHubClient(
      base_url_, key_provider_, [this](const RhCall& c) { return request(c); }, timings_);
}

RhCall RunningHubApi::call(std::string method, std::string path, const std::string& key,
                           std::chrono::milliseconds timeout, bool bearer) const {
  RhCall c;
  c.method = std::move(method);
  c.base_url = base_url_;
  c.path = std::move(path);
  // bearer false leaves the Authorization header out for endpoints that authenticate by a key in
  // the body.
  if (bearer) c.headers.emplace_back("Authorization", "Bearer " + key);
  c.timeout = timeout;
  c.api_key = key;
  return c;
}

std::string RunningHubApi::rh_upload_image(const std::filesystem::path& filepath, const std::string& account) {
  return client().upload_image(filepath, account);
}

ordered_json RunningHubApi::rh_submit_task(const std::string& file_name, const std::string& workflow_id,
                                           const std::string& account, const std::string& workflow_key,
                                           const nlohmann::json& workflow_params, std::string_view instance_type) {
  // Without a key the service refuses the task itself, with its own words.
  const auto key = key_provider_ ? key_provider_(account) : std::string();
  return without_key(key, [&] {
    const auto instance = normalize_rh_instance_type(instance_type);
    const auto nodes = build_rh_node_info_list(file_name, workflow_key, workflow_params);

    RhCall c;
    // A workflow key with its own run endpoint gets that path with "{workflow_id}" replaced by the
    // encoded id, Bearer authentication, and usePersonalQueue as a JSON boolean; any other key
    // goes to the create endpoint.
    if (auto run = config::RH_WORKFLOW_RUN_ENDPOINT_MAP.find(workflow_key);
        run != config::RH_WORKFLOW_RUN_ENDPOINT_MAP.end()) {
      std::string path = run->second;
      path = core::replace_all(std::move(path), "{workflow_id}", net::url_encode(workflow_id));
      c = call("POST", path, key, timings_.rh_request_timeout, true);
      set_json_body(c, {{"nodeInfoList", nodes}, {"instanceType", instance}, {"usePersonalQueue", false}});
    } else {
      auto payload = load_rh_workflow_payload(resource_dir_, workflow_key);
      ordered_json body = {
          {"apiKey", key}, {"workflowId", workflow_id}, {"nodeInfoList", nodes}, {"instanceType", instance}};
      // The workflow member is added only when a payload was loaded for this key.
      if (payload) body["workflow"] = *payload;
      // The create call authenticates by the key in its body alone.
      c = call("POST", "/task/openapi/create", key, timings_.rh_request_timeout, false);
      set_json_body(c, body);
    }
    // Both branches are submissions, so neither is sent again once it may have arrived.
    c.submission = true;
    return extract_rh_submit_task_data(request(c).json);
  });
}

ordered_json RunningHubApi::rh_query_legacy(const std::string& task_id, const std::string& account) {
  const auto key = key_provider_ ? key_provider_(account) : std::string();
  return without_key(key, [&] {
    auto c = call("POST", "/openapi/v2/query", key, timings_.rh_request_timeout, true);
    set_json_body(c, {{"taskId", task_id}});
    auto response = request(c).json;
    // A refusal surfaces as RunningHubError with the message rh_response_message takes from the
    // answer.
    if (refused(response)) throw RunningHubError(rh_response_message(response));
    return response;
  });
}

std::tuple<std::string, ordered_json, ordered_json> RunningHubApi::legacy_status(const std::string& task_id,
                                                                                 const std::string& account) {
  auto legacy = rh_query_legacy(task_id, account);
  // The legacy answer keeps a text data as results, unlike the newer endpoint.
  return {extract_task_status(legacy), results_of(legacy, false), legacy};
}

std::tuple<std::string, ordered_json, ordered_json> RunningHubApi::rh_query_task(const std::string& task_id,
                                                                                 const std::string& account) {
  const auto key = key_provider_ ? key_provider_(account) : std::string();
  ordered_json response;
  bool answered = false;
  // Any failure of the newer endpoint is only logged (key scrubbed) and leads to the legacy query;
  // an answer counts only as an object with a success code.
  try {
    auto c = call("POST", "/task/openapi/status", key, timings_.rh_request_timeout, true);
    set_json_body(c, {{"apiKey", key}, {"taskId", task_id}});
    response = request(c).json;
    answered = response.is_object() && is_rh_success_code(response);
  } catch (const std::exception& e) {
    log_line(std::string("[RH] 新版状态接口失败，回退旧 query: ") + e.what(), key);
  }
  if (answered) {
    auto status = extract_task_status(response);
    auto results = results_of(response, true);
    // The newer endpoint has reported failures for tasks that did finish; the
    // older one knows better, unless the task is simply gone.
    if ((status == "FAIL" || status == "ERROR" || status == "FAILED") && !is_rh_task_not_found(response)) {
      try {
        // A failure reported by the newer endpoint is checked again with the legacy query, whose
        // result replaces it when it succeeds.
        return legacy_status(task_id, account);
      } catch (const std::exception& e) {
        log_line("[RH] 新版接口返回 " + status + "，旧版 query 复核失败: " + e.what(), key);
      }
    }
    // The legacy check failed or was not wanted, so the newer endpoint's own answer stands.
    return {status, results, response};
  }
  // The newer endpoint gave no usable answer; errors of the legacy query propagate to the caller
  // here.
  return legacy_status(task_id, account);
}

ordered_json RunningHubApi::rh_query_outputs(const std::string& task_id, const std::string& account) {
  try {
    auto response = client().query_outputs(task_id, account);
    // A refusal is treated like having no outputs: an empty object.
    if (refused(response)) return ordered_json::object();
    return response;
  } catch (const std::exception& e) {
    // The message is already free of the key.
    core::console_line(std::string("[RH] 输出接口查询失败: ") + e.what());
    return ordered_json::object();
  }
}

ordered_json RunningHubApi::rh_cancel_task(const std::string& task_id, const std::string& account) {
  // The key is looked up here only to scrub messages; the client's key_for looks it up again and
  // throws when it is missing.
  const auto key = key_provider_ ? key_provider_(account) : std::string();
  return without_key(key, [&] {
    auto response = client().cancel(task_id, account);
    if (refused(response)) throw RunningHubError(rh_response_message(response));
    core::console_line("[RH] 任务已取消: " + task_id);
    return response;
  });
}

ordered_json RunningHubApi::rh_query_account_status_for_key(const std::string& api_key) {
  // The trimmed key is both sent and scrubbed.
  const std::string key(core::trim(api_key));
  if (key.empty()) throw RunningHubError("RunningHub API Key 未配置");
  return without_key(key, [&] {
    auto c = call("POST", "/uc/openapi/accountStatus", key, timings_.rh_request_timeout, true);
    // The copy is taken before the body is set, so the GET fallback goes without a body or
    // Content-Type header.
    auto post = c;
    set_json_body(post, {{"apiKey", key}});
    ordered_json response;
    try {
      response = request(post).json;
    } catch (const std::exception&) {
      // Some deployments of the service only answer this one as a GET.
      c.method = "GET";
      c.query.emplace_back("apiKey", key);
      response = request(c).json;
    }
    if (refused(response)) throw RunningHubError(rh_response_message(response));
    return response;
  });
}

ordered_json RunningHubApi::rh_query_account_status(const std::string& account) {
  return rh_query_account_status_for_key(key_provider_ ? key_provider_(account) : std::string());
}

std::optional<RhQueueCounts> RunningHubApi::rh_get_queue_status(const std::string& account) {
  const auto key = key_provider_ ? key_provider_(account) : std::string();
  try {
    // The explicit return type lets the braced list at the end build the tuple.
    return without_key(key, [&]() -> RhQueueCounts {
      auto c = call("GET", "/openapi/v2/queue/status", key, timings_.rh_queue_status_timeout, true);
      auto response = request(c).json;
      if (!response.is_object()) throw RunningHubError("队列状态返回格式无效: " + render_rh_json(response));
      if (refused(response)) throw RunningHubError(rh_response_message(response));
      const auto* data = rh_member(response, "data");
      // Counts are read from data when it is an object, otherwise from the top level.
      const ordered_json& counts = data && data->is_object() ? *data : response;
      auto whole = [](double v) {
        // Clamps near the int64 limits before the cast so large values do not overflow: 1e19 gives
        // INT64_MAX; fractions truncate toward zero, 3.7 gives 3.
        return v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(v);
      };
      const auto running = whole(extract_numeric_value(counts, {"runningCount"}).value_or(0));
      const auto queued = whole(extract_numeric_value(counts, {"queuedCount"}).value_or(0));
      // A reported total is used as it is; without one, running + queued is added with an overflow
      // check and saturates to INT64_MAX when running is positive, else INT64_MIN.
      auto total_value = extract_numeric_value(counts, {"totalCurrentTasks"});
      std::int64_t total = 0;
      if (total_value)
        total = whole(*total_value);
      else if (__builtin_add_overflow(running, queued, &total))
        total = running > 0 ? INT64_MAX : INT64_MIN;
      return {running, queued, total};
    });
  } catch (const std::exception& e) {
    // Every failure is logged and becomes nothing, so callers can tell unknown counts from an
    // empty queue.
    core::console_line(std::string("[RH] 队列状态查询失败: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace lumidrel::cloud
