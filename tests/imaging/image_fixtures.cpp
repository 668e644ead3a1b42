/*
 * Builds test images and encoded bytes for the imaging tests. Images come from libvips (solid
 * colours, a column ramp, an embedded built-in profile), and encode and decode pass them through
 * libvips' savers and loaders. PNGs libvips would not write, such as one whose header claims any
 * size or an animated PNG, are assembled byte by byte. Here put_chunk frames each chunk with a
 * big-endian length and a CRC-32, and zlib_stored wraps pixel rows in an uncompressed zlib stream
 * with its Adler-32 checksum.
 */
#include "imaging/image_fixtures.hpp"

#include <glib.h>

#include <cstdint>
#include <cstring>

namespace lumidrel::imaging::fixtures {

using vips::VImage;

namespace {

// Bitwise reflected CRC-32 with the polynomial PNG uses, starting from all ones and inverted at
// the end. The mask 0u - (crc & 1) is all ones only when the low bit is set, so the XOR is applied
// without a branch.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes v most significant byte first, the order PNG and zlib use for lengths and checksums.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The argument must start with the four-byte chunk type. The length written counts only the data
// after the type, while the CRC covers type and data.
void put_chunk(std::string& out, const std::string& type_and_data) {
  put_be32(out, static_cast<std::uint32_t>(type_and_data.size() - 4));
  out += type_and_data;
  put_be32(out, crc32(type_and_data));
}

}  // namespace

std::string zlib_stored(const std::string& data) {
  // 0x78 0x01 is the zlib header, and the third byte marks a final stored block. It is followed by
  // the length and its one's complement, both little-endian.
  std::string out("\x78\x01\x01", 3);
  const auto length = static_cast<std::uint16_t>(data.size());
  for (std::uint16_t v : {length, static_cast<std::uint16_t>(~length)}) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  out += data;
  // Adler-32 over the raw data, stored big-endian with b in the high half; empty data gives 1.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(out, (b << 16) | a);
  return out;
}

std::string png_chunk(const std::string& type_and_data) {
  std::string out;
  put_chunk(out, type_and_data);
  return out;
}

VImage solid(int width, int height, const std::vector<double>& pixel) { return solid_image(width, height, pixel); }

// The x coordinate band taken modulo 256, cast to 8 bits and marked as black-and-white.
VImage column_ramp(int width, int height) {
  return (VImage::xyz(width, height).extract_band(0) % 256)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
}

std::string encode(const VImage& image, const char* suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  // libvips allocates the buffer with glib; it is copied into the string and then released with
  // g_free.
  image.write_to_buffer(suffix, &buffer, &length);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

std::string jpeg_with_orientation(const VImage& image, int orientation) {
  // Set on a copy so the caller's image keeps its own orientation.
  VImage tagged = image.copy();
  tagged.set(VIPS_META_ORIENTATION, orientation);
  return encode(tagged, ".jpg[Q=95]");
}

std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr = "IHDR";
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(png, ihdr);
  // A stored (uncompressed) zlib stream of four zero bytes: enough for the
  // reader to get past the header.
  put_chunk(png, std::string("IDAT\x78\x01\x01\x04\x00\xfb\xff\x00\x00\x00\x00\x00\x04\x00\x01", 19));
  put_chunk(png, "IEND");
  return png;
}

std::string png_frames(int width, int height, const std::vector<std::array<unsigned char, 3>>& colours) {
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  auto pixels = [&](const std::array<unsigned char, 3>& rgb) {
    std::string rows;
    for (int y = 0; y < height; ++y) {
      rows.push_back('\0');  // no filter
      for (int x = 0; x < width; ++x) rows.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    }
    return zlib_stored(rows);
  };
  auto frame_control = [&](std::uint32_t sequence) {
    std::string fctl = "fcTL";
    for (std::uint32_t v : {sequence, w, h, 0u, 0u}) put_be32(fctl, v);  // at (0, 0)
    fctl += std::string("\x00\x01\x00\x0a\x00\x00", 6);                  // 1/10 s, no disposal, no blending
    return fctl;
  };

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr = "IHDR";
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(png, ihdr);
  put_chunk(png, std::string("tEXtSoftware\0fixture", 20));
  // A single colour writes a plain PNG with no acTL or fcTL.
  const bool animated = colours.size() > 1;
  if (animated) {
    std::string actl = "acTL";
    put_be32(actl, static_cast<std::uint32_t>(colours.size()));
    put_be32(actl, 0);  // loop for ever
    put_chunk(png, actl);
    put_chunk(png, frame_control(0));
  }
  // colours.at(0) throws std::out_of_range on an empty vector, so at least one colour is required.
  put_chunk(png, "IDAT" + pixels(colours.at(0)));
  for (std::size_t i = 1; i < colours.size(); ++i) {
    // APNG numbers fcTL and fdAT chunks in one shared sequence. The first fcTL is 0, then frame i
    // takes 2i-1 for its fcTL and 2i for its fdAT, so three colours give 0, 1, 2, 3, 4.
    const auto sequence = static_cast<std::uint32_t>(2 * i - 1);
    put_chunk(png, frame_control(sequence));
    std::string fdat = "fdAT";
    put_be32(fdat, sequence + 1);
    put_chunk(png, fdat + pixels(colours[i]));
  }
  put_chunk(png, "IEND");
  return png;
}

VImage with_profile(const VImage& image, const char* name) {
  VipsBlob* profile = nullptr;
  // A failed load or a null blob is reported as a vips::VError.
  if (vips_profile_load(name, &profile, nullptr) != 0 || profile == nullptr) throw vips::VError();
  std::size_t length = 0;
  const void* data = vips_blob_get(profile, &length);
  // The profile bytes are copied into glib memory so the loaded blob's reference can be dropped.
  // The copy is then owned by the image field and released by the callback below.
  void* copy = g_malloc(length);
  std::memcpy(copy, data, length);
  vips_area_unref(reinterpret_cast<VipsArea*>(profile));
  VImage out = image.copy();
  out.set(
      VIPS_META_ICC_NAME,
      [](void* p, void*) {
        g_free(p);
        return 0;
      },
      copy, length);
  return out;
}

VImage decode(const std::string& bytes) {
  return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

std::vector<double> pixel(const VImage& image, int x, int y) { return image.getpoint(x, y); }

}  // namespace lumidrel::imaging::fixtures
