/*
 * Checks the options of a legacy image request, reads the model list out of stored settings, and
 * sends the request upstream in one of two shapes. request_image_edit validates first. For hosts
 * on GEMINI_API_HOST it uses Gemini generateContent and sends one request per wanted image. For
 * other hosts it sends a single OpenAI-style images/edits multipart form or images/generations
 * form body, with n set to the count. Every answer passes through read_answer and then
 * decode_provider_results, which turns inline base64 or result addresses fetched through the
 * gateway into image bytes.
 */
#include "generation_engine/legacy_request.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "generation_engine/gateway_call.hpp"

namespace lumidrel::generation_engine {

namespace {

using imaging::GenerationOptionsError;

// This order fixes the order in which tiers appear in the "only supports" message.
constexpr std::array<std::string_view, 3> ALL_TIERS = {"1k", "2k", "4k"};
constexpr std::size_t PROMPT_MAX_CHARS = 4000;

// Upper-cases ASCII only; other bytes, UTF-8 included, pass through unchanged.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; });
  return s;
}

// Hosts are lower-cased and lose trailing dots, so "API.Example.com." compares like
// "api.example.com". An unparseable URL gives an empty host, which on_domain never matches.
std::string host_of(const std::string& url) {
  auto parsed = net::parse_http_url(url);
  if (!parsed) return {};
  std::string host = core::to_lower_ascii(parsed->host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// A host is on a domain when it equals the domain or ends in "." plus the domain: "a.example.com"
// is on "example.com", but "myexample.com" is not.
bool on_domain(const std::string& host, std::string_view domain) {
  if (domain.empty() || host.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// Applies the same strictness as decode_base64 but raises ProviderError, the error type of this
// legacy path.
std::string strict_base64(const json& value) {
  if (!value.is_string()) throw ProviderError("供应商返回的 Base64 图片无效");
  try {
    return core::base64_decode(value.get_ref<const std::string&>());
  } catch (const std::invalid_argument&) {
    throw ProviderError("供应商返回的 Base64 图片无效");
  }
}

// An empty download counts as a failure, so no zero-byte image reaches the list.
std::string download(const std::string& url, const ImageProviderGateway& gateway) {
  std::string bytes = gateway.download_result(url);
  if (bytes.empty()) throw ProviderError("供应商返回的图片下载内容为空");
  return bytes;
}

// Checks run in order: a status of 400 or more (kept in the error), nesting deeper than 64 levels
// in the raw text, a parse failure, then a top-level value that is not an object.
json read_answer(const net::HttpResponse& response) {
  if (response.status >= 400)
    throw ProviderError("供应商请求失败（HTTP " + std::to_string(response.status) + "）", response.status);
  if (core::json_nested_deeper_than(response.body, 64)) throw ProviderError("供应商返回的响应不是 JSON");
  json answer = json::parse(response.body, nullptr, false);
  if (answer.is_discarded()) throw ProviderError("供应商返回的响应不是 JSON");
  if (!answer.is_object()) throw ProviderError("供应商返回的 JSON 结构无效");
  return answer;
}

}  // namespace

// Matches the trimmed, lower-cased id by prefix. Flash-image and flash-lite Gemini ids are held to
// 1k, and every other id gets all three tiers.
std::vector<std::string> model_supported_resolutions(std::string_view model) {
  std::string id = core::to_lower_ascii(core::trim(model));
  if (id.rfind("gemini-2.5-flash-image", 0) == 0) return {"1k"};
  if (id.rfind("gemini-", 0) == 0 && id.find("flash-lite") != std::string::npos) return {"1k"};
  return {"1k", "2k", "4k"};
}

// True only for ids that start with "gemini-3", contain "image" and are not limited to one tier;
// request_image_edit sends imageSize only in that case.
bool model_accepts_image_size(std::string_view model) {
  std::string id = core::to_lower_ascii(core::trim(model));
  return id.rfind("gemini-3", 0) == 0 && id.find("image") != std::string::npos &&
         model_supported_resolutions(id).size() > 1;
}

ValidatedOptions validate_generation_options(const json& model, const json& ratio, const json& resolution,
                                             const json& count, const json& prompt,
                                             const std::vector<std::string>& allowed_models,
                                             const std::vector<std::string>& allowed_resolutions) {
  ValidatedOptions out;
  // Checks run in the order model, resolution, count, ratio, prompt, and the first failure throws,
  // so only the earliest problem is reported.
  if (!model.is_string()) throw GenerationOptionsError("模型无效", "INVALID_MODEL");
  out.model = std::string(core::trim(model.get<std::string>()));
  bool allowed = false;
  // Allowed entries are trimmed and blank ones ignored. The trimmed model is compared exactly, so
  // case matters.
  for (const auto& m : allowed_models) {
    auto t = core::trim(m);
    if (!t.empty() && t == out.model) allowed = true;
  }
  if (!allowed) throw GenerationOptionsError("模型不在允许列表中", "INVALID_MODEL");

  out.resolution = imaging::normalize_resolution(resolution.is_string() ? resolution.get<std::string>() : "");
  std::vector<std::string> model_tiers = model_supported_resolutions(out.model);
  // A tier is usable when the model supports it and the allowed list names it in any case; an
  // empty allowed list allows every tier the model has. Example: a flash-lite model with allowed
  // ["2K","4K"] has no usable tier, so it throws.
  std::vector<std::string> usable;
  for (auto tier : ALL_TIERS) {
    bool in_model = std::find(model_tiers.begin(), model_tiers.end(), tier) != model_tiers.end();
    bool in_allowed = allowed_resolutions.empty();
    for (const auto& a : allowed_resolutions)
      if (core::to_lower_ascii(core::trim(a)) == tier) in_allowed = true;
    if (in_model && in_allowed) usable.emplace_back(tier);
  }
  if (usable.empty()) throw GenerationOptionsError("所选模型没有可用的清晰度配置", "INVALID_RESOLUTION");
  // The message lists the usable tiers upper-cased and joined with "、", for example "1K、2K".
  if (std::find(usable.begin(), usable.end(), out.resolution) == usable.end()) {
    std::string list;
    for (const auto& t : usable) list += (list.empty() ? "" : "、") + upper(t);
    throw GenerationOptionsError("所选模型仅支持 " + list + " 清晰度", "INVALID_RESOLUTION");
  }

  // Only a JSON integer counts, so 2.0 or "2" is rejected even though its value is in range.
  if (!count.is_number_integer() || count.get<std::int64_t>() < 1 || count.get<std::int64_t>() > 4)
    throw GenerationOptionsError("生成张数必须是 1 到 4", "INVALID_COUNT");
  out.count = count.get<std::int64_t>();

  out.ratio = imaging::normalize_ratio(ratio.is_string() ? ratio.get<std::string>() : "");

  if (!prompt.is_string()) throw GenerationOptionsError("提示词无效", "INVALID_PROMPT");
  out.prompt = prompt.get<std::string>();
  if (core::trim(out.prompt).empty()) throw GenerationOptionsError("提示词不能为空", "INVALID_PROMPT");
  // Length is counted by core::utf8_length, after the emptiness check on the trimmed text. The
  // stored prompt keeps its surrounding spaces.
  if (core::utf8_length(out.prompt) > PROMPT_MAX_CHARS)
    throw GenerationOptionsError("提示词不能超过 4000 个字符", "INVALID_PROMPT");
  return out;
}

std::vector<std::pair<std::string, LegacyModelSettings>> configured_model_settings(const json& settings) {
  std::vector<std::pair<std::string, LegacyModelSettings>> out;
  // Missing or non-string members read as empty; strings are trimmed.
  auto text = [](const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? std::string(core::trim(it->get<std::string>())) : std::string();
  };
  const std::string legacy_base = settings.is_object() ? text(settings, "base_url") : "";
  const std::string legacy_key = settings.is_object() ? text(settings, "api_key") : "";
  // Empty names and later duplicates are skipped, so the first entry for a name wins. Entries
  // without explicit credentials take the top-level base_url and api_key, replacing any they
  // carried. Tiers are stored upper-cased.
  auto add = [&](const std::string& name, LegacyModelSettings s) {
    if (name.empty()) return;
    for (const auto& [n, _] : out)
      if (n == name) return;
    if (!s.credentials_explicit) {
      s.base_url = legacy_base;
      s.api_key = legacy_key;
    }
    for (const auto& t : model_supported_resolutions(name)) s.supported_resolutions.push_back(upper(t));
    out.emplace_back(name, std::move(s));
  };
  json configs = settings.is_object() ? settings.value("model_configs", json()) : json();
  // model_configs may be an array or a string holding JSON. A string nested deeper than 64 levels,
  // or one that does not parse, yields a value that is not an array, so no entry is read from it.
  if (configs.is_string()) {
    configs = core::json_nested_deeper_than(configs.get<std::string>(), 64)
                  ? json()
                  : json::parse(configs.get<std::string>(), nullptr, false);
  }
  if (configs.is_array()) {
    for (const auto& entry : configs) {
      if (!entry.is_object()) continue;
      std::string name = text(entry, "name");
      if (name.empty()) name = text(entry, "model");
      LegacyModelSettings s;
      s.credentials_explicit = core::truthy(entry.value("_credentials_explicit", json(false)));
      s.base_url = text(entry, "base_url");
      s.api_key = text(entry, "api_key");
      add(name, std::move(s));
    }
  }
  // The plain models list is used only when model_configs produced no entry.
  if (!out.empty()) return out;
  json models = settings.is_object() ? settings.value("models", json()) : json();
  std::vector<std::string> names;
  if (models.is_string()) {
    // models may be a comma-separated string or an array of strings. Names are trimmed and blanks
    // removed, and DEFAULT_MODELS stand in when none remain.
    for (const auto& n : core::split(models.get<std::string>(), ',')) names.emplace_back(core::trim(n));
  } else if (models.is_array()) {
    for (const auto& n : models)
      if (n.is_string()) names.emplace_back(core::trim(n.get<std::string>()));
  }
  names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
  if (names.empty()) names = DEFAULT_MODELS;
  for (const auto& n : names) add(n, {});
  return out;
}

ImageList decode_provider_results(const json& answer, const ImageProviderGateway& gateway) {
  ImageList images;
  // A "candidates" member selects the Gemini reading. Otherwise the "data" array is read, and
  // entries that are not objects are skipped.
  if (answer.contains("candidates")) {
    for_each_gemini_image_part(
        answer, [&](const json& data) { images.push_back(strict_base64(data)); },
        [&](const std::string& uri) { images.push_back(download(uri, gateway)); });
  } else if (auto data = answer.find("data"); data != answer.end() && data->is_array()) {
    for (const auto& entry : *data) {
      if (!entry.is_object()) continue;
      // A non-null b64_json wins over url. An entry with neither adds nothing, and an empty total
      // throws.
      if (auto b = entry.find("b64_json"); b != entry.end() && !b->is_null()) {
        images.push_back(strict_base64(*b));
      } else if (auto u = entry.find("url"); u != entry.end() && u->is_string() && !u->get<std::string>().empty()) {
        images.push_back(download(u->get<std::string>(), gateway));
      }
    }
  }
  if (images.empty()) throw ProviderError("供应商没有返回图片数据");
  return images;
}

ImageList request_image_edit(const LegacyImageRequest& rq, const ImageProviderGateway& gateway) {
  auto options = validate_generation_options(rq.model, rq.ratio, rq.resolution, rq.count, rq.prompt, rq.allowed_models,
                                             rq.allowed_resolutions);
  // Trailing slashes are stripped, so paths can be appended with a leading "/".
  std::string base(core::strip_trailing_slashes(core::trim(rq.base_url)));
  std::string host = host_of(base);

  if (on_domain(host, GEMINI_API_HOST)) {
    // The Gemini branch is chosen first, so a mask fails there before any source file is read.
    if (rq.mask_path) throw ProviderError("Google Gemini 接口不支持蒙版输入");
    json parts = json::array();
    for (const auto& p : rq.image_paths) {
      // The extension is the text after the last '.', or the whole path when there is none;
      // anything other than jpg, jpeg or webp is sent as image/png.
      std::string ext = core::to_lower_ascii(p.substr(p.find_last_of('.') + 1));
      std::string mime = ext == "jpg" || ext == "jpeg" ? "image/jpeg" : ext == "webp" ? "image/webp" : "image/png";
      parts.push_back({{"inlineData", {{"mimeType", mime}, {"data", core::base64_encode(read_source_file(p))}}}});
    }
    // The prompt text follows all image parts in the single content entry.
    parts.push_back({{"text", options.prompt}});
    json image = {{"aspectRatio", options.ratio}};
    if (model_accepts_image_size(options.model)) image["imageSize"] = upper(options.resolution);
    json body = {
        {"contents", json::array({{{"parts", parts}}})},
        {"generationConfig", {{"responseModalities", json::array({"IMAGE"})}, {"responseFormat", {{"image", image}}}}}};
    // A base that already ends in ":generateContent" is used as the full endpoint; otherwise the
    // URL-encoded model is inserted.
    std::string endpoint = base.size() >= 16 && base.compare(base.size() - 16, 16, ":generateContent") == 0
                               ? base
                               : base + "/models/" + net::url_encode(options.model) + ":generateContent";
    const std::string payload = body.dump();
    ImageList images;
    // The same payload is posted count times, one request per wanted image, and every image of
    // every answer is gathered. Extras are trimmed at the end: with count 2 and answers holding 2
    // and 1 images, the first 2 are kept.
    for (std::int64_t i = 0; i < options.count; ++i) {
      auto http = gateway.upstream_request("POST", endpoint);
      http.header("x-goog-api-key", rq.api_key);
      http.header("Content-Type", "application/json");
      http.body = payload;
      for (auto& img : decode_provider_results(read_answer(gateway.send_upstream(http)), gateway))
        images.push_back(std::move(img));
    }
    if (static_cast<std::int64_t>(images.size()) > options.count)
      images.resize(static_cast<std::size_t>(options.count));
    return images;
  }

  const std::string size = imaging::resolve_generation_size(options.ratio, options.resolution);
  net::HttpRequest http;
  if (!rq.image_paths.empty()) {
    // The list-relay form applies only when the host is on the configured relay domain and the
    // model is gpt-image-2 in any case; an empty relay domain never matches.
    bool list_relay = on_domain(host, core::to_lower_ascii(core::trim(rq.image_list_relay_domain))) &&
                      core::to_lower_ascii(options.model) == "gpt-image-2";
    http = gateway.upstream_request("POST", base + "/images/edits");
    net::MultipartForm form;
    std::vector<std::string> files;
    // All source files are read before the form is built, and file i pairs with path i.
    for (const auto& p : rq.image_paths) files.push_back(read_source_file(p));
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& p = rq.image_paths[i];
      // The file name is the text after the last '/', or the whole path when there is none.
      form.file(list_relay ? "image[]" : "image", p.substr(p.find_last_of('/') + 1), mime_type_for(p), files[i]);
    }
    if (rq.mask_path) form.file("mask", "mask.png", mime_type_for(*rq.mask_path), read_source_file(*rq.mask_path));
    form.field("model", options.model);
    form.field("prompt", options.prompt);
    // The list relay gets the ratio and the tier as size and upscale; other hosts get the resolved
    // pixel size text.
    if (list_relay) {
      form.field("size", options.ratio);
      form.field("upscale", options.resolution);
      form.field("output_format", "png");
    } else {
      form.field("size", size);
    }
    form.field("n", std::to_string(options.count));
    form.field("response_format", "b64_json");
    http.multipart(std::move(form));
  } else {
    // Without source images, the generations endpoint gets a form-encoded body with each text
    // value URL-encoded.
    http = gateway.upstream_request("POST", base + "/images/generations");
    http.body = "model=" + net::url_encode(options.model) + "&prompt=" + net::url_encode(options.prompt) +
                "&size=" + net::url_encode(size) + "&n=" + std::to_string(options.count) + "&response_format=b64_json";
    http.header("Content-Type", "application/x-www-form-urlencoded");
  }
  // Both OpenAI-style shapes use Bearer auth and one request with n set to count, and the answer's
  // images are returned without trimming.
  http.header("Authorization", "Bearer " + rq.api_key);
  return decode_provider_results(read_answer(gateway.send_upstream(http)), gateway);
}

}  // namespace lumidrel::generation_engine
