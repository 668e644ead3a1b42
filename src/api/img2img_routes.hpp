#pragma once
// The image workspace routes under "/api/img2img/". Every route needs a
// signed-in user; the three local image steps (prepare-main, crop-result,
// materialize-result) are also held to the workspace's own "img2img" request
// limit, apart from the pool of picture uploads.
//
// Relayed to the image-generation service for the signed-in account (never
// one the request names):
//   GET    config[?known_version=v]      the service configuration, or "unchanged"
//   POST   edge-grants                   a grant for the page to use the edge gateway
//   POST   uploads                       starts a chunked upload {total_size, filename}
//   PUT    uploads/<upload_id>/chunks/<index>   one chunk, raw bytes
//   POST   persist-reports               whether a result reached the disk (never fails)
//   POST   edge-reports                  the page's receipt of an edge task
//   POST   import-result                 fetches a finished result into the local store
//   POST   tasks                         a server-side job (multipart form)
//   GET    tasks/<job_id>                its status; a completed job's results are stored locally
//                                         (each once: missing ones in missing_result_indexes)
//   DELETE tasks/<job_id>
//   GET    tasks/<job_id>/files/<kind>/<index>[?thumb=1]  one of its files
//   POST   tasks/<job_id>/materialize-results            stores a completed job's results
// Service failures answer with the service's status and code.
//
// Local:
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

#include "admin_client/image_generation_client.hpp"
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
// One chunk of an upload is held in memory while it is passed on. The upload
// services hand out chunks of 4 MiB; four times that leaves room for a page
// that picks larger ones without letting one request claim much more.
inline constexpr std::size_t IMG2IMG_CHUNK_MAX_BODY_BYTES = 16u << 20;
// A server-side job arrives as one form held in memory (and copied once more
// into the request to the service): a prepared main image, its mask and the
// reference pictures, each of the sizes the page makes them.
inline constexpr std::size_t IMG2IMG_TASK_MAX_BODY_BYTES = 256u << 20;
// The most parallel downloads of one completed job's results.
inline constexpr std::size_t IMG2IMG_MATERIALIZE_WORKERS = 4;

struct Img2ImgDeps {
  std::filesystem::path upload_dir;
  storage::Database db;
  admin_client::ImageGenerationClient& image_generation;
};

void register_img2img_routes(ApiApp& app, Img2ImgDeps deps);

// Removes what interrupted downloads and stores left in the uploads folder
// (".img2img-fetch-*.tmp", ".img2img-incoming.*.tmp" and a result's hidden
// ".img2img-*.tmp" sibling). Only for start-up, before any request runs.
// Answers how many files went.
std::size_t sweep_img2img_leftovers(const std::filesystem::path& upload_dir);

}  // namespace lumidrel::api
