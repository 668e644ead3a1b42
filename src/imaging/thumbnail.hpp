#pragma once
// Previews of stored images through libvips' thumbnailer, which decodes a
// JPEG or WEBP at a fraction of its size (libjpeg-turbo's scaled decoding)
// and streams a PNG through once.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vips/vips8>

#include "imaging/image_io.hpp"

namespace lumidrel::imaging {

// A preview that fits within max_edge × max_edge, keeps the proportions, is
// never enlarged and stands upright. It is made with shrink-on-load, so a
// JPEG or WEBP is decoded at a fraction of its size and a PNG streams
// through once, never held whole. The same allow-list and header pixel limit
// as open_image apply before anything is decoded. Like open_image, the
// result reads `bytes` lazily: encode it before they go.
vips::VImage thumbnail_image(std::string_view bytes, int max_edge, std::int64_t max_pixels = DEFAULT_MAX_PIXELS);
vips::VImage thumbnail_image_file(const std::filesystem::path& path, int max_edge,
                                  std::int64_t max_pixels = DEFAULT_MAX_PIXELS);

}  // namespace lumidrel::imaging
