#pragma once
// Our own decoder for the PNGs that generators write (8-bit grey, grey with
// alpha, RGB or RGBA, not interlaced), reducing the image by a whole factor
// as its rows come out: the preview of a large result needs only a few
// hundred pixels across, and libpng with zlib spend most of their time on
// work this path does several times faster (libdeflate inflates the pixel
// data in one call; rows are unfiltered into a box average and dropped).
//
// It is strict where the general decoder may be lenient: every chunk's CRC
// is checked, the pixel data must inflate to exactly the size the header
// declares, and anything malformed is refused. PNGs of another kind (other
// bit depths, palettes, interlacing, a transparent colour key, EXIF
// orientation) are left to the general decoder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace lumidrel::imaging {

// Bytes of a PNG, read from an offset: a buffer in memory or a file.
class PngInput {
 public:
  virtual ~PngInput() = default;
  // Fills out with n bytes from offset; false when the data ends first.
  virtual bool read(std::uint64_t offset, unsigned char* out, std::size_t n) = 0;
  // The number of bytes there are.
  virtual std::uint64_t size() const = 0;
};

class PngMemoryInput : public PngInput {
 public:
  explicit PngMemoryInput(std::string_view bytes) : bytes_(bytes) {}
  bool read(std::uint64_t offset, unsigned char* out, std::size_t n) override;
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// Reads a file in pieces, so only the compressed pixel data is ever held.
class PngFileInput : public PngInput {
 public:
  // Throws ImageDecodeError when the file cannot be opened.
  explicit PngFileInput(const std::filesystem::path& path);
  bool read(std::uint64_t offset, unsigned char* out, std::size_t n) override;
  std::uint64_t size() const override { return size_; }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// The largest pixel data (inflated, filter bytes included) this decoder holds
// in memory: a 36-megapixel RGBA result. Larger images go to the general
// decoder, which streams them.
inline constexpr std::uint64_t PNG_REDUCE_MAX_INFLATED = 36ull * 1'000'000 * 4 + 64 * 1024;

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
// left to the general decoder (see above), or too large to hold inflated.
// Throws ImageTooLargeError before any pixel data is read when width ×
// height exceeds max_pixels, and ImageDecodeError for data that is not a
// PNG, or is damaged or truncated.
std::optional<ReducedPng> decode_png_reduced(PngInput& input, const BoxFactorRule& box_factor, std::int64_t max_pixels);

}  // namespace lumidrel::imaging
