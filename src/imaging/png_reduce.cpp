#include "imaging/png_reduce.hpp"

#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "imaging/image_io.hpp"

namespace lumidrel::imaging {

namespace {

// Column totals are 32-bit: up to this many rows of 8-bit values fit.
constexpr int MAX_BOX_FACTOR = 1 << 24;
// Ancillary chunks libspng keeps while reading (profiles, text): generators
// write a few kilobytes of them; more is refused rather than held.
constexpr std::size_t MAX_KEPT_CHUNK_BYTES = 64u << 20;

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

[[noreturn]] void refuse(int error) { throw ImageDecodeError(std::string("PNG: ") + spng_strerror(error)); }

void check(int error) {
  if (error != 0) refuse(error);
}

// c·a/255 + 255·(1 − a/255), rounded: the colour over opaque white.
inline unsigned char over_white(unsigned colour, unsigned alpha) {
  const unsigned t = colour * alpha + 255u * (255u - alpha) + 127u;
  return static_cast<unsigned char>(t / 255u);
}

// Averages factor × factor blocks of the decoded rows: whole rows are summed
// into per-column totals (wide additions the compiler vectorises), and each
// band of `factor` rows is then summed across and emitted.
class BoxReducer {
 public:
  BoxReducer(ReducedPng& out, int source_width, int bands)
      : out_(out),
        source_width_(source_width),
        bands_(bands),
        columns_(static_cast<std::size_t>(source_width) * bands, 0) {}

  void add_row(const unsigned char* row) {
    std::uint32_t* sums = columns_.data();
    const std::size_t n = columns_.size();
    for (std::size_t i = 0; i < n; ++i) sums[i] += row[i];
    if (++rows_ == out_.factor) emit();
  }

  void finish() {
    if (rows_ > 0) emit();
  }

 private:
  void emit() {
    const int factor = out_.factor;
    unsigned char* dst = out_.pixels.data() + static_cast<std::size_t>(emitted_) * out_.width * bands_;
    for (std::int64_t ox = 0; ox < out_.width; ++ox) {
      const std::int64_t x0 = ox * factor;
      const std::int64_t x1 = std::min<std::int64_t>(source_width_, x0 + factor);
      const auto count = static_cast<std::uint64_t>(x1 - x0) * static_cast<std::uint64_t>(rows_);
      for (int b = 0; b < bands_; ++b) {
        std::uint64_t total = 0;
        for (std::int64_t x = x0; x < x1; ++x) total += columns_[static_cast<std::size_t>(x) * bands_ + b];
        *dst++ = static_cast<unsigned char>((total + count / 2) / count);
      }
    }
    std::fill(columns_.begin(), columns_.end(), 0u);
    rows_ = 0;
    ++emitted_;
  }

  ReducedPng& out_;
  int source_width_;
  int bands_;
  std::vector<std::uint32_t> columns_;
  int rows_ = 0;
  int emitted_ = 0;
};

// Decodes the rows one at a time into the reducer; `Channels` of them per
// pixel, the last one alpha when there are 2 or 4.
template <int Channels>
void decode_rows(spng_ctx* ctx, const spng_ihdr& ihdr, ReducedPng& out) {
  constexpr int bands = Channels <= 2 ? 1 : 3;
  const std::size_t width = ihdr.width;
  std::vector<unsigned char> row(width * Channels);
  std::vector<unsigned char> flattened(Channels % 2 == 0 ? width * bands : 0);
  BoxReducer reducer(out, static_cast<int>(width), bands);
  for (;;) {
    const int status = spng_decode_row(ctx, row.data(), row.size());
    if (status != 0 && status != SPNG_EOI) refuse(status);
    if constexpr (Channels % 2 == 0) {
      // Grey or RGB followed by alpha.
      constexpr int colours = Channels - 1;
      for (std::size_t x = 0; x < width; ++x) {
        const unsigned alpha = row[x * Channels + colours];
        for (int k = 0; k < colours; ++k)
          flattened[x * colours + static_cast<std::size_t>(k)] = over_white(row[x * Channels + k], alpha);
      }
      reducer.add_row(flattened.data());
    } else {
      reducer.add_row(row.data());
    }
    if (status == SPNG_EOI) break;
  }
  reducer.finish();
}

// Reads a PNG whose source `ctx` was given.
std::optional<ReducedPng> decode_reduced(spng_ctx* ctx, const BoxFactorRule& box_factor, std::int64_t max_pixels) {
  check(spng_set_chunk_limits(ctx, MAX_KEPT_CHUNK_BYTES, MAX_KEPT_CHUNK_BYTES));
  // A damaged ancillary chunk is damage too, not something to drop quietly.
  check(spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR));
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx, &ihdr));
  // The size limit is the first thing read from the header, before any
  // memory for pixels is taken.
  if (static_cast<std::int64_t>(ihdr.width) * ihdr.height > max_pixels)
    throw ImageTooLargeError(ihdr.width, ihdr.height);
  if (ihdr.bit_depth != 8 || ihdr.interlace_method != SPNG_INTERLACE_NONE) return std::nullopt;
  int channels = 0;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      channels = 1;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      channels = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      channels = 3;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      channels = 4;
      break;
    default:
      return std::nullopt;  // palette
  }
  // A transparent colour key or EXIF orientation change what the pixels look
  // like: the general decoder handles those. (A colour profile does not:
  // previews keep the pixels as they are, as libvips' thumbnailer does for
  // RGB and grey.) Both are read from the chunks ahead of the pixel data.
  spng_trns trns{};
  int status = spng_get_trns(ctx, &trns);
  if (status == 0) return std::nullopt;
  if (status != SPNG_ECHUNKAVAIL) refuse(status);
  spng_exif exif{};
  status = spng_get_exif(ctx, &exif);
  if (status == 0) return std::nullopt;
  if (status != SPNG_ECHUNKAVAIL) refuse(status);

  ReducedPng out;
  out.source_width = static_cast<int>(ihdr.width);
  out.source_height = static_cast<int>(ihdr.height);
  out.factor = std::clamp(box_factor(out.source_width, out.source_height), 1, MAX_BOX_FACTOR);
  out.width = static_cast<int>((ihdr.width + out.factor - 1) / out.factor);
  out.height = static_cast<int>((ihdr.height + out.factor - 1) / out.factor);
  out.bands = channels <= 2 ? 1 : 3;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.bands);
  check(spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE));
  switch (channels) {
    case 1:
      decode_rows<1>(ctx, ihdr, out);
      break;
    case 2:
      decode_rows<2>(ctx, ihdr, out);
      break;
    case 3:
      decode_rows<3>(ctx, ihdr, out);
      break;
    default:
      decode_rows<4>(ctx, ihdr, out);
      break;
  }
  // The chunks after the pixel data, through IEND: a damaged or truncated
  // end is refused like damage anywhere else.
  check(spng_decode_chunks(ctx));
  return out;
}

Context new_context() {
  Context ctx(spng_ctx_new(0));
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

}  // namespace

std::optional<ReducedPng> decode_png_reduced(std::string_view bytes, const BoxFactorRule& box_factor,
                                             std::int64_t max_pixels) {
  Context ctx = new_context();
  check(spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()));
  return decode_reduced(ctx.get(), box_factor, max_pixels);
}

std::optional<ReducedPng> decode_png_reduced_file(const std::filesystem::path& path, const BoxFactorRule& box_factor,
                                                  std::int64_t max_pixels) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw ImageDecodeError("无法读取图片文件");
  Context ctx = new_context();
  check(spng_set_png_file(ctx.get(), file.get()));
  return decode_reduced(ctx.get(), box_factor, max_pixels);
}

}  // namespace lumidrel::imaging
