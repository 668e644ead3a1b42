// The image-generation service's answers as the client reads them: any bytes
// go through the answer reading at a success and an error status, and, when
// they are a JSON object, through the grant's projection; the same bytes as
// text go through the gateway URL and path rules and the expiry reader.
// Nothing may crash, and what passes must keep the rules it passed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "admin_client/image_generation_client.hpp"
#include "fuzz/finding.hpp"

namespace ac = lumidrel::admin_client;
using lumidrel::fuzzing::finding;
using nlohmann::json;

namespace {

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

void check_grant(const json& answer) {
  auto grant = ac::safe_edge_grant_payload(answer);
  if (!grant) return;
  for (const char* key : {"grant_id", "access_token", "gateway_url", "submit_path", "status_path", "result_path",
                          "expires_at", "result_delivery"}) {
    if (!(*grant)[key].is_string() || (*grant)[key].get_ref<const std::string&>().empty())
      finding(std::string("grant without its ") + key);
    if (has_control((*grant)[key].get_ref<const std::string&>())) finding(std::string("control character in ") + key);
  }
  auto poll = (*grant)["poll_after_ms"].get<std::int64_t>();
  if (poll < ac::EDGE_POLL_AFTER_MS_MIN || poll > ac::EDGE_POLL_AFTER_MS_MAX) finding("poll delay out of range");
  if (!ac::edge_gateway_url((*grant)["gateway_url"].get<std::string>())) finding("gateway URL that breaks its rule");
  if ((*grant)["result_path"].get<std::string>().find("{index}") == std::string::npos)
    finding("result path without index");
  for (const auto& [key, value] : grant->items()) {
    static const std::string allowed[] = {"success",       "grant_id",        "access_token", "gateway_url",
                                          "submit_path",   "status_path",     "result_path",  "expires_at",
                                          "poll_after_ms", "result_delivery", "edge_job_id",  "edge_status"};
    if (std::find(std::begin(allowed), std::end(allowed), key) == std::end(allowed))
      finding("member let through: " + key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 401, 409}) {
    try {
      auto answer = ac::image_generation_json_payload(status, body);
      if (status >= 400) finding("an error status read as an answer");
      if (!answer.payload.is_object()) finding("an answer that is no object");
      check_grant(answer.payload);
    } catch (const ac::ImageGenerationClientError& e) {
      if (status < 400 && e.code() != "ADMIN_INVALID_RESPONSE") finding("unexpected code " + e.code());
      if (status >= 400 && (e.status_code() != status || e.code().empty())) finding("error without status or code");
      if (!e.payload().is_object()) finding("payload that is no object");
    }
  }
  if (auto url = ac::edge_gateway_url(body)) {
    if (url->empty() || url->back() == '/') finding("gateway URL kept its trailing slash");
    if (url->find_first_of("?#@") != std::string::npos) finding("gateway URL with a query, fragment or user");
  }
  if (auto path = ac::edge_gateway_path(body, {"{job_id}"})) {
    if (path->rfind("//", 0) == 0 || path->front() != '/' || has_control(*path)) finding("path that breaks its rule");
  }
  (void)ac::parse_grant_expiry(body);
  return 0;
}
