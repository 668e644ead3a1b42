#pragma once
// The preview reader for the PNGs that generators write (8-bit grey, grey
// with alpha, RGB or RGBA, not interlaced): libspng decodes the rows one at a
// time and each is folded into a box average by a whole factor as it comes
// out, so the preview of a large result never holds more than a row of its
// pixels, and skips libvips' pipeline set-up for the first reduction.
//
// It is strict where the general decoder may be lenient: every chunk's CRC
// is checked (libspng's default), the zlib checksum too, and the chunks after
// the pixel data are read through to IEND; anything malformed is refused.
// PNGs of another kind (other bit depths, palettes, interlacing, a
// transparent colour key, EXIF orientation) are left to the general decoder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace lumidrel::imaging {

struct ReducedPng {
  int source_width = 0;
  int source_height = 0;
  int factor = 1;  // each output pixel averages up to factor × factor source pixels
  // ceil(source / factor) each way: the last column and row average the
  // pixels that are left.
  int width = 0;
  int height = 0;
  // 1 (grey) or 3 (RGB); transparency is flattened onto white before
  // averaging, which gives what premultiplied averaging then flattening gives.
  int bands = 0;
  std::vector<unsigned char> pixels;  // interleaved, width × bands per row
};

// Chooses the box factor from the source's width and height.
using BoxFactorRule = std::function<int(int width, int height)>;

// Decodes a PNG into a box-reduced image. nullopt when the PNG is of a kind
// left to the general decoder (see above). Throws ImageTooLargeError before
// any pixel memory is taken or pixel data read when width × height exceeds
// max_pixels, and ImageDecodeError for data that is not a PNG, or is damaged
// or truncated.
std::optional<ReducedPng> decode_png_reduced(std::string_view bytes, const BoxFactorRule& box_factor,
                                             std::int64_t max_pixels);
// The same for a file, read as the rows are decoded. A file that cannot be
// opened is an ImageDecodeError.
std::optional<ReducedPng> decode_png_reduced_file(const std::filesystem::path& path, const BoxFactorRule& box_factor,
                                                  std::int64_t max_pixels);

}  // namespace lumidrel::imaging
