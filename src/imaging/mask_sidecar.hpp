#pragma once
// Mask sidecars: a small JSON file beside each raw repaint result that names
// the main image and mask it was composited from, so it can be composited
// again with other settings, also after a restart.
#include <filesystem>
#include <optional>
#include <string_view>

#include "storage/file_store.hpp"

namespace lumidrel::imaging {

// The sidecar of a raw result: its bare name with the extension replaced by
// .json, in the uploads folder.
std::filesystem::path rh_ai_image_mask_sidecar_path(const storage::FileStore& uploads, std::string_view result_name);
// Records the bare names of the main image and the mask beside the raw result.
// Nothing is written unless all three are given; a write failure is logged
// and gives no path.
std::optional<std::filesystem::path> rh_ai_image_write_mask_sidecar(const storage::FileStore& uploads,
                                                                    std::string_view result_name,
                                                                    const std::filesystem::path& main,
                                                                    const std::filesystem::path& mask);

struct MaskSources {
  std::filesystem::path main;
  std::filesystem::path mask;
};
// The two files a raw result was composited from, when its sidecar is
// readable, names two bare file names and both exist in the uploads folder.
std::optional<MaskSources> rh_ai_image_mask_sources(const storage::FileStore& uploads, std::string_view result_name);

// For the mask units: the last part of a name, after any "/" or "\", and the
// regular file of such a bare name in the uploads folder, resolved safely.
std::string_view bare_file_name(std::string_view name);
std::optional<std::filesystem::path> stored_regular_file(const storage::FileStore& uploads, std::string_view name);

}  // namespace lumidrel::imaging
