#pragma once
// Internal to masked repaint: the compositing core and the opening and sizing
// of its sources (mask_compositing.cpp), shared by final composites and
// reduced recomposites. Callers outside imaging include mask_compositing.hpp.
#include <filesystem>
#include <optional>
#include <utility>
#include <vips/vips8>

#include "imaging/mask_compositing.hpp"

namespace lumidrel::imaging::mask_detail {

// Opens a source image for one reading, top to bottom (its pixel cap checked
// from the header).
vips::VImage open_source(const std::filesystem::path& path);
vips::VImage alpha_of_mask(const vips::VImage& mask);

// The size with the long edge brought to `limit`.
std::pair<int, int> size_for_long_edge(int width, int height, int limit);
// Lanczos-3 to width × height; the image itself when it has that size.
vips::VImage lanczos_to(const vips::VImage& image, int width, int height);
// The mask's alpha Lanczos-resized to the main image's size, then taken
// nearest-neighbour at width × height (without the image in between).
vips::VImage reduced_alpha(const vips::VImage& alpha, int main_w, int main_h, int width, int height);

// The core on an 8-bit base, a result of any size and the mask's alpha of any
// size: what rh_ai_composite_images does with the mask's alpha.
vips::VImage composite_core(const vips::VImage& base, const vips::VImage& result, const vips::VImage& alpha,
                            std::optional<int> feather, FeatherDirection direction, int expand,
                            const SeamCorrectionProbe& probe = {});

}  // namespace lumidrel::imaging::mask_detail
