// The preview's PNG reader (libspng feeding our box average) reads results from an outside server. Two
// kinds of input, chosen by the first byte:
//  - even: the rest is a PNG file as it comes, with every chunk's CRC mended
//    first (a mutated byte would otherwise be refused at the first check):
//    whatever the chunks say, it must end in a reduced image, a refusal
//    (ImageDecodeError) or "not for this decoder", reading only inside the
//    data;
//  - odd: the rest describes an image (size, layout, box factor) and its
//    filtered rows, which are compressed into a well-formed PNG here: the
//    decoder must accept it, and its output must equal a plain per-byte
//    unfiltering averaged the same way, whatever the filter bytes (an unknown
//    one must be refused).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/finding.hpp"
#include "imaging/image_io.hpp"
#include "imaging/png_reduce.hpp"

namespace im = lumidrel::imaging;
using lumidrel::fuzzing::finding;

namespace {

constexpr std::int64_t FUZZ_MAX_PIXELS = 512 * 512;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Rewrites each chunk's CRC to match its type and data, as far as the
// declared lengths stay inside the bytes.
void mend_crcs(std::string& png) {
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = be32(reinterpret_cast<const unsigned char*>(png.data() + pos));
    if (length > png.size() - pos - 12) break;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data()) + pos + 4, length + 4));
    std::string field;
    put_be32(field, crc);
    png.replace(pos + 8 + length, 4, field);
    pos += 12 + length;
  }
}

void decode_as_given(std::string_view rest) {
  std::string png(rest);
  mend_crcs(png);
  try {
    const auto reduced = im::decode_png_reduced(
        png, [](int w, int h) { return (w + h) % 5 + 1; }, FUZZ_MAX_PIXELS);
    if (reduced &&
        reduced->pixels.size() != static_cast<std::size_t>(reduced->width) * reduced->height * reduced->bands)
      finding("reduced image of the wrong size");
  } catch (const im::ImageDecodeError&) {
  }
}

// Unfilters by the book, a byte at a time.
bool unfilter_reference(std::vector<unsigned char>& raw, int width, int height, int bpp) {
  const std::size_t n = static_cast<std::size_t>(width) * bpp;
  std::vector<unsigned char> prev(n, 0);
  for (int y = 0; y < height; ++y) {
    unsigned char* row = raw.data() + static_cast<std::size_t>(y) * (n + 1);
    unsigned char* cur = row + 1;
    for (std::size_t i = 0; i < n; ++i) {
      const int a = i >= static_cast<std::size_t>(bpp) ? cur[i - bpp] : 0;
      const int b = prev[i];
      const int c = i >= static_cast<std::size_t>(bpp) ? prev[i - bpp] : 0;
      int predicted = 0;
      switch (row[0]) {
        case 0:
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return false;
      }
      cur[i] = static_cast<unsigned char>(cur[i] + predicted);
    }
    std::copy(cur, cur + n, prev.begin());
  }
  return true;
}

void decode_made_here(std::string_view rest) {
  if (rest.size() < 4) return;
  const int width = static_cast<unsigned char>(rest[0]) % 40 + 1;
  const int height = static_cast<unsigned char>(rest[1]) % 40 + 1;
  static constexpr unsigned char COLOURS[] = {0, 4, 2, 6};
  const int layout = static_cast<unsigned char>(rest[2]) % 4;
  const int bpp = layout + 1;
  const int factor = static_cast<unsigned char>(rest[3]) % 6 + 1;
  rest.remove_prefix(4);
  if (rest.empty()) return;

  // Filtered rows: the input's bytes, repeated to fill the image.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * bpp + 1;
  std::vector<unsigned char> raw(row_bytes * height);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(rest[i % rest.size()]);
  // Mostly valid filter types, so the pixels get checked.
  for (int y = 0; y < height; ++y) {
    unsigned char& filter = raw[static_cast<std::size_t>(y) * row_bytes];
    if (filter < 0xF0) filter %= 5;
  }

  uLongf zlib_size = compressBound(static_cast<uLong>(raw.size()));
  std::string zlib(zlib_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(zlib.data()), &zlib_size, raw.data(), static_cast<uLong>(raw.size()), 1) !=
      Z_OK)
    std::abort();
  zlib.resize(zlib_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(width));
  put_be32(ihdr, static_cast<std::uint32_t>(height));
  ihdr += static_cast<char>(8);
  ihdr += static_cast<char>(COLOURS[layout]);
  ihdr += std::string(3, '\0');
  put_chunk(png, "IHDR", ihdr);
  // Split the pixel data over several IDATs, as encoders do.
  for (std::size_t at = 0; at < zlib.size(); at += 97) put_chunk(png, "IDAT", std::string_view(zlib).substr(at, 97));
  put_chunk(png, "IEND", "");

  const bool valid = unfilter_reference(raw, width, height, bpp);
  std::optional<im::ReducedPng> reduced;
  try {
    reduced = im::decode_png_reduced(
        png, [factor](int, int) { return factor; }, FUZZ_MAX_PIXELS);
  } catch (const im::ImageDecodeError& e) {
    if (valid) finding(std::string("a well-formed PNG was refused: ") + e.what());
    return;
  }
  if (!valid) finding("an unknown filter type was accepted");
  if (!reduced) finding("an 8-bit PNG was left to the general decoder");

  // The same box average of the reference pixels, transparency over white.
  const int bands = bpp <= 2 ? 1 : 3;
  const bool alpha = bpp % 2 == 0;
  const int out_w = (width + factor - 1) / factor;
  const int out_h = (height + factor - 1) / factor;
  if (reduced->width != out_w || reduced->height != out_h || reduced->bands != bands)
    finding("reduced image of the wrong shape");
  for (int oy = 0; oy < out_h; ++oy) {
    for (int ox = 0; ox < out_w; ++ox) {
      for (int b = 0; b < bands; ++b) {
        std::uint64_t total = 0, count = 0;
        for (int y = oy * factor; y < std::min(height, (oy + 1) * factor); ++y) {
          for (int x = ox * factor; x < std::min(width, (ox + 1) * factor); ++x) {
            const unsigned char* px =
                raw.data() + static_cast<std::size_t>(y) * row_bytes + 1 + static_cast<std::size_t>(x) * bpp;
            unsigned v = px[b];
            if (alpha) {
              const unsigned a = px[bpp - 1];
              v = (v * a + 255u * (255u - a) + 127u) / 255u;
            }
            total += v;
            ++count;
          }
        }
        const auto expected = static_cast<unsigned char>((total + count / 2) / count);
        const std::size_t at = (static_cast<std::size_t>(oy) * out_w + ox) * bands + b;
        if (reduced->pixels[at] != expected) finding("reduced pixel differs from the reference");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    decode_as_given(rest);
  } else {
    decode_made_here(rest);
  }
  return 0;
}
