#include "imaging/image_fixtures.hpp"

#include <glib.h>

#include <cstdint>

namespace lumidrel::imaging::fixtures {

using vips::VImage;

namespace {

std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const std::string& type_and_data) {
  put_be32(out, static_cast<std::uint32_t>(type_and_data.size() - 4));
  out += type_and_data;
  put_be32(out, crc32(type_and_data));
}

}  // namespace

VImage solid(int width, int height, const std::vector<double>& pixel) { return solid_image(width, height, pixel); }

VImage column_ramp(int width, int height) {
  return (VImage::xyz(width, height).extract_band(0) % 256)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
}

std::string encode(const VImage& image, const char* suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  image.write_to_buffer(suffix, &buffer, &length);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

std::string jpeg_with_orientation(const VImage& image, int orientation) {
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

VImage decode(const std::string& bytes) {
  return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

std::vector<double> pixel(const VImage& image, int x, int y) { return image.getpoint(x, y); }

}  // namespace lumidrel::imaging::fixtures
