#pragma once
// Partial repaint ("局部重绘"). The generator decides where to repaint from
// its single input image's alpha, so the mask drawn over the main image is
// first baked into that alpha. The repainted result is then laid back over
// the untouched main image with a soft linear seam and a local colour
// correction along it, so nothing outside the mask changes and the seam does
// not show. A small JSON sidecar beside each raw result remembers its main
// image and mask, so any result can be composited again with other settings
// (also after a restart), and a change score tells when the generator left
// the masked area practically unchanged.
//
// Mask convention: an RGBA image whose alpha 255 keeps the main image and
// alpha 0 marks the area to repaint; the repaint area is the single-band
// image 255 − alpha (255 = repaint).
//
// Every image is opened through the image layer, so its pixel cap is checked
// from the header before anything is decoded. Apart from the preview cache
// below nothing keeps state: every call works on files and fresh images, on
// the calling thread (the change score and a preview's first reading decode
// the main image on a second one meanwhile, and wait for it).
//
// Implemented in three units: mask_planes.cpp (the repaint area's growing,
// ramps and feather weights), mask_compositing.cpp (seam correction and
// blending, baking, compositing to a file, the change score) and
// mask_recomposite.cpp (recompositing and its source cache); sidecars are
// mask_sidecar's.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vips/vips8>

#include "imaging/mask_sidecar.hpp"
#include "storage/file_store.hpp"

namespace lumidrel::imaging {

// Upper clamp of the feather and expansion values taken from the page.
inline constexpr int RH_AI_MASK_FEATHER_MAX = 60;
// Change scores below this mean the generator left the masked area
// practically unchanged.
inline constexpr double RH_AI_MASK_NO_CHANGE_THRESHOLD = 6.0;
// Growing and ramps run on a copy whose long edge is at most this.
inline constexpr int MASK_WORKING_SIZE = 600;
// Most filter passes of one grow or ramp, counted on that copy.
inline constexpr int MASK_MORPHOLOGY_STEP_CAP = 128;
// Long edge at which the change score is measured.
inline constexpr int CHANGE_SCORE_MAX_SIDE = 720;
// Smallest long-edge limit of a reduced recomposite.
inline constexpr int RECOMPOSITE_MIN_LIMIT = 64;

// Where the seam is softened: inside the hole, outside it, or half each way.
enum class FeatherDirection { in, out, both };
// "in", "out" or "both" after trimming and lower-casing; anything else is in.
FeatherDirection feather_direction_from_text(std::string_view text);

// The feather used when none is given: 0.4 % of the short edge, within 2 … 24.
int automatic_feather(int width, int height);

// The main image with the mask's alpha (Lanczos-resized to the main image's
// size, the repaint area grown by `expand` pixels) as its alpha, saved as a
// new "rh_ai_masked_" PNG in the uploads folder; returns its path. Decoding
// and file errors propagate (the caller then uploads the main image as it is).
std::filesystem::path rh_ai_image_bake_mask(const storage::FileStore& uploads, const std::filesystem::path& main,
                                            const std::filesystem::path& mask, int expand);

// Composites the result over the main image along the mask and saves it as a
// PNG at `output` (whose extension must be .png); returns `output`. Feather
// absent means automatic. Errors propagate; only the seam's colour correction
// swallows its own failures (with a log line).
std::filesystem::path rh_ai_image_composite_mask(const std::filesystem::path& result, const std::filesystem::path& main,
                                                 const std::filesystem::path& mask, const std::filesystem::path& output,
                                                 std::optional<int> feather, FeatherDirection direction, int expand);

// The compositing core shared by final composites and previews: result and
// mask are Lanczos-resized to the base's size, the result is blended in by the
// feather weight after the seam's colour correction, and the output (8-bit
// RGBA, held in memory) has exactly the base's alpha.
//
// The probe, when given, runs inside the seam's colour correction before it
// measures anything, and whatever it throws counts as a failure of the
// correction: a seam for tests to show such a failure is logged and the
// result goes in uncorrected.
using SeamCorrectionProbe = std::function<void()>;
vips::VImage rh_ai_composite_images(const vips::VImage& base, const vips::VImage& result, const vips::VImage& mask,
                                    std::optional<int> feather, FeatherDirection direction, int expand,
                                    const SeamCorrectionProbe& probe = {});

// Mean luma of |main − result| where the mask asks for a repaint, measured at
// a long edge of at most max_side, rounded to two decimals (0 … 255). Absent
// when nothing is to be repainted, and absent with a log line when any file
// cannot be read; never an error.
std::optional<double> rh_ai_image_mask_change_score(const std::filesystem::path& result,
                                                    const std::filesystem::path& main,
                                                    const std::filesystem::path& mask,
                                                    int max_side = CHANGE_SCORE_MAX_SIDE);

// ---- recompositing ---------------------------------------------------------------

// Preview-sized copies of the sources of recent recomposites. While a slider
// moves the page asks for a preview at every step with the same sources, and
// decoding a large main image and a PNG result costs many times the
// compositing at preview size: one cache, made at start-up and handed to the
// routes, answers the repeated calls from memory. Entries are keyed by the
// files' identities (path, size, modification time, inode), so a file that
// was replaced is read afresh; only preview-sized reductions (up to 2560 ×
// 1600 pixels) are kept, the most recent `capacity` of them. Safe to share
// between threads.
class RecompositeSourceCache {
 public:
  explicit RecompositeSourceCache(std::size_t capacity = 4);
  ~RecompositeSourceCache();
  RecompositeSourceCache(const RecompositeSourceCache&) = delete;
  RecompositeSourceCache& operator=(const RecompositeSourceCache&) = delete;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Composites a raw result again from the sources its sidecar names, with the
// given feather, direction and expansion (pixel values, not scaled with the
// image). With a max side, the long edge is brought down to max(64, max side)
// first. Absent when the raw result or one of its sources is missing;
// decoding errors propagate. The cache, when given, keeps reduced sources.
std::optional<vips::VImage> rh_ai_image_recomposite(const storage::FileStore& uploads, std::string_view result_name,
                                                    std::optional<int> feather, FeatherDirection direction,
                                                    std::optional<int> max_side, int expand,
                                                    RecompositeSourceCache* cache = nullptr);

// ---- steps, public so that each can be checked on its own ----------------------

// Single-band 8-bit images in and out, of the input's size.
// The repaint area grown by `distance` pixels, as a hard 0/255 image.
vips::VImage grow_redraw(const vips::VImage& area, int distance);
// 0 on the boundary of the region (values above 127), rising linearly to 255
// at `radius` pixels inside it.
vips::VImage distance_ramp(const vips::VImage& region, int radius);
// The result's weight per pixel for a hard repaint area.
vips::VImage feather_weight(const vips::VImage& area, int radius, FeatherDirection direction);

}  // namespace lumidrel::imaging
