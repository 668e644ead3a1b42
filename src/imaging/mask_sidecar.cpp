/*
 * Writes and reads the small JSON sidecar that names the main image and mask of a raw result, with
 * every named file looked up by bare name in the uploads store. Writing stores the bare names and
 * a local time and writes the file atomically. Reading refuses a sidecar that is missing, too
 * large or not a JSON object, and gives sources only when both names resolve to existing regular
 * files.
 */
#include "imaging/mask_sidecar.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/numbers.hpp"

namespace lumidrel::imaging {

namespace fs = std::filesystem;

namespace {

// Sidecars we write are a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t MASK_SIDECAR_MAX_BYTES = 64 * 1024;

// A name that is its own bare file name and names a file, not a folder step.
bool is_bare_file_name(std::string_view name) {
  // A name with a folder part fails the equality, e.g. "a/b.png" gives "b.png"; "." and ".." are
  // bare but name folders.
  return !name.empty() && name != "." && name != ".." && bare_file_name(name) == name;
}

}  // namespace

// The last part of a name, after any "/" or "\".
std::string_view bare_file_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  // With no separator the whole name comes back; a trailing one gives an empty view, e.g. "dir/"
  // gives "".
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The regular file of that bare name in the uploads folder, resolved safely.
std::optional<fs::path> stored_regular_file(const storage::FileStore& uploads, std::string_view name) {
  if (!is_bare_file_name(name)) return std::nullopt;
  try {
    // A FileStoreError from resolve is caught below and gives nullopt, like a missing file.
    fs::path path = uploads.resolve(name);
    std::error_code ec;
    // The error_code overload turns a failed status check into "not a regular file" instead of
    // throwing.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
  } catch (const storage::FileStoreError&) {
    return std::nullopt;
  }
}

// ---- mask sidecars ----------------------------------------------------------------------

fs::path rh_ai_image_mask_sidecar_path(const storage::FileStore& uploads, std::string_view result_name) {
  // Only the bare name counts, so "x/r.png" and "r.png" share "r.json" in the root.
  return uploads.root() / fs::path(std::string(bare_file_name(result_name))).replace_extension(".json");
}

std::optional<fs::path> rh_ai_image_write_mask_sidecar(const storage::FileStore& uploads, std::string_view result_name,
                                                       const fs::path& main, const fs::path& mask) {
  if (result_name.empty() || main.empty() || mask.empty()) return std::nullopt;
  try {
    const fs::path target = rh_ai_image_mask_sidecar_path(uploads, result_name);
    nlohmann::ordered_json record;
    record["main"] = std::string(bare_file_name(main.string()));
    record["mask"] = std::string(bare_file_name(mask.string()));
    record["created_at"] = core::local_time_text();
    // The false turns off ASCII escaping, so non-ASCII names stay as UTF-8.
    core::write_file_atomic(target, record.dump(1, ' ', false));
    return target;
  } catch (const std::exception& e) {
    core::console_line(std::string("[RH-AI] 合成素材记录写入失败：") + e.what());
    return std::nullopt;
  }
}

std::optional<MaskSources> rh_ai_image_mask_sources(const storage::FileStore& uploads, std::string_view result_name) {
  const fs::path sidecar = rh_ai_image_mask_sidecar_path(uploads, result_name);
  std::error_code ec;
  const auto size = fs::file_size(sidecar, ec);
  // A missing sidecar sets ec; the size is checked before any read.
  if (ec || size > MASK_SIDECAR_MAX_BYTES) return std::nullopt;
  const std::optional<std::string> text = core::try_read_file(sidecar);
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  auto source = [&](const char* key) -> std::optional<fs::path> {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return stored_regular_file(uploads, it->get_ref<const std::string&>());
  };
  std::optional<fs::path> main = source("main");
  std::optional<fs::path> mask = source("mask");
  if (!main || !mask) return std::nullopt;
  return MaskSources{std::move(*main), std::move(*mask)};
}

}  // namespace lumidrel::imaging
