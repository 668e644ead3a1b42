#pragma once
// One call of one adapter: the profile, the request with its upstream prompt,
// and the shared steps every adapter takes (addresses with authentication,
// the recording sender, status checks, JSON reading, guarded downloads, the
// probe and the timing line). Internal to the generation engine.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "generation_engine/provider_gateway.hpp"

namespace lumidrel::generation_engine {

struct ImageProviderGateway::Call {
  const ImageProviderGateway& gateway;
  const ProviderProfile& profile;
  const GenerationRequest& request;
  std::string prompt;    // what goes upstream
  std::string base_url;  // without a trailing "/"
  std::string auth_mode;
  const json& config;

  Call(const ImageProviderGateway& g, const ProviderProfile& p, const GenerationRequest& r);

  // base_url + path, with the key appended to the query in query-key mode.
  std::string url(const std::string& path) const;
  // Any URL with the key added to its query in query-key mode.
  std::string with_query_key(std::string url) const;
  std::vector<std::pair<std::string, std::string>> auth_headers() const;
  net::HttpRequest request_for(std::string method, std::string url) const;

  // Sends through the transport, records the thread's diagnostics, bounds
  // the answer.
  net::HttpResponse send(const net::HttpRequest& rq) const;
  // Status of 400 or more: log, classify, throw.
  void raise_for_status(const net::HttpResponse& response) const;
  json response_json(const net::HttpResponse& response) const;
  // send + raise_for_status + response_json.
  json post_json_answer(const net::HttpRequest& rq) const;

  std::string download_image(const std::string& url) const;
  void record_probe(const json& answer) const;
  void log_timing(const std::vector<std::pair<std::string, std::string>>& fields) const;
  void sleep(double seconds) const;
  WebSocketConnector* gateway_websocket() const;
  std::chrono::milliseconds read_timeout() const;
};

// Adapter option readers shared by the adapters.
std::string option_text(const json& config, const char* key, const std::string& fallback);
std::vector<std::string> result_allowed_hosts(const json& config);
std::string data_url_for(const std::string& path, std::string& bytes_out);
std::string mime_type_for(const std::string& path);
std::string read_source_file(const std::string& path);
std::string seconds_text(double seconds);

// The documents of a Responses answer: one JSON object, or the "data:" lines
// of an event stream.
std::vector<json> parse_responses_stream(std::string_view body);
// The image parts of a generateContent answer (candidates[].content.parts[]),
// in order: inline data (its "data" member, still base64) or a file address.
// Both spellings of each member are read, as relays answer in either.
void for_each_gemini_image_part(const json& answer, const std::function<void(const json& data)>& on_inline,
                                const std::function<void(const std::string& uri)>& on_file);
// Images of a Gemini generateContent answer.
ImageList decode_gemini_answer(const ImageProviderGateway::Call& call, const json& answer);

// The six adapters.
ImageList adapter_openai_images(const ImageProviderGateway::Call& call, bool relay);
ImageList adapter_openai_responses_image(const ImageProviderGateway::Call& call);
ImageList adapter_gemini_generate_content(const ImageProviderGateway::Call& call);
ImageList adapter_structured_http(const ImageProviderGateway::Call& call);
ImageList adapter_async_task(const ImageProviderGateway::Call& call);

}  // namespace lumidrel::generation_engine
