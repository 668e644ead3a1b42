#include "imaging/png_reduce.hpp"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "imaging/image_io.hpp"

namespace lumidrel::imaging {

bool PngMemoryInput::read(std::uint64_t offset, unsigned char* out, std::size_t n) {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  if (n != 0) std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

PngFileInput::PngFileInput(const std::filesystem::path& path) : in_(path, std::ios::binary | std::ios::ate) {
  if (!in_) throw ImageDecodeError("无法读取图片文件");
  const auto end = in_.tellg();
  if (end < 0) throw ImageDecodeError("无法读取图片文件");
  size_ = static_cast<std::uint64_t>(end);
}

bool PngFileInput::read(std::uint64_t offset, unsigned char* out, std::size_t n) {
  in_.clear();
  if (!in_.seekg(static_cast<std::streamoff>(offset))) return false;
  in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  return in_.gcount() == static_cast<std::streamsize>(n);
}

namespace {

constexpr std::array<unsigned char, 8> PNG_MAGIC = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint32_t PNG_MAX_CHUNK_LENGTH = 0x7FFF'FFFF;
constexpr std::uint32_t PNG_MAX_DIMENSION = 0x7FFF'FFFF;

// Bytes past the end of a row that the unfiltering may read (never write).
constexpr std::size_t ROW_PADDING = 16;

// Deflate's best ratio (a 258-byte match in one bit), rounded up.
constexpr std::uint64_t MAX_DEFLATE_RATIO = 1040;
// Column totals are 32-bit: up to this many rows of 8-bit values fit.
constexpr int MAX_BOX_FACTOR = 1 << 24;

enum : unsigned char { COLOUR_GREY = 0, COLOUR_RGB = 2, COLOUR_PALETTE = 3, COLOUR_GREY_ALPHA = 4, COLOUR_RGBA = 6 };

[[noreturn]] void refuse(const std::string& why) { throw ImageDecodeError("PNG: " + why); }

std::uint32_t be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  bool alpha = false;
  std::uint64_t row_bytes = 0;  // without the filter byte
  std::uint64_t inflated = 0;   // every row with its filter byte
};

// Reads IHDR's 13 bytes: nullopt for valid PNGs of a kind left to the
// general decoder.
std::optional<PngHeader> parse_header(const unsigned char* d, std::int64_t max_pixels) {
  PngHeader h;
  h.width = be32(d);
  h.height = be32(d + 4);
  const unsigned depth = d[8];
  const unsigned colour = d[9];
  if (h.width == 0 || h.height == 0 || h.width > PNG_MAX_DIMENSION || h.height > PNG_MAX_DIMENSION)
    refuse("bad image size");
  if (d[10] != 0 || d[11] != 0 || d[12] > 1) refuse("bad compression, filter or interlace method");
  const bool depth_valid = colour == COLOUR_GREY ? (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)
                           : colour == COLOUR_PALETTE ? (depth == 1 || depth == 2 || depth == 4 || depth == 8)
                           : (colour == COLOUR_RGB || colour == COLOUR_GREY_ALPHA || colour == COLOUR_RGBA)
                               ? (depth == 8 || depth == 16)
                               : false;
  if (!depth_valid) refuse("bad colour type or bit depth");
  const auto pixels = static_cast<std::int64_t>(h.width) * h.height;
  if (pixels > max_pixels) throw ImageTooLargeError(h.width, h.height);
  if (depth != 8 || colour == COLOUR_PALETTE || d[12] != 0) return std::nullopt;
  h.channels = colour == COLOUR_GREY ? 1 : colour == COLOUR_GREY_ALPHA ? 2 : colour == COLOUR_RGB ? 3 : 4;
  h.alpha = colour == COLOUR_GREY_ALPHA || colour == COLOUR_RGBA;
  h.row_bytes = static_cast<std::uint64_t>(h.width) * h.channels;
  // Compared by division: under a caller's own huge pixel limit the product
  // could overflow.
  if (h.row_bytes + 1 > PNG_REDUCE_MAX_INFLATED / h.height) return std::nullopt;
  h.inflated = (h.row_bytes + 1) * h.height;
  return h;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// ---- unfiltering ----------------------------------------------------------------
// Each filter is written per pixel width so the previous pixel stays in
// registers: the left neighbour is the serial dependency of Sub, Average and
// Paeth, and going through memory for it costs a store-to-load round trip
// per byte.

template <int BPP>
void unfilter_sub(unsigned char* cur, std::size_t n) {
  std::array<unsigned char, BPP> a{};
  for (std::size_t i = 0; i < n; i += BPP) {
    for (int k = 0; k < BPP; ++k) {
      a[k] = static_cast<unsigned char>(cur[i + k] + a[k]);
      cur[i + k] = a[k];
    }
  }
}

void unfilter_up(unsigned char* cur, const unsigned char* prev, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<unsigned char>(cur[i] + prev[i]);
}

template <int BPP>
void unfilter_average(unsigned char* cur, const unsigned char* prev, std::size_t n) {
  std::array<unsigned, BPP> a{};
  for (std::size_t i = 0; i < n; i += BPP) {
    for (int k = 0; k < BPP; ++k) {
      a[k] = static_cast<unsigned char>(cur[i + k] + ((a[k] + prev[i + k]) >> 1));
      cur[i + k] = static_cast<unsigned char>(a[k]);
    }
  }
}

template <int BPP>
void unfilter_paeth(unsigned char* cur, const unsigned char* prev, std::size_t n) {
  std::array<int, BPP> a{};
  std::array<int, BPP> c{};
  for (std::size_t i = 0; i < n; i += BPP) {
    for (int k = 0; k < BPP; ++k) {
      const int b = prev[i + k];
      // With p = a + b − c: |p − a| = |b − c|, |p − b| = |a − c|, |p − c| = |a + b − 2c|.
      const int pa = std::abs(b - c[k]);
      const int pb = std::abs(a[k] - c[k]);
      const int pc = std::abs(a[k] + b - 2 * c[k]);
      const int predicted = (pa <= pb && pa <= pc) ? a[k] : (pb <= pc ? b : c[k]);
      a[k] = static_cast<unsigned char>(cur[i + k] + predicted);
      cur[i + k] = static_cast<unsigned char>(a[k]);
      c[k] = b;
    }
  }
}

#if defined(__SSE2__)
// Three- and four-byte pixels: one pixel at a time in 16-bit lanes, every
// channel at once. Loads and stores move 4 bytes; for 3-byte pixels the
// fourth lane reads the next byte (the rows are padded) and is never stored.
template <int BPP>
__m128i load_pixel(const unsigned char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

template <int BPP>
void store_pixel(unsigned char* p, __m128i v) {
  const auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
  if constexpr (BPP == 4) {
    std::memcpy(p, &bytes, 4);
  } else {
    const auto low = static_cast<std::uint16_t>(bytes);
    std::memcpy(p, &low, 2);
    p[2] = static_cast<unsigned char>(bytes >> 16);
  }
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
inline __m128i select16(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <int BPP>
void unfilter_sub_wide(unsigned char* cur, std::size_t n) {
  const __m128i low_byte = _mm_set1_epi16(0xFF);
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += BPP) {
    a = _mm_and_si128(_mm_add_epi16(load_pixel<BPP>(cur + i), a), low_byte);
    store_pixel<BPP>(cur + i, a);
  }
}

template <int BPP>
void unfilter_average_wide(unsigned char* cur, const unsigned char* prev, std::size_t n) {
  const __m128i low_byte = _mm_set1_epi16(0xFF);
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += BPP) {
    const __m128i b = load_pixel<BPP>(prev + i);
    a = _mm_and_si128(_mm_add_epi16(load_pixel<BPP>(cur + i), _mm_srli_epi16(_mm_add_epi16(a, b), 1)), low_byte);
    store_pixel<BPP>(cur + i, a);
  }
}

template <int BPP>
void unfilter_paeth_wide(unsigned char* cur, const unsigned char* prev, std::size_t n) {
  const __m128i low_byte = _mm_set1_epi16(0xFF);
  __m128i a = _mm_setzero_si128();
  __m128i c = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += BPP) {
    const __m128i b = load_pixel<BPP>(prev + i);
    // With p = a + b − c: |p − a| = |b − c|, |p − b| = |a − c|,
    // |p − c| = |(a − c) + (b − c)|. Only the a − c side waits on the
    // previous pixel.
    const __m128i b_c = _mm_sub_epi16(b, c);
    const __m128i pa = abs16(b_c);
    const __m128i a_c = _mm_sub_epi16(a, c);
    const __m128i pb = abs16(a_c);
    const __m128i pc = abs16(_mm_add_epi16(a_c, b_c));
    // a when pa ≤ pb and pa ≤ pc, else b when pb ≤ pc, else c.
    const __m128i b_or_c = select16(_mm_cmplt_epi16(pc, pb), c, b);
    const __m128i predicted = select16(_mm_cmplt_epi16(_mm_min_epi16(pb, pc), pa), b_or_c, a);
    a = _mm_and_si128(_mm_add_epi16(load_pixel<BPP>(cur + i), predicted), low_byte);
    store_pixel<BPP>(cur + i, a);
    c = b;
  }
}
#endif

template <int BPP>
void unfilter_row(unsigned filter, unsigned char* cur, const unsigned char* prev, std::size_t n) {
#if defined(__SSE2__)
  constexpr bool wide = BPP >= 3;
#else
  constexpr bool wide = false;
#endif
  switch (filter) {
    case 0:
      break;
    case 1:
      if constexpr (wide) {
        unfilter_sub_wide<BPP>(cur, n);
      } else {
        unfilter_sub<BPP>(cur, n);
      }
      break;
    case 2:
      unfilter_up(cur, prev, n);
      break;
    case 3:
      if constexpr (wide) {
        unfilter_average_wide<BPP>(cur, prev, n);
      } else {
        unfilter_average<BPP>(cur, prev, n);
      }
      break;
    case 4:
      if constexpr (wide) {
        unfilter_paeth_wide<BPP>(cur, prev, n);
      } else {
        unfilter_paeth<BPP>(cur, prev, n);
      }
      break;
    default:
      refuse("bad filter type");
  }
}

// c·a/255 + 255·(1 − a/255), rounded: the colour over opaque white.
inline unsigned char over_white(unsigned colour, unsigned alpha) {
  const unsigned t = colour * alpha + 255u * (255u - alpha) + 127u;
  return static_cast<unsigned char>(t / 255u);
}

// Averages factor × factor blocks of the unfiltered rows: whole rows are
// summed into per-column totals (wide additions the compiler vectorises),
// and each band of `factor` rows is then summed across and emitted.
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

template <int BPP>
void unfilter_and_reduce(unsigned char* data, const PngHeader& h, ReducedPng& out) {
  const std::size_t n = h.row_bytes;
  const std::vector<unsigned char> zero_row(n + ROW_PADDING, 0);
  const int bands = BPP == 1 || BPP == 2 ? 1 : 3;
  BoxReducer reducer(out, static_cast<int>(h.width), bands);
  std::vector<unsigned char> flattened(BPP % 2 == 0 ? static_cast<std::size_t>(h.width) * bands : 0);
  const unsigned char* prev = zero_row.data();
  for (std::uint32_t y = 0; y < h.height; ++y) {
    unsigned char* row = data + static_cast<std::size_t>(y) * (n + 1);
    unsigned char* cur = row + 1;
    unfilter_row<BPP>(row[0], cur, prev, n);
    if constexpr (BPP % 2 == 0) {
      // Grey or RGB followed by alpha.
      constexpr int colours = BPP - 1;
      for (std::size_t x = 0; x < h.width; ++x) {
        const unsigned alpha = cur[x * BPP + colours];
        for (int k = 0; k < colours; ++k)
          flattened[x * colours + static_cast<std::size_t>(k)] = over_white(cur[x * BPP + k], alpha);
      }
      reducer.add_row(flattened.data());
    } else {
      reducer.add_row(cur);
    }
    prev = cur;
  }
  reducer.finish();
}

// Reads the chunk data of a chunk we skip, only to check its CRC.
std::uint32_t crc_of_skipped(PngInput& input, std::uint64_t offset, std::uint32_t length, std::uint32_t crc) {
  std::array<unsigned char, 16 * 1024> buffer{};
  while (length > 0) {
    const std::size_t n = std::min<std::size_t>(length, buffer.size());
    if (!input.read(offset, buffer.data(), n)) refuse("truncated chunk");
    crc = libdeflate_crc32(crc, buffer.data(), n);
    offset += n;
    length -= static_cast<std::uint32_t>(n);
  }
  return crc;
}

}  // namespace

std::optional<ReducedPng> decode_png_reduced(PngInput& input, const BoxFactorRule& box_factor,
                                             std::int64_t max_pixels) {
  std::array<unsigned char, 8> head{};
  if (!input.read(0, head.data(), head.size()) || head != PNG_MAGIC) refuse("not a PNG file");

  std::optional<PngHeader> header;
  // The IDAT data, concatenated: allocated once the header is read, no larger
  // than the input, and filled without being cleared first.
  std::unique_ptr<unsigned char[]> compressed;
  std::size_t compressed_size = 0;
  std::uint64_t compressed_limit = 0;
  bool header_seen = false;
  enum class Idat { before, inside, after } idat = Idat::before;
  std::uint64_t pos = PNG_MAGIC.size();
  for (;;) {
    if (!input.read(pos, head.data(), head.size())) refuse("truncated file");
    const std::uint32_t length = be32(head.data());
    const unsigned char* type = head.data() + 4;
    if (length > PNG_MAX_CHUNK_LENGTH) refuse("bad chunk length");
    if (!std::all_of(type, type + 4, is_letter)) refuse("bad chunk type");
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (!header_seen && name != "IHDR") refuse("IHDR is not the first chunk");
    const std::uint64_t data_at = pos + 8;
    std::uint32_t crc = libdeflate_crc32(0, type, 4);

    if (name == "IHDR") {
      if (header_seen || length != 13) refuse("bad IHDR");
      std::array<unsigned char, 13> ihdr{};
      if (!input.read(data_at, ihdr.data(), ihdr.size())) refuse("truncated file");
      crc = libdeflate_crc32(crc, ihdr.data(), ihdr.size());
      header_seen = true;
      // The CRC is checked below before the header is trusted; the size
      // limit is the first thing read from it.
      std::array<unsigned char, 4> stored{};
      if (!input.read(data_at + length, stored.data(), stored.size())) refuse("truncated file");
      if (be32(stored.data()) != crc) refuse("bad CRC in IHDR");
      header = parse_header(ihdr.data(), max_pixels);
      if (!header) return std::nullopt;
      // Deflate adds a few bytes per 64 KiB block at worst: anything larger
      // cannot inflate to the declared size.
      compressed_limit = std::min(header->inflated + header->inflated / 1024 + 1024, input.size());
      compressed.reset(new unsigned char[compressed_limit]);
      pos = data_at + length + 4;
      continue;
    }
    if (name == "IDAT") {
      if (idat == Idat::after) refuse("IDAT chunks are not consecutive");
      idat = Idat::inside;
      if (length > compressed_limit - compressed_size) refuse("too much image data");
      unsigned char* at = compressed.get() + compressed_size;
      if (!input.read(data_at, at, length)) refuse("truncated image data");
      crc = libdeflate_crc32(crc, at, length);
      compressed_size += length;
    } else {
      if (idat == Idat::inside) idat = Idat::after;
      // A transparent colour key or EXIF orientation change what the pixels
      // look like: the general decoder handles those. (A colour profile does
      // not: previews keep the pixels as they are, as libvips' thumbnailer
      // does for RGB and grey.)
      if (name == "tRNS" || name == "eXIf") return std::nullopt;
      const bool critical = (type[0] & 0x20) == 0;
      // PLTE in an RGB image is only a suggestion for palette displays.
      if (name == "PLTE" ? header->channels < 3 : critical && name != "IEND") refuse("unexpected critical chunk");
      crc = crc_of_skipped(input, data_at, length, crc);
    }
    std::array<unsigned char, 4> stored{};
    if (!input.read(data_at + length, stored.data(), stored.size())) refuse("truncated file");
    if (be32(stored.data()) != crc) refuse("bad CRC in " + std::string(name));
    pos = data_at + length + 4;
    if (name == "IEND") break;
  }
  if (idat == Idat::before) refuse("no image data");

  const PngHeader& h = *header;
  // Deflate packs at most 258 bytes into a symbol of a bit or two: data that
  // short cannot fill the image, and is refused before the image's memory is
  // taken (a few bytes declaring a huge canvas is a classic bomb).
  if (compressed_size * MAX_DEFLATE_RATIO + 1024 < h.inflated) refuse("too little image data");
  // Left uninitialised: the decompressor writes every byte or fails. The
  // padding lets the unfiltering read whole 4-byte pixels at the end.
  std::unique_ptr<unsigned char[]> data(new unsigned char[h.inflated + ROW_PADDING]);
  std::memset(data.get() + h.inflated, 0, ROW_PADDING);
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
  if (!inflater) throw std::bad_alloc();
  std::size_t used = 0;
  // With no place for the output size, anything but exactly h.inflated bytes
  // is an error.
  const libdeflate_result result = libdeflate_zlib_decompress_ex(inflater.get(), compressed.get(), compressed_size,
                                                                 data.get(), h.inflated, &used, nullptr);
  if (result != LIBDEFLATE_SUCCESS) refuse("image data does not inflate to the size of the image");
  if (used != compressed_size) refuse("data after the compressed image");
  compressed.reset();

  ReducedPng out;
  out.source_width = static_cast<int>(h.width);
  out.source_height = static_cast<int>(h.height);
  out.factor = std::clamp(box_factor(out.source_width, out.source_height), 1, MAX_BOX_FACTOR);
  out.width = static_cast<int>((h.width + out.factor - 1) / out.factor);
  out.height = static_cast<int>((h.height + out.factor - 1) / out.factor);
  out.bands = h.channels <= 2 ? 1 : 3;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.bands);
  switch (h.channels) {
    case 1:
      unfilter_and_reduce<1>(data.get(), h, out);
      break;
    case 2:
      unfilter_and_reduce<2>(data.get(), h, out);
      break;
    case 3:
      unfilter_and_reduce<3>(data.get(), h, out);
      break;
    default:
      unfilter_and_reduce<4>(data.get(), h, out);
      break;
  }
  return out;
}

}  // namespace lumidrel::imaging
