/*
 * Holds the refusal helpers that the workspace routes throw, and wires the local and relayed route
 * sets to one result store built on the uploads folder, so both work on the same files. The sweep
 * is meant for start-up: it deletes regular files named like the workspace's temporaries and
 * counts them. Errors while listing or removing are passed over, never raised.
 */
#include "api/img2img_routes.hpp"

#include <memory>

#include "api/img2img_shared.hpp"
#include "core/text.hpp"
#include "imaging/result_store.hpp"

namespace lumidrel::api {

namespace fs = std::filesystem;

namespace img2img {

AppError refusal(ErrorKind kind, const std::string& message, const std::string& code) {
  return AppError(kind, message, code, {{"success", false}});
}
AppError refusal(const std::string& message, const std::string& code) {
  return refusal(ErrorKind::InvalidValue, message, code);
}

// A blank or whitespace-only what() gives the fallback; "  " answers the fallback text.
std::string message_or(const std::exception& e, const char* fallback) {
  const std::string_view text = core::trim(e.what());
  return text.empty() ? std::string(fallback) : std::string(text);
}

json request_object(RequestContext& ctx, const char* code) {
  auto body = ctx.json_lenient();
  // A body that fails to parse, or parses to an array or string, is refused with the caller's
  // code.
  if (!body || !body->is_object()) throw refusal(REQUEST_INVALID, code);
  return std::move(*body);
}

}  // namespace img2img

void register_img2img_routes(ApiApp& app, Img2ImgDeps deps) {
  auto results = std::make_shared<imaging::Img2ImgResultStore>(deps.upload_dir);
  img2img::add_local_routes(app, results, std::move(deps.db));
  img2img::add_relay_routes(app, results, deps.image_generation);
}

std::size_t sweep_img2img_leftovers(const fs::path& upload_dir) {
  // Every temporary of the workspace starts ".img2img-" and ends ".tmp":
  // fetched files, incoming uploads and the hidden sibling of a result.
  constexpr std::string_view prefix = ".img2img-";
  constexpr std::string_view suffix = ".tmp";
  std::size_t removed = 0;
  std::error_code ec;
  // A listing error ends the loop quietly: a missing folder answers 0.
  for (fs::directory_iterator it(upload_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must be longer than prefix plus suffix (13), so ".img2img-.tmp" itself is skipped.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::error_code type_ec;
    // A directory with such a name stays.
    if (!it->is_regular_file(type_ec)) continue;
    std::error_code ignored;
    if (fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

}  // namespace lumidrel::api
