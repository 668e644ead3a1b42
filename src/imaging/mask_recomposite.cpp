// Compositing a raw result again from the sources its sidecar names, at full
// size or at a reduced long edge, with the cache of reduced sources that
// keeps a moving slider's previews from decoding the same files again.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "imaging/image_io.hpp"
#include "imaging/mask_composite_core.hpp"
#include "imaging/mask_compositing.hpp"

namespace lumidrel::imaging {

namespace fs = std::filesystem;
using vips::VImage;

struct RecompositeSourceCache::State {
  // What makes a file the same file as before.
  struct Identity {
    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Key {
    Identity main;
    Identity result;
    Identity mask;
    int limit = 0;
    bool operator==(const Key&) const = default;
  };
  // The three sources at the reduced size, held in memory.
  struct Sources {
    VImage main;    // RGBA
    VImage result;  // RGB or RGBA
    VImage alpha;   // the mask's alpha
  };

  std::mutex mutex;
  std::size_t capacity = 0;
  std::list<std::pair<Key, std::shared_ptr<const Sources>>> entries;  // most recent first
};

RecompositeSourceCache::RecompositeSourceCache(std::size_t capacity) : state_(std::make_unique<State>()) {
  state_->capacity = std::max<std::size_t>(1, capacity);
}
RecompositeSourceCache::~RecompositeSourceCache() = default;

namespace mask_detail {
namespace {

// Reduced sources are kept for previews up to this size (a 2560 × 1600 one).
constexpr std::int64_t PREVIEW_CACHE_MAX_PIXELS = 2560 * 1600;

using CacheState = RecompositeSourceCache::State;

std::optional<CacheState::Identity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return CacheState::Identity{path, st.st_dev, st.st_ino, st.st_size,
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The three sources brought to the limit: main image and result with Lanczos
// (the result straight from its own size, as for the change score), the

// The image at width × height with Lanczos, as 8-bit RGBA. An image without
// alpha is resized as RGB and made opaque after: resampling premultiplied
// alpha would only cost time.
VImage rgba_resized(const VImage& image, int width, int height) {
  const VImage colour = to_srgb8(image);
  if (colour.bands() == 4) return lanczos_to(colour, width, height);
  return lanczos_to(colour, width, height).bandjoin_const({255});
}

// mask's alpha nearest-neighbour from the main image's size.
CacheState::Sources reduce_sources(const VImage& main, const VImage& result, const VImage& mask, int limit) {
  const int width = main.width();
  const int height = main.height();
  int w = 0;
  int h = 0;
  std::tie(w, h) = size_for_long_edge(width, height, limit);
  // As for the change score: the main image on a thread of its own.
  auto main_pixels =
      std::async(std::launch::async, [&main, w, h] { return decode_into_memory(rgba_resized(main, w, h)); });
  CacheState::Sources reduced;
  try {
    reduced.result = decode_into_memory(lanczos_to(to_srgb8(result), w, h));
    reduced.alpha = decode_into_memory(reduced_alpha(alpha_of_mask(mask), width, height, w, h));
  } catch (...) {
    main_pixels.wait();
    throw;
  }
  reduced.main = main_pixels.get();
  return reduced;
}

std::shared_ptr<const CacheState::Sources> cached_sources(RecompositeSourceCache* cache, const fs::path& main_path,
                                                          const fs::path& result_path, const fs::path& mask_path,
                                                          const VImage& main, int limit) {
  auto load = [&] {
    return std::make_shared<const CacheState::Sources>(
        reduce_sources(main, open_source(result_path), open_source(mask_path), limit));
  };
  // Previews are small; larger reductions are not worth holding on to.
  const auto [w, h] = size_for_long_edge(main.width(), main.height(), limit);
  if (cache == nullptr || static_cast<std::int64_t>(w) * h > PREVIEW_CACHE_MAX_PIXELS) return load();
  auto main_id = file_identity(main_path);
  auto result_id = file_identity(result_path);
  auto mask_id = file_identity(mask_path);
  if (!main_id || !result_id || !mask_id) return load();
  const CacheState::Key key{std::move(*main_id), std::move(*result_id), std::move(*mask_id), limit};
  CacheState& state = cache->state();
  {
    std::lock_guard lock(state.mutex);
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
      if (it->first == key) {
        state.entries.splice(state.entries.begin(), state.entries, it);
        return it->second;
      }
    }
  }
  // Decoded outside the lock: a preview of another result is not held up.
  auto sources = load();
  std::lock_guard lock(state.mutex);
  state.entries.emplace_front(key, sources);
  while (state.entries.size() > state.capacity) state.entries.pop_back();
  return sources;
}

}  // namespace
}  // namespace mask_detail

std::optional<VImage> rh_ai_image_recomposite(const storage::FileStore& uploads, std::string_view result_name,
                                              std::optional<int> feather, FeatherDirection direction,
                                              std::optional<int> max_side, int expand, RecompositeSourceCache* cache) {
  using namespace mask_detail;
  const std::optional<fs::path> result_path = stored_regular_file(uploads, bare_file_name(result_name));
  if (!result_path) return std::nullopt;
  const std::optional<MaskSources> sources = rh_ai_image_mask_sources(uploads, bare_file_name(result_name));
  if (!sources) return std::nullopt;

  const VImage main = open_source(sources->main);
  if (max_side) {
    const int limit = std::max(RECOMPOSITE_MIN_LIMIT, *max_side);
    if (std::max(main.width(), main.height()) > limit) {
      const auto reduced = cached_sources(cache, sources->main, *result_path, sources->mask, main, limit);
      return composite_core(reduced->main, reduced->result, reduced->alpha, feather, direction, expand);
    }
  }
  return composite_core(main, open_source(*result_path), alpha_of_mask(open_source(sources->mask)), feather, direction,
                        expand);
}

}  // namespace lumidrel::imaging
