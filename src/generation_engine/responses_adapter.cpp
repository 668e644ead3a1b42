// The Responses image protocol: one image_generation tool call, answered as
// one JSON document, a server-sent event stream, or WebSocket events.
#include <algorithm>
#include <set>

#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "generation_engine/gateway_call.hpp"
#include "net/websocket_client.hpp"

namespace lumidrel::generation_engine {

namespace {

using Call = ImageProviderGateway::Call;

// Raises a plain ProviderGatewayError rather than a ProtocolMismatchError, so protocol_mismatch()
// stays false for every operator configuration problem found here.
[[noreturn]] void config_error(const std::string& message) {
  throw ProviderGatewayError("INVALID_ADAPTER_CONFIG", message);
}
[[noreturn]] void bad_response(const std::string& message) {
  throw ProviderGatewayError("PROVIDER_BAD_RESPONSE", message);
}

// The nesting check runs before parsing, so text nested deeper than 64 levels is refused without
// being parsed. Parsing with exceptions off yields a discarded value instead of throwing, and each
// failure becomes PROVIDER_BAD_RESPONSE.
json parse_object(std::string_view text, const char* unparsable, const char* not_object) {
  if (core::json_nested_deeper_than(text, 64)) bad_response(unparsable);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) bad_response(unparsable);
  if (!j.is_object()) bad_response(not_object);
  return j;
}

// Collects distinct image results across documents, in order.
struct Collector {
  // Kept by reference for https downloads, so a Collector must not outlive the Call it was built
  // with.
  const Call& call;
  std::int64_t count;
  // Holds raw result strings, so an image reported both by an output_item event and again in
  // response.completed is decoded and counted once.
  std::set<std::string> seen;
  ImageList images;

  // The adapter passes a count of at least 1. With count 2, the collector is full after two
  // distinct results and ignores any later candidates.
  bool full() const { return static_cast<std::int64_t>(images.size()) >= count; }

  void take(const json& candidate) {
    if (!candidate.is_object() || full()) return;
    // Only image_generation_call items with a non-empty string result count. Other output items,
    // such as message text, are skipped silently.
    if (candidate.value("type", json()) != "image_generation_call") return;
    auto r = candidate.find("result");
    if (r == candidate.end() || !r->is_string() || r->get<std::string>().empty()) return;
    const std::string& result = r->get_ref<const std::string&>();
    if (!seen.insert(result).second) return;
    images.push_back(decode_result(result));
  }

  // Handles three shapes: output_item events carry one item; response.completed nests the output
  // array inside response; any other document, such as a plain JSON answer, may carry a top-level
  // output array.
  void document(const json& doc) {
    std::string type = doc.value("type", "");
    if (type == "response.output_item.done" || type == "response.output_item.added") {
      if (auto it = doc.find("item"); it != doc.end()) take(*it);
      return;
    }
    const json* output = nullptr;
    if (type == "response.completed") {
      auto resp = doc.find("response");
      if (resp != doc.end() && resp->is_object())
        if (auto o = resp->find("output"); o != resp->end()) output = &*o;
    } else if (auto o = doc.find("output"); o != doc.end()) {
      output = &*o;
    }
    if (output && output->is_array())
      for (const auto& c : *output) take(c);
  }

  std::string decode_result(const std::string& result) const {
    std::string lower = core::to_lower_ascii(result.substr(0, 8));
    auto strip = [](std::string s) {
      s.erase(
          std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }),
          s.end());
      return s;
    };
    // A data URL must declare ";base64" before its first comma. Whitespace after the comma is
    // stripped before strict decoding.
    if (lower.rfind("data:", 0) == 0) {
      auto comma = result.find(',');
      if (comma == std::string::npos || result.substr(0, comma).find(";base64") == std::string::npos)
        bad_response("中转返回的图片数据格式无效");
      return decode_base64(strip(result.substr(comma + 1)));
    }
    // Only https addresses are downloaded, through the call's download_image. http and ftp are
    // refused, and any other text is taken as bare base64.
    if (lower.rfind("https://", 0) == 0) return call.download_image(result);
    if (lower.rfind("http://", 0) == 0 || lower.rfind("ftp://", 0) == 0) bad_response("中转返回的图片地址无效");
    // Strips spaces, tabs and line breaks, so a value such as "ab cd\n" is decoded as "abcd". A
    // result that is only whitespace is refused.
    std::string text = strip(result);
    if (text.empty()) bad_response("中转返回的图片结果无效");
    return decode_base64(text);
  }
};

// Error, response.failed and response.incomplete events.
[[noreturn]] void raise_event_error(const Call& call, const json& event) {
  // The error object is looked up in event.error first, then in event.response.error. If neither
  // is an object, an empty object is used, so the lookups below never fail.
  json error = event.value("error", json());
  if (!error.is_object()) {
    auto resp = event.find("response");
    if (resp != event.end() && resp->is_object()) error = resp->value("error", json());
  }
  if (!error.is_object()) error = json::object();
  std::string detail;
  for (const char* k : {"message", "detail", "code"})
    if (auto it = error.find(k); it != error.end() && it->is_string() && !it->get<std::string>().empty()) {
      detail = it->get<std::string>();
      break;
    }
  // The detail is the first non-empty string among message, detail and code. When none exists, the
  // event type is used instead, and the text is always masked against the key.
  detail = sanitize_detail(detail.empty() ? event.value("type", "error") : detail, call.profile.api_key);
  std::optional<int> status;
  // The status comes from the event before the error object, and from status before status_code.
  // Only integer values count, and the first one found wins.
  for (const json* src : {&event, static_cast<const json*>(&error)})
    for (const char* k : {"status", "status_code"})
      if (auto it = src->find(k); !status && it != src->end() && it->is_number_integer()) status = it->get<int>();
  auto tokens = upstream_failure_tokens(event, true);
  for (auto& t : upstream_failure_tokens(error)) tokens.push_back(t);
  // Whenever a status is known, classification is handed to raise_http_error together with the
  // tokens of both the event and the error object.
  if (status) raise_http_error(status, detail, tokens);
  // Without a status, the lower-cased code and type are matched against fixed words. Non-string
  // values count as empty, so they reach the PROVIDER_FAILED fallback.
  std::string code = core::to_lower_ascii(error.value("code", json("")).is_string() ? error.value("code", "") : "");
  std::string type = core::to_lower_ascii(error.value("type", json("")).is_string() ? error.value("type", "") : "");
  auto any = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (code == w || type == w) return true;
    return false;
  };
  if (any({"unauthorized", "invalid_api_key", "authentication_error"}))
    throw ProviderGatewayError("AUTH_FAILED", "中转鉴权失败，请检查 API Key", std::nullopt, detail);
  if (any({"unsupported", "unsupported_option", "invalid_request_error"}))
    throw ProviderGatewayError("UNSUPPORTED_OPTION", "中转不支持当前模型或生成参数", std::nullopt, detail);
  throw ProviderGatewayError("PROVIDER_FAILED", "中转生成失败", std::nullopt, detail);
}

// Callers test this before collecting a document. A response.incomplete therefore raises even when
// earlier documents already yielded images.
bool is_error_event(const json& doc) {
  std::string type = doc.value("type", "");
  return type == "error" || type == "response.failed" || type == "response.incomplete";
}

// "data:" lines of an event stream, each a JSON document; "[DONE]" skipped.
std::vector<json> event_documents(std::string_view text, const char* bad) {
  std::vector<json> docs;
  std::size_t pos = 0;
  // The condition uses <= so a last line without a newline is still read. For example, "data: {}"
  // with no newline leaves end at npos, and pos then jumps past the end to stop the loop.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    // Removing a trailing carriage return lets CRLF-delimited streams parse like LF ones.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only data lines count; event, id and comment lines are skipped. Each data line is parsed as
    // its own document and is never joined with the next.
    if (line.rfind("data:", 0) != 0) continue;
    std::string_view payload = core::trim(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    docs.push_back(parse_object(payload, bad, bad));
  }
  return docs;
}

}  // namespace

// A trimmed body starting with '{' is one JSON document. Anything else is read as an event stream,
// which must produce at least one document.
std::vector<json> parse_responses_stream(std::string_view body) {
  if (core::trim(body).empty()) bad_response("中转返回为空");
  std::string_view t = core::trim(body);
  if (t.front() == '{') return {parse_object(t, "中转返回的 Responses 数据无效", "中转返回的 Responses 数据无效")};
  auto docs = event_documents(body, "中转返回的 Responses 数据无效");
  if (docs.empty()) bad_response("中转返回的 Responses 数据为空");
  return docs;
}

ImageList adapter_openai_responses_image(const Call& call) {
  const json& cfg = call.config;
  const auto& rq = call.request;
  // A mask is refused before any configuration is read, so a bad configuration cannot hide this
  // error.
  if (rq.mask_path) throw ProviderGatewayError("UNSUPPORTED_MASK", "当前 Responses 图片协议不支持蒙版输入");
  // WebSocket is the default transport. "http" and "sse" both take the HTTP path, and the separate
  // stream option decides whether the relay streams.
  std::string transport = core::to_lower_ascii(option_text(cfg, "transport", "websocket"));
  bool websocket = transport == "websocket" || transport == "ws";
  if (!websocket && transport != "http" && transport != "sse")
    config_error("Responses 图片传输方式仅支持 WebSocket 或 HTTP");
  std::string path = option_text(cfg, "request_path", "/responses");
  if (!safe_http_path(path)) config_error("中转接口路径无效");

  // The outer model comes from responses_model, then outer_model, then a fixed default. Whitespace
  // inside it is refused.
  std::string outer = option_text(cfg, "responses_model", option_text(cfg, "outer_model", "gpt-5.5"));
  if (outer.find_first_of(" \t\r\n") != std::string::npos) config_error("Responses 外层模型无效");
  bool stream = true;
  // A null or missing value keeps streaming on. Strings are trimmed and lower-cased, so " Yes "
  // turns streaming on and "0" turns it off.
  if (auto it = cfg.find("stream"); it != cfg.end() && !it->is_null()) {
    if (it->is_boolean()) {
      stream = it->get<bool>();
    } else if (it->is_string()) {
      std::string v = core::to_lower_ascii(core::trim(it->get<std::string>()));
      if (v == "1" || v == "yes" || v == "true")
        stream = true;
      else if (v == "0" || v == "no" || v == "false")
        stream = false;
      else
        config_error("Responses 流式配置无效");
    } else {
      config_error("Responses 流式配置无效");
    }
  }
  // The prompt always comes first in the content, followed by each input image as a data URL in
  // the order of image_paths.
  json content = json::array({{{"type", "input_text"}, {"text", call.prompt}}});
  for (const auto& p : rq.image_paths) {
    std::string bytes;
    content.push_back({{"type", "input_image"}, {"image_url", data_url_for(p, bytes)}});
  }
  // The action is "edit" as soon as any input image is given. The size uses ratio_size with
  // max_edge 0, so it is never clamped.
  json tool = {{"type", "image_generation"},
               {"action", rq.image_paths.empty() ? "generate" : "edit"},
               {"model", call.profile.provider_model_id},
               {"size", imaging::size_text(ratio_size(rq.ratio, rq.resolution, 0))},
               {"output_format", core::to_lower_ascii(option_text(cfg, "output_format", "png"))}};
  // n is sent only when more than one image is wanted.
  if (rq.count > 1) tool["n"] = rq.count;
  json body = {{"model", outer},
               {"input", json::array({{{"type", "message"}, {"role", "user"}, {"content", content}}})},
               {"tools", json::array({tool})},
               {"tool_choice", {{"type", "image_generation"}}},
               {"stream", stream},
               {"store", false}};
  if (auto it = cfg.find("instructions"); it != cfg.end() && !it->is_null()) {
    if (!it->is_string() || core::trim(it->get<std::string>()).empty()) config_error("Responses 指令无效");
    body["instructions"] = it->get<std::string>();
  }

  // Custom headers start from the authentication headers and may not name any of the four key
  // headers. Numbers and booleans are sent as JSON text, so true becomes "true".
  std::vector<std::pair<std::string, std::string>> headers = call.auth_headers();
  if (auto it = cfg.find("request_headers"); it != cfg.end() && !it->is_null()) {
    if (!it->is_object()) config_error("Responses 请求头配置无效");
    for (const auto& [name, value] : it->items()) {
      std::string lower = core::to_lower_ascii(core::trim(name));
      if (lower.empty() || !(value.is_string() || value.is_number() || value.is_boolean()))
        config_error("Responses 请求头配置无效");
      if (lower == "api-key" || lower == "authorization" || lower == "x-api-key" || lower == "x-goog-api-key")
        config_error("Responses 请求头不能覆盖鉴权");
      std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      if (name.find_first_of("\r\n:") != std::string::npos || text.find_first_of("\r\n") != std::string::npos)
        config_error("Responses 请求头配置无效");
      // A custom header replaces any header of the same name, compared without case, and keeps the
      // configured spelling of the name trimmed.
      std::erase_if(headers, [&](const auto& h) { return core::to_lower_ascii(h.first) == lower; });
      headers.emplace_back(std::string(core::trim(name)), text);
    }
  }

  // The target is at least 1, so a count of 0 or below still waits for one image.
  Collector collector{call, std::max<std::int64_t>(1, rq.count), {}, {}};
  if (!websocket) {
    auto http = call.request_for("POST", call.url(path));
    http.headers = headers;
    http.header("Content-Type", "application/json");
    http.body = body.dump();
    auto response = call.send(http);
    // Status errors are raised before the body is parsed. Documents are then processed in order,
    // and processing stops as soon as the collector is full.
    call.raise_for_status(response);
    for (const auto& doc : parse_responses_stream(response.body)) {
      if (is_error_event(doc)) raise_event_error(call, doc);
      collector.document(doc);
      if (collector.full()) break;
    }
    if (collector.images.empty()) bad_response("中转没有返回图片数据");
    return std::move(collector.images);
  }

  std::string url = call.url(path);
  // https becomes wss and http becomes ws. Any other scheme is left as it is and must still pass
  // parse_websocket_url.
  std::string lower = core::to_lower_ascii(url.substr(0, 8));
  if (lower.rfind("https://", 0) == 0)
    url = "wss://" + url.substr(8);
  else if (lower.rfind("http://", 0) == 0)
    url = "ws://" + url.substr(7);
  auto parsed = net::parse_websocket_url(url);
  if (!parsed || parsed->host.empty()) config_error("WebSocket 地址无效");
  // A configured OpenAI-Beta header, whatever its case, suppresses the default one.
  bool has_beta = std::any_of(headers.begin(), headers.end(),
                              [](const auto& h) { return core::to_lower_ascii(h.first) == "openai-beta"; });
  if (!has_beta)
    headers.emplace_back("OpenAI-Beta",
                         option_text(cfg, "responses_websocket_beta", "responses_websockets=2026-02-06"));
  if (!call.gateway_websocket()) throw ProviderGatewayError("PROVIDER_FAILED", "中转 WebSocket 连接失败");
  // The read timeout bounds both the handshake and each later receive. There is no overall
  // deadline for the whole exchange.
  auto socket = call.gateway_websocket()->connect(url, headers, call.read_timeout());
  // Declared after socket, so it is destroyed first and closes the connection on every exit,
  // thrown errors included. Errors from close are swallowed so they cannot replace the error
  // already in flight.
  struct Closer {
    WebSocketConnection& s;
    ~Closer() {
      try {
        s.close();
      } catch (...) {
      }
    }
  } closer{*socket};
  // The WebSocket frame is the same body as over HTTP, plus type "response.create".
  json frame = body;
  frame["type"] = "response.create";
  socket->send_text(frame.dump());
  for (;;) {
    std::string message = socket->receive(call.read_timeout());
    // An empty or whitespace-only message is taken as the relay closing without answering.
    if (core::trim(message).empty())
      throw ProviderGatewayError(
          "PROVIDER_CONNECTION_CLOSED",
          "上游关闭 WebSocket，未返回响应事件；请检查中转是否支持 Responses WebSocket 或切换 HTTP/SSE");
    std::vector<json> docs;
    std::string_view t = core::trim(message);
    // A message is either one JSON object or text in event-stream form holding one or more data
    // lines.
    if (t.front() == '{') {
      docs.push_back(parse_object(t, "中转返回的 WebSocket 数据无效", "中转返回的 WebSocket 事件结构无效"));
    } else {
      docs = event_documents(message, "中转返回的 WebSocket 事件无效");
      if (docs.empty()) bad_response("中转返回的 WebSocket 事件无效");
    }
    for (const auto& doc : docs) {
      if (is_error_event(doc)) raise_event_error(call, doc);
      collector.document(doc);
      // Returns as soon as enough images have arrived, without waiting for response.completed.
      if (collector.full()) return std::move(collector.images);
      if (doc.value("type", "") == "response.completed") {
        if (collector.images.empty()) bad_response("中转没有返回图片数据");
        return std::move(collector.images);
      }
    }
  }
}

}  // namespace lumidrel::generation_engine
