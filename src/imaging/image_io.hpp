#pragma once
// The program's image layer on libvips: strict decoding with a pixel limit,
// upright orientation, colour normalisation, exact resampling and encoders.
// Every image feature goes through here, so decoder safety rules live in one
// place. Images are demand-driven: pixels are decoded only while a result is
// being encoded, which keeps large images cheap in memory.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vips/vips8>

#include "foundation/errors.hpp"

namespace lumidrel::imaging {

// Starts libvips for the whole process; further calls do nothing. The functions
// that make new images (open_image, solid_image) call it themselves, so the
// library and its format modules are loaded on first use: a server that has not
// touched an image yet stays small. Throws when libvips cannot start.
void init_imaging();

// Width × height above which an image is refused unread when the caller names
// no limit of its own: the decompression-bomb guard of common decoders, high
// enough for 8K results (8192 × 8192).
inline constexpr std::int64_t DEFAULT_MAX_PIXELS = 178'956'970;

// Bytes that are no image we read, or damaged, truncated or unreadable image
// data. The message is the decoder's own text.
class ImageDecodeError : public virtual foundation::AppError {
 public:
  explicit ImageDecodeError(std::string message) : AppError(400, std::move(message)) {}
};

// The header declares more pixels than allowed; nothing was decoded.
class ImageTooLargeError : public ImageDecodeError {
 public:
  ImageTooLargeError(std::int64_t width, std::int64_t height);
};

struct OpenOptions {
  std::int64_t max_pixels = DEFAULT_MAX_PIXELS;
  // Turn the pixels upright as a viewer shows them (EXIF orientation).
  bool autorotate = false;
  // The caller reads the pixels once, top to bottom: decode as a stream
  // instead of holding the whole image (ignored when turning is needed).
  bool sequential = false;
};

// Opens JPEG, PNG, WEBP, TIFF, GIF (first frame) or BMP bytes. Only the header
// is read here, so the pixel limit is checked before any decoding; later
// reads fail on truncated or corrupt data instead of inventing pixels.
// The image reads `bytes` lazily: keep them alive until its results are encoded.
vips::VImage open_image(std::string_view bytes, const OpenOptions& options = {});

// 8-bit sRGB with an alpha band when the source has one (grey, palette,
// 16-bit and CMYK sources included).
vips::VImage to_srgb8(const vips::VImage& image);
// 8-bit RGBA; an opaque alpha band is added where there is none.
vips::VImage to_rgba(const vips::VImage& image);
// 8-bit RGB composited over opaque white: transparent areas become white.
vips::VImage flatten_on_white(const vips::VImage& image);

// Resizes to exactly width × height with the three-lobe Lanczos filter,
// widened when reducing so every source pixel counts. The source streams
// through; the result is computed into memory. Alpha is resampled
// premultiplied; other than 8-bit images are brought to 8-bit sRGB first.
vips::VImage resize_lanczos3(const vips::VImage& image, int width, int height);
// Resizes to exactly width × height taking, for every target pixel, the
// source pixel under its centre: hard edges stay hard.
vips::VImage resize_nearest(const vips::VImage& image, int width, int height);

// The image at (left, top) on a width × height canvas of one pixel value
// (one number per band).
vips::VImage place_on_canvas(const vips::VImage& image, int left, int top, int width, int height,
                             const std::vector<double>& background);
// A width × height sRGB image of one 8-bit pixel value (3 or 4 numbers).
vips::VImage solid_image(int width, int height, const std::vector<double>& pixel);
// The rectangle at (left, top), width × height.
vips::VImage crop_image(const vips::VImage& image, int left, int top, int width, int height);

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

}  // namespace lumidrel::imaging
