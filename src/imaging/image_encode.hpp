#pragma once
// Encoders on libvips: PNG for images made on a request path (to bytes or
// straight into a file) and every output format with the metadata blocks
// carried over from the source.
#include <filesystem>
#include <optional>
#include <string>
#include <vips/vips8>

namespace lumidrel::imaging {

// Metadata blocks carried into an encoded file.
enum class KeepMetadata { none, icc_profile };

enum class PngFilter { none, paeth, adaptive };

// The defaults suit images made on a request path and sent on at once: zlib
// level 4 with the Paeth filter is within a few per cent of level 6 with
// adaptive filtering in size, at about half the time.
struct PngOptions {
  int compression = 4;
  PngFilter filter = PngFilter::paeth;
  KeepMetadata keep = KeepMetadata::none;
};
// Encodes as PNG. Decoding errors that surface while the pixels are computed
// are raised as ImageDecodeError.
std::string encode_png(const vips::VImage& image, const PngOptions& options = {});
// The same straight into a file, so a large image's encoded bytes are never
// held whole in memory. The encoder writes to a temporary name beside the
// file that is renamed into place: a reader sees the whole file or none.
// ImageDecodeError as above, std::system_error when the file cannot be
// written; either way nothing is left behind.
void write_png_file(const vips::VImage& image, const std::filesystem::path& path, const PngOptions& options = {});

// ---- encoders with metadata carry-over --------------------------------------------

enum class ImageFormat { jpeg, png, webp, tiff, bmp };

struct EncodeOptions {
  ImageFormat format = ImageFormat::png;
  int quality = 75;                // JPEG and WEBP
  bool progressive = false;        // JPEG
  bool optimize_coding = false;    // JPEG: entropy tables made for this image
  bool chroma_subsampling = true;  // JPEG: false keeps colour at full resolution (4:4:4)
  int png_compression = 6;
  PngFilter png_filter = PngFilter::adaptive;
};

// The metadata blocks written into an encoded file; nothing else the image
// carries is written. The resolution (dpi) always follows the image.
struct CarriedMetadata {
  // Written as given, orientation tag included or not: a block without one
  // gives a file without one.
  std::optional<std::string> exif{};
  // Dropped when its colour space does not match the encoded pixels.
  std::optional<std::string> icc{};
};

// The EXIF block and ICC profile an image was read with.
CarriedMetadata metadata_of(const vips::VImage& image);

// Encodes 8-bit or 16-bit images (JPEG, WEBP and BMP take 8-bit only: convert
// first). Decoding errors of the source are raised as ImageDecodeError.
std::string encode_image(const vips::VImage& image, const EncodeOptions& options, const CarriedMetadata& metadata = {});

}  // namespace lumidrel::imaging
