#pragma once
// Our own reader of baseline JPEGs at an eighth of their size, for previews.
// An 8×8 block's DC coefficient is its average, so the DC coefficients alone
// are the image at 1/8 scale: what libjpeg's 1/8 scaled decoding gives. That
// decoding still spends most of its time taking every other coefficient out
// of the Huffman-coded data, one symbol at a time; this reader skips them
// several at a time, one table look-up taking their codes and value bits
// together, and never stores, dequantises or transforms them.
//
// It reads the common case: 8-bit sequential Huffman-coded JPEGs, grey or
// YCbCr, all components in one scan (an embedded colour profile changes
// nothing: libvips' thumbnailer too leaves RGB and grey pixels as they are).
// Other JPEGs (progressive, arithmetic coded, 12-bit, RGB, CMYK or YCCK
// colour) are left to the general decoder. It is strict where libjpeg is
// lenient: an invalid Huffman code, data that ends before the last block or
// restart markers out of place are refused instead of being patched over.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace lumidrel::imaging {

struct JpegEighth {
  int source_width = 0;
  int source_height = 0;
  // source / 8 each way, rounded down (at least 1).
  int width = 0;
  int height = 0;
  int bands = 0;  // 1 (grey) or 3 (RGB)
  // The EXIF orientation (1 to 8) the pixels are to be shown with.
  int orientation = 1;
  std::vector<unsigned char> pixels;  // interleaved, width × bands per row
};

// Whether the caller wants an image of this size at an eighth of it.
using JpegSizeCheck = std::function<bool(int width, int height)>;

// nullopt for JPEGs left to the general decoder (see above) and for sizes
// `wanted` turns down, decided from the headers alone. Throws
// ImageTooLargeError before any coded data is read when width × height
// exceeds max_pixels, and ImageDecodeError for data that is not a JPEG, or is
// damaged or truncated.
//
// With threads ≥ 2 and two processors, large coded data without restart
// markers is read by two threads: the second starts halfway through the data
// and its reading is taken over where it meets the first's. The pixels are
// the same either way.
std::optional<JpegEighth> decode_jpeg_eighth(std::string_view bytes, std::int64_t max_pixels,
                                             const JpegSizeCheck& wanted, int threads = 2);

// Bytes of room the in-place reading needs after the JPEG's own.
inline constexpr std::size_t JPEG_EIGHTH_ROOM = 1024;

// The same for `size` bytes at `buffer`, which it overwrites: the coded data
// is compacted where it lies instead of copied. The buffer must have
// JPEG_EIGHTH_ROOM bytes more.
std::optional<JpegEighth> decode_jpeg_eighth_in_place(unsigned char* buffer, std::size_t size, std::int64_t max_pixels,
                                                      const JpegSizeCheck& wanted, int threads = 2);

}  // namespace lumidrel::imaging
