// The request shapes of the relay families. Each adapter builds its request
// from the profile's options, sends it through the call's recording sender
// and turns the answer into image bytes; none retries on its own.
#include <algorithm>
#include <chrono>
#include <set>

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "generation_engine/gateway_call.hpp"
#include "net/websocket_client.hpp"

namespace lumidrel::generation_engine {

namespace {

using Call = ImageProviderGateway::Call;
using Clock = std::chrono::steady_clock;

// Config faults and answer faults carry separate codes: INVALID_ADAPTER_CONFIG for a bad profile
// setting, PROVIDER_BAD_RESPONSE for a bad relay answer.
[[noreturn]] void config_error(const std::string& message) {
  throw ProviderGatewayError("INVALID_ADAPTER_CONFIG", message);
}
[[noreturn]] void bad_response(const std::string& message) {
  throw ProviderGatewayError("PROVIDER_BAD_RESPONSE", message);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
// Two decimals, so 1.234 seconds becomes "1.23s".
std::string secs(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs", s);
  return buf;
}

// Missing or null is false and booleans count as they are. A string is true only for 1/true/yes/on
// after trimming and case folding, so "false" and "0" are false. Other types go to core::truthy.
bool option_flag(const json& cfg, const char* key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    std::string v = core::to_lower_ascii(core::trim(it->get<std::string>()));
    return v == "1" || v == "true" || v == "yes" || v == "on";
  }
  return core::truthy(*it);
}

// A missing leading slash is added, so "images/edits" becomes "/images/edits" before the safety
// check.
std::string checked_path(const json& cfg, const char* key, const std::string& fallback) {
  std::string path = option_text(cfg, key, fallback);
  if (path[0] != '/') path = "/" + path;
  if (!safe_http_path(path)) config_error("中转接口路径无效");
  return path;
}

// An empty name is returned unchecked, and callers read it as "field not configured".
std::string checked_field(const json& cfg, const char* key, const std::string& fallback, const char* message) {
  std::string name = option_text(cfg, key, fallback);
  if (name.empty()) return name;
  if (!safe_field_name(name)) config_error(message);
  return name;
}

// Missing, null or blank means 0, which ratio_size receives as no cap. Integers or plain digit
// strings up to six digits must lie in 256..8192, so "4096" passes while "4k", 100 and 2.5 raise a
// config error. The six-digit limit keeps stoll in range.
std::int64_t max_edge_option(const json& cfg) {
  auto it = cfg.find("max_edge");
  if (it == cfg.end() || it->is_null() || (it->is_string() && core::trim(it->get<std::string>()).empty())) return 0;
  std::int64_t v = 0;
  if (it->is_number_integer()) {
    v = it->get<std::int64_t>();
  } else if (it->is_string()) {
    std::string t(core::trim(it->get<std::string>()));
    if (t.empty() || t.size() > 6 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      config_error("最大边长设置无效");
    v = std::stoll(t);
  } else {
    config_error("最大边长设置无效");
  }
  if (v < 256 || v > 8192) config_error("最大边长设置无效");
  return v;
}

std::string upper(std::string s) {
  // ASCII only: "2k" becomes "2K", and bytes outside a-z, including UTF-8, are untouched.
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; });
  return s;
}

// A field value as multipart or form text.
std::string as_text(const json& v) {
  // Strings go out raw without JSON quotes, and booleans as true/false; everything else is dumped,
  // so 2 becomes "2" and null becomes "null".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

std::string form_encode(const std::vector<std::pair<std::string, json>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    // Names and values are both URL-encoded, in the order the fields were added.
    out += net::url_encode(k) + "=" + net::url_encode(as_text(v));
  }
  return out;
}

// Replaces a same-named field in place and keeps its position, or appends. Later settings override
// earlier ones without duplicate keys.
void set_field(std::vector<std::pair<std::string, json>>& fields, const std::string& name, json value) {
  for (auto& f : fields)
    if (f.first == name) {
      f.second = std::move(value);
      return;
    }
  fields.emplace_back(name, std::move(value));
}

void add_extra_fields(const json& cfg, std::vector<std::pair<std::string, json>>& fields, bool check_names) {
  auto it = cfg.find("extra_fields");
  if (it == cfg.end() || !it->is_object()) return;
  for (const auto& [k, v] : it->items()) {
    // Only scalar values are taken; objects, arrays and null are skipped silently.
    if (!(v.is_string() || v.is_number() || v.is_boolean())) continue;
    // Names are checked only when the caller asks, which the callers do for JSON bodies.
    if (check_names && !safe_field_name(k)) config_error("中转字段映射无效");
    set_field(fields, k, v);
  }
}

std::int64_t total_size(const std::vector<std::string>& blobs) {
  std::int64_t n = 0;
  for (const auto& b : blobs) n += static_cast<std::int64_t>(b.size());
  return n;
}

// A value at a dotted path: object members, or list positions for digits.
const json* at_path(const json& doc, const std::string& path) {
  const json* cur = &doc;
  for (const auto& seg : core::split(path, '.')) {
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array() && !seg.empty() && seg.size() < 6 &&
               std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::size_t i = std::stoul(seg);
      if (i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

}  // namespace

// ---------------------------------------------------------------------------
// OpenAI images

ImageList adapter_openai_images(const Call& call, bool relay) {
  const json& cfg = call.config;
  const auto& rq = call.request;
  auto start = Clock::now();
  // Any input image switches to the edit endpoint and, in multipart mode, to a file upload.
  bool edit = !rq.image_paths.empty();
  std::string endpoint = edit ? checked_path(cfg, "edit_path", "/images/edits")
                              : checked_path(cfg, "generation_path", "/images/generations");
  std::string format = core::to_lower_ascii(option_text(cfg, "request_format", "multipart"));
  if (format != "multipart" && format != "json") config_error("OpenAI 图片请求格式仅支持 JSON 或 multipart");

  std::vector<std::pair<std::string, json>> fields;
  fields.emplace_back("model", call.profile.provider_model_id);
  fields.emplace_back("prompt", call.prompt);
  // With aspect_ratio_field set, the ratio text goes under that name and no size field is sent.
  std::string aspect_field = option_text(cfg, "aspect_ratio_field", "");
  if (aspect_field.empty()) {
    // Only a relay with size_mode "ratio" sends the raw ratio as size; otherwise the size is pixel
    // text from ratio_size, capped by max_edge.
    bool ratio_mode = relay && core::to_lower_ascii(option_text(cfg, "size_mode", "pixels")) == "ratio";
    fields.emplace_back(
        "size", ratio_mode ? rq.ratio : imaging::size_text(ratio_size(rq.ratio, rq.resolution, max_edge_option(cfg))));
  } else {
    // The ratio still has to be one the relay can take.
    ratio_size(rq.ratio, rq.resolution, 0);
    fields.emplace_back(aspect_field, rq.ratio);
  }
  fields.emplace_back("n", rq.count);
  fields.emplace_back("response_format", option_text(cfg, "response_format", "b64_json"));
  std::string resolution_field = option_text(cfg, "resolution_field", "");
  if (!resolution_field.empty()) set_field(fields, resolution_field, upper(std::string(core::trim(rq.resolution))));
  std::string output_format = core::to_lower_ascii(option_text(cfg, "output_format", ""));
  // Transparent output forces "png" unless "webp" was configured, since other formats cannot carry
  // transparency.
  if (core::to_lower_ascii(core::trim(rq.transparent_method)) == "api") {
    if (output_format != "png" && output_format != "webp") output_format = "png";
    set_field(fields, option_text(cfg, "transparent_field", "background"),
              option_text(cfg, "transparent_value", "transparent"));
  }
  if (!output_format.empty()) set_field(fields, "output_format", output_format);
  std::string quality = core::to_lower_ascii(core::trim(rq.quality));
  if (!quality.empty()) set_field(fields, option_text(cfg, "quality_field", "quality"), quality);
  // Extra field names are checked only for JSON; multipart and form bodies take them as given.
  add_extra_fields(cfg, fields, format == "json");

  std::vector<std::string> sources;
  std::string mask;
  auto http = call.request_for("POST", call.url(endpoint));
  if (format == "json") {
    json body = json::object();
    for (const auto& [k, v] : fields) {
      if (!safe_field_name(k)) config_error("中转字段映射无效");
      body[k] = v;
    }
    if (edit) {
      std::string list_field = checked_field(cfg, "image_json_field", "images", "JSON 图片字段无效");
      std::string item_field = checked_field(cfg, "image_json_item_field", "image_url", "JSON 图片字段无效");
      json images = json::array();
      for (const auto& p : rq.image_paths) {
        std::string bytes;
        // data_url_for also fills bytes, which only feeds the src_bytes figure in the timing log.
        images.push_back({{item_field, data_url_for(p, bytes)}});
        sources.push_back(std::move(bytes));
      }
      body[list_field] = std::move(images);
    }
    if (rq.mask_path) {
      std::string mask_field = checked_field(cfg, "mask_json_field", "mask", "JSON 蒙版字段无效");
      body[mask_field] = data_url_for(*rq.mask_path, mask);
    }
    http.json(body);
  } else if (edit || rq.mask_path) {
    net::MultipartForm form;
    for (const auto& [k, v] : fields) form.field(k, as_text(v));
    std::string image_field = option_text(cfg, "image_field", "image");
    for (const auto& p : rq.image_paths) {
      sources.push_back(read_source_file(p));
      // For a path without "/", find_last_of gives npos and npos + 1 wraps to 0, so the whole path
      // is the file name.
      form.file(image_field, p.substr(p.find_last_of('/') + 1), mime_type_for(p), sources.back());
    }
    if (rq.mask_path) {
      mask = read_source_file(*rq.mask_path);
      form.file(option_text(cfg, "mask_field", "mask"), "mask.png", mime_type_for(*rq.mask_path), mask);
    }
    http.multipart(std::move(form));
  } else {
    http.body = form_encode(fields);
    http.header("Content-Type", "application/x-www-form-urlencoded");
  }
  double build = since(start);
  auto sent = Clock::now();
  json answer = call.post_json_answer(http);
  double send = since(sent);
  auto decoding = Clock::now();
  // record_probe runs before the data check, so a malformed answer is recorded too.
  call.record_probe(answer);
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) bad_response("中转没有返回图片数据");
  ImageList images;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    // Each entry prefers a non-empty b64_json over a url; entries with neither are skipped, and
    // only a fully empty result raises.
    if (auto b = entry.find("b64_json"); b != entry.end() && b->is_string() && !b->get<std::string>().empty()) {
      images.push_back(decode_base64(*b));
    } else if (auto u = entry.find("url"); u != entry.end() && u->is_string() && !u->get<std::string>().empty()) {
      images.push_back(call.download_image(u->get<std::string>()));
    }
  }
  if (images.empty()) bad_response("中转没有返回图片数据");
  call.log_timing({{"adapter", relay ? "openai_images_relay" : "openai_images"},
                   {"model", call.profile.provider_model_id},
                   {"format", format},
                   {"endpoint", endpoint},
                   {"images", std::to_string(rq.image_paths.size())},
                   {"src_bytes", std::to_string(total_size(sources))},
                   {"build", secs(build)},
                   {"send", secs(send)},
                   {"ttfb", "n/a"},
                   {"decode", secs(since(decoding))},
                   {"total", secs(since(start))},
                   {"results", std::to_string(images.size())}});
  return images;
}

// ---------------------------------------------------------------------------
// Gemini generateContent

void for_each_gemini_image_part(const json& answer, const std::function<void(const json& data)>& on_inline,
                                const std::function<void(const std::string& uri)>& on_file) {
  // Both camelCase and snake_case member names are accepted. Inline data wins over file data in a
  // part, and anything not an object is skipped.
  auto candidates = answer.find("candidates");
  if (candidates == answer.end() || !candidates->is_array()) return;
  auto member = [](const json& obj, const char* a, const char* b) -> const json* {
    if (auto it = obj.find(a); it != obj.end()) return &*it;
    if (auto it = obj.find(b); it != obj.end()) return &*it;
    return nullptr;
  };
  for (const auto& candidate : *candidates) {
    if (!candidate.is_object()) continue;
    auto content = candidate.find("content");
    if (content == candidate.end() || !content->is_object()) continue;
    auto parts = content->find("parts");
    if (parts == content->end() || !parts->is_array()) continue;
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      if (const json* inline_data = member(part, "inlineData", "inline_data");
          inline_data && inline_data->is_object()) {
        // The data value goes to on_inline without a type check.
        if (auto d = inline_data->find("data"); d != inline_data->end()) on_inline(*d);
      } else if (const json* file = member(part, "fileData", "file_data"); file && file->is_object()) {
        const json* uri = member(*file, "fileUri", "file_uri");
        if (uri && uri->is_string()) on_file(uri->get<std::string>());
      }
    }
  }
}

// Inline parts are decoded in place, while file parts are downloaded one by one in answer order.
ImageList decode_gemini_answer(const Call& call, const json& answer) {
  ImageList images;
  for_each_gemini_image_part(
      answer, [&](const json& data) { images.push_back(decode_base64(data)); },
      [&](const std::string& uri) { images.push_back(call.download_image(uri)); });
  return images;
}

ImageList adapter_gemini_generate_content(const Call& call) {
  const auto& rq = call.request;
  // Masks are refused before any request is built or sent.
  if (rq.mask_path) throw ProviderGatewayError("UNSUPPORTED_MASK", "当前 Gemini 中转不支持蒙版输入");
  auto start = Clock::now();
  std::string base = call.base_url;
  // A base URL already ending in ":generateContent" (16 characters) is used as the full endpoint,
  // with only the query key added; otherwise the endpoint is built from the model id.
  std::string endpoint =
      base.size() >= 16 && base.compare(base.size() - 16, 16, ":generateContent") == 0
          ? call.with_query_key(base)
          : call.url("/models/" + net::url_encode(call.profile.provider_model_id) + ":generateContent");
  json parts = json::array();
  std::vector<std::string> sources;
  for (const auto& p : rq.image_paths) {
    sources.push_back(read_source_file(p));
    // Input images come before the prompt text, in the order given.
    parts.push_back({{"inlineData", {{"mimeType", mime_type_for(p)}, {"data", core::base64_encode(sources.back())}}}});
  }
  parts.push_back({{"text", call.prompt}});
  json image_config = {{"aspectRatio", rq.ratio}};
  if (option_flag(call.config, "image_size")) image_config["imageSize"] = upper(std::string(core::trim(rq.resolution)));
  json body = {{"contents", json::array({{{"parts", parts}}})},
               {"generationConfig", {{"responseModalities", json::array({"IMAGE"})}, {"imageConfig", image_config}}}};
  // The body is serialised once and reused, so every request in the loop is identical.
  const std::string payload = body.dump();
  ImageList images;
  // One request per wanted image, at least one even for a count of 0. Each answer must hold at
  // least one image, or the whole call fails.
  for (std::int64_t i = 0; i < std::max<std::int64_t>(1, rq.count); ++i) {
    auto http = call.request_for("POST", endpoint);
    http.body = payload;
    http.header("Content-Type", "application/json");
    json answer = call.post_json_answer(http);
    ImageList got = decode_gemini_answer(call, answer);
    if (got.empty()) bad_response("中转没有返回图片数据");
    for (auto& g : got) images.push_back(std::move(g));
  }
  // Extra images are cut off: with a count of 2 and two images per answer, 4 are collected and 2
  // kept.
  if (static_cast<std::int64_t>(images.size()) > rq.count && rq.count > 0)
    images.resize(static_cast<std::size_t>(rq.count));
  call.log_timing({{"adapter", "gemini_generate_content"},
                   {"model", call.profile.provider_model_id},
                   {"images", std::to_string(rq.image_paths.size())},
                   {"src_bytes", std::to_string(total_size(sources))},
                   {"total", secs(since(start))},
                   {"results", std::to_string(images.size())}});
  return images;
}

// ---------------------------------------------------------------------------
// Structured HTTP and async task

namespace {

// Builds the submit request of the structured and async relays.
net::HttpRequest structured_submit(const Call& call, const std::string& path, std::int64_t count,
                                   std::vector<std::string>& sources) {
  const json& cfg = call.config;
  const auto& rq = call.request;
  // The default maps request values to field names; count goes out as "n".
  json mapping = {
      {"model", "model"}, {"prompt", "prompt"}, {"ratio", "ratio"}, {"resolution", "resolution"}, {"count", "n"}};
  // A configured "fields" object replaces the default mapping entirely, while null keeps the
  // default.
  if (auto it = cfg.find("fields"); it != cfg.end() && !it->is_null()) {
    if (!it->is_object()) config_error("中转字段映射无效");
    mapping = *it;
  }
  const std::set<std::string> sources_known = {
      "model", "prompt", "ratio", "resolution", "count", "quality", "transparent_method"};
  std::vector<std::pair<std::string, json>> fields;
  for (const auto& [source, target] : mapping.items()) {
    // Every source must be one of the seven known names, and every target a string that passes the
    // field-name check.
    if (!sources_known.count(source) || !target.is_string() || !safe_field_name(target.get<std::string>()))
      config_error("中转字段映射无效");
    json value;
    if (source == "model")
      value = call.profile.provider_model_id;
    else if (source == "prompt")
      value = call.prompt;
    else if (source == "ratio")
      value = rq.ratio;
    else if (source == "resolution")
      value = upper(std::string(core::trim(rq.resolution)));
    else if (source == "count")
      value = count;
    else if (source == "quality")
      value = core::to_lower_ascii(core::trim(rq.quality));
    else
      value = core::to_lower_ascii(core::trim(rq.transparent_method));
    // When two sources map to the same target, the later one in the object's iteration order wins.
    set_field(fields, target.get<std::string>(), value);
  }
  std::string format = core::to_lower_ascii(option_text(cfg, "request_format", "json"));
  if (format != "json" && format != "multipart") config_error("请求格式仅支持 JSON 或 multipart");
  auto http = call.request_for("POST", call.url(path));
  if (format == "json") {
    // Extra fields are added before the pixel, quality and transparency fields, so those settings
    // override same-named extras.
    add_extra_fields(cfg, fields, true);
    std::string pixel_field = checked_field(cfg, "pixel_size_field", "", "像素值字段无效");
    if (!pixel_field.empty())
      set_field(fields, pixel_field, imaging::size_text(pixel_size_for(rq.ratio, rq.resolution)));
    std::string quality_field = checked_field(cfg, "quality_field", "", "质量字段无效");
    std::string quality = core::to_lower_ascii(core::trim(rq.quality));
    // Without a quality_field, the quality is not sent. The drop is logged only when capabilities
    // list more than one quality level; a "quality" entry in the mapping still sends it.
    if (!quality.empty() && !quality_field.empty()) {
      set_field(fields, quality_field, quality);
    } else if (!quality.empty()) {
      auto levels =
          call.profile.capabilities.is_object() ? call.profile.capabilities.value("quality_levels", json()) : json();
      if (levels.is_array() && levels.size() > 1)
        core::console_error("思考程度被丢弃（未配置 quality_field）model=" + call.profile.provider_model_id +
                            " quality=" + quality + " levels=" + levels.dump());
    }
    if (core::to_lower_ascii(core::trim(rq.transparent_method)) == "api") {
      std::string tf = checked_field(cfg, "transparent_field", "background", "透明背景字段无效");
      set_field(fields, tf, option_text(cfg, "transparent_value", "transparent"));
    }
    json body = json::object();
    for (const auto& [k, v] : fields) body[k] = v;
    std::string image_field = checked_field(cfg, "image_json_field", "", "JSON 图片字段无效");
    if (!image_field.empty()) {
      json images = json::array();
      for (const auto& p : rq.image_paths) {
        std::string bytes;
        images.push_back(data_url_for(p, bytes));
        sources.push_back(std::move(bytes));
      }
      // An empty image list is sent only when image_json_empty_array is set; otherwise the field
      // is left out.
      if (!images.empty() || option_flag(cfg, "image_json_empty_array")) body[image_field] = std::move(images);
    }
    http.json(body);
  } else {
    // The multipart branch adds no extra fields and reads the mask, which the JSON branch does not
    // send.
    std::string image_field = checked_field(cfg, "image_field", "image", "图片字段无效");
    std::string mask_field = checked_field(cfg, "mask_field", "mask", "蒙版字段无效");
    net::MultipartForm form;
    for (const auto& [k, v] : fields) form.field(k, as_text(v));
    for (const auto& p : rq.image_paths) {
      sources.push_back(read_source_file(p));
      form.file(image_field, p.substr(p.find_last_of('/') + 1), mime_type_for(p), sources.back());
    }
    if (rq.mask_path) {
      std::string mask = read_source_file(*rq.mask_path);
      form.file(mask_field, "mask.png", mime_type_for(*rq.mask_path), mask);
    }
    http.multipart(std::move(form));
  }
  return http;
}

ImageList structured_results(const Call& call, const json& answer, std::int64_t count) {
  const json& cfg = call.config;
  std::string path = option_text(cfg, "result_path", "data");
  if (!safe_result_path(path)) config_error("结果路径无效");
  std::string format = core::to_lower_ascii(option_text(cfg, "result_format", "base64"));
  if (format != "base64" && format != "url") config_error("图片结果格式无效");
  // result_max can only lower the limit: count 4 with result_max 2 keeps at most 2 images.
  std::int64_t limit = count;
  if (auto it = cfg.find("result_max"); it != cfg.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1) config_error("结果数量上限无效");
    limit = std::min(limit, it->get<std::int64_t>());
  }
  const json* found = at_path(answer, path);
  if (!found || found->is_null()) bad_response("中转返回缺少图片结果");
  // A single value at the path is wrapped as a one-entry list.
  json entries = found->is_array() ? *found : json::array({*found});
  ImageList images;
  static constexpr const char* entry_keys[] = {"b64_json",     "b64", "base64",   "image",
                                               "image_base64", "url", "image_url"};
  // An object entry takes the first key in entry_keys holding a non-empty string; a non-object
  // entry is used as the value itself.
  for (const auto& entry : entries) {
    if (static_cast<std::int64_t>(images.size()) >= limit) break;
    json value = entry;
    if (entry.is_object()) {
      value = nullptr;
      for (const char* k : entry_keys) {
        auto it = entry.find(k);
        if (it != entry.end() && it->is_string() && !it->get<std::string>().empty()) {
          value = *it;
          break;
        }
      }
      if (value.is_null()) bad_response(format == "url" ? "中转返回的图片地址格式无效" : "中转返回的图片结果格式无效");
    }
    if (format == "base64") {
      images.push_back(decode_base64(value));
    } else {
      if (!value.is_string()) bad_response("中转返回的图片地址格式无效");
      images.push_back(call.download_image(value.get<std::string>()));
    }
  }
  if (images.empty()) bad_response("中转没有返回图片数据");
  return images;
}

ImageList structured_once(const Call& call, std::int64_t count) {
  auto start = Clock::now();
  // Defaults to "/generate" unless request_path is configured.
  std::string path = checked_path(call.config, "request_path", "/generate");
  std::vector<std::string> sources;
  auto http = structured_submit(call, path, count, sources);
  auto sent = Clock::now();
  json answer = call.post_json_answer(http);
  double submit = since(sent);
  auto fetching = Clock::now();
  call.record_probe(answer);
  ImageList images = structured_results(call, answer, count);
  call.log_timing({{"adapter", "structured_http"},
                   {"endpoint", path},
                   {"images", std::to_string(call.request.image_paths.size())},
                   {"src_bytes", std::to_string(total_size(sources))},
                   {"submit", secs(submit)},
                   {"fetch", secs(since(fetching))},
                   {"total", secs(since(start))},
                   {"results", std::to_string(images.size())}});
  return images;
}

}  // namespace

ImageList adapter_structured_http(const Call& call) {
  std::int64_t count = std::max<std::int64_t>(1, call.request.count);
  // With repeat_for_count, count single-image requests run one after another and their images are
  // concatenated; otherwise one request asks for all of them.
  if (option_flag(call.config, "repeat_for_count") && count > 1) {
    ImageList all;
    for (std::int64_t i = 0; i < count; ++i)
      for (auto& img : structured_once(call, 1)) all.push_back(std::move(img));
    return all;
  }
  return structured_once(call, count);
}

ImageList adapter_async_task(const Call& call) {
  const json& cfg = call.config;
  std::int64_t count = std::max<std::int64_t>(1, call.request.count);
  // The submit uses the structured request builder, so field mapping and format work as for
  // structured_http.
  std::string submit_path = checked_path(cfg, "submit_path", "/tasks");
  std::string status_path = checked_path(cfg, "status_path", "/tasks/{task_id}");
  if (status_path.find("{task_id}") == std::string::npos) config_error("任务查询地址必须包含任务 ID");
  std::string task_id_path = option_text(cfg, "task_id_path", "data.id");
  std::string status_value_path = option_text(cfg, "status_value_path", "data.status");
  if (!safe_result_path(task_id_path) || !safe_result_path(status_value_path)) config_error("任务状态配置无效");
  // max_polls must be an integer in 1..120 and defaults to 30.
  std::int64_t max_polls = 30;
  if (auto it = cfg.find("max_polls"); it != cfg.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 120)
      config_error("轮询次数无效");
    max_polls = it->get<std::int64_t>();
  }
  double interval = 2.0;
  if (auto it = cfg.find("poll_interval_seconds"); it != cfg.end() && !it->is_null()) {
    // Written as !(x >= 0) so that NaN is refused as well as negatives; the cap is 60 seconds.
    if (!it->is_number() || !(it->get<double>() >= 0) || it->get<double>() > 60) config_error("轮询间隔无效");
    interval = it->get<double>();
  }
  // Configured lists replace the defaults, and their entries are trimmed and lower-cased like the
  // polled status.
  auto value_list = [&](const char* key, std::vector<std::string> fallback) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->is_null()) return fallback;
    if (!it->is_array()) config_error("任务状态配置无效");
    std::vector<std::string> out;
    for (const auto& v : *it) {
      if (!v.is_string()) config_error("任务状态配置无效");
      out.push_back(core::to_lower_ascii(core::trim(v.get<std::string>())));
    }
    return out;
  };
  auto completed = value_list("completed_values", {"completed", "succeeded", "success", "done"});
  auto failed = value_list("failed_values", {"failed", "error", "cancelled", "canceled", "violation"});

  std::vector<std::string> sources;
  auto submit = structured_submit(call, submit_path, count, sources);
  json answer = call.post_json_answer(submit);
  const json* id = at_path(answer, task_id_path);
  std::string task_id;
  // A string id is trimmed and a numeric id is dumped, so 42 becomes "42"; anything else leaves it
  // empty and raises.
  if (id && id->is_string())
    task_id = std::string(core::trim(id->get<std::string>()));
  else if (id && id->is_number())
    task_id = id->dump();
  if (task_id.empty()) bad_response("中转返回的任务 ID 无效");
  // Every byte of the id is encoded, "/" and "." included, so an id can never
  // step out of the configured path.
  std::string encoded;
  // Only letters, digits, "_" and "-" pass; "a/b.c" becomes "a%2Fb%2Ec".
  for (unsigned char c : task_id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  std::string poll_url = call.url(core::replace_all(status_path, "{task_id}", encoded));
  for (std::int64_t poll = 1; poll <= max_polls; ++poll) {
    // A GET request, sent through post_json_answer to read JSON.
    json status_answer = call.post_json_answer(call.request_for("GET", poll_url));
    const json* status = at_path(status_answer, status_value_path);
    // A missing or non-string status reads as "", which matches neither list unless configured,
    // and polling continues.
    std::string value =
        status && status->is_string() ? core::to_lower_ascii(core::trim(status->get<std::string>())) : std::string();
    if (std::find(completed.begin(), completed.end(), value) != completed.end())
      return structured_results(call, status_answer, count);
    if (std::find(failed.begin(), failed.end(), value) != failed.end())
      throw ProviderGatewayError("ASYNC_TASK_FAILED", "中转异步任务失败", std::nullopt,
                                 sanitize_detail(error_detail(status_answer), call.profile.api_key));
    // No sleep after the last poll: with the defaults there are at most 29 waits of 2 s, 58 s plus
    // request time.
    if (poll < max_polls) call.sleep(interval);
  }
  throw ProviderGatewayError("PROVIDER_TIMEOUT", "中转异步任务等待超时");
}

}  // namespace lumidrel::generation_engine
