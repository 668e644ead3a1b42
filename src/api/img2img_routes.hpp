#pragma once
// The image workspace routes under "/api/img2img/". Every route needs a
// signed-in user; the three that take images are also held to the "upload"
// request limit.
//
//   GET    local-results/<path:filename>[?thumb=1]  a stored result, or its preview
//   DELETE local-results/<path:filename>            removes it and its previews
//   POST   prepare-main          places the main image (and mask) on a generation canvas
//   POST   crop-result?box=l,t,r,b                  crops a result back to the main image's area
//   POST   materialize-result    keeps a result the page uploads (multipart part "file")
//   GET    history               the account's newest generations
//   POST   history               records one generation's values
//   DELETE history               removes all of the account's
//   DELETE history/<request_id>  removes one
//
// The local result store and the history never call the administration
// server: they work offline.
#include <cstddef>
#include <filesystem>

#include "imaging/generation_result.hpp"
#include "storage/database.hpp"

namespace lumidrel::api {

class ApiApp;

// The most a request of these routes brings. A prepared main image and its
// mask arrive as base64 text in one JSON body; a result to crop arrives as
// raw bytes, held in memory while it is cropped; an uploaded result streams
// to disk, so its limit is the result limit itself plus room for the form.
inline constexpr std::size_t IMG2IMG_PREPARE_MAIN_MAX_BODY_BYTES = 96u << 20;
inline constexpr std::size_t IMG2IMG_CROP_RESULT_MAX_BODY_BYTES = 256u << 20;
inline constexpr std::size_t IMG2IMG_MATERIALIZE_MAX_BODY_BYTES =
    static_cast<std::size_t>(imaging::IMG2IMG_MAX_RESULT_BYTES) + (1u << 20);

struct Img2ImgDeps {
  std::filesystem::path upload_dir;
  storage::Database db;
};

void register_img2img_routes(ApiApp& app, Img2ImgDeps deps);

}  // namespace lumidrel::api
