#pragma once
// The program's image layer on libvips, opening and decoding: strict
// decoding with a pixel limit, upright orientation, colour normalisation and
// plain canvas steps. Every image read goes through here, so decoder safety
// rules live in one place (resample.hpp, thumbnail.hpp and image_encode.hpp
// build on it). Images are demand-driven: pixels are decoded only while a result is
// being encoded, which keeps large images cheap in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <vips/vips8>

#include "core/errors.hpp"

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
class ImageDecodeError : public virtual core::AppError {
 public:
  explicit ImageDecodeError(std::string message) : AppError(core::ErrorKind::InvalidValue, std::move(message)) {}
};

// The header declares more pixels than allowed; nothing was decoded.
class ImageTooLargeError : public ImageDecodeError {
 public:
  ImageTooLargeError(std::int64_t width, std::int64_t height);
  std::int64_t width() const noexcept { return width_; }
  std::int64_t height() const noexcept { return height_; }

 private:
  std::int64_t width_;
  std::int64_t height_;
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
// The same for a file, read as the pixels are needed (large files are never
// held whole in memory). A file that cannot be read is an ImageDecodeError.
vips::VImage open_image_file(const std::filesystem::path& path, const OpenOptions& options = {});

// The file format the image was read from, named as common image libraries
// name it: "PNG", "JPEG", "WEBP", "TIFF", "GIF" or "BMP"; "" for an image
// that was not loaded from a file or bytes.
std::string source_format(const vips::VImage& image);

// For the imaging units that call libvips: raises its failure as an
// ImageDecodeError carrying the library's own first line, and clears the
// library's error buffer for the next one.
[[noreturn]] void rethrow_decode(const vips::VError& e);

// The eight bytes every PNG starts with.
inline constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

// Decodes every pixel once and throws ImageDecodeError when the data is
// truncated or corrupt. Cheap in memory for an image opened sequentially.
void verify_image(const vips::VImage& image);
// Decodes into memory, so later steps read the pixels without decoding again.
vips::VImage decode_into_memory(const vips::VImage& image);
// The same into a new buffer handed to the caller, who frees it with g_free:
// for work that writes into the pixels where they lie. `size` gets its bytes.
void* decode_into_buffer(const vips::VImage& image, std::size_t& size);
// The same into an uncompressed temporary file that goes with the image: the
// pixels are read back through the system's file cache instead of being
// held on the heap, for work that reads a large image many times over.
vips::VImage decode_into_temporary_file(const vips::VImage& image);
// Frames of an animated or multi-page image; 1 for a still image. An
// animated PNG counts as 1: libvips reads only its first frame.
int frame_count(const vips::VImage& image);
// Whether the file is a PNG that announces an animation (an acTL chunk ahead
// of its first IDAT), which frame_count cannot see. Only chunk headers are
// read, at most a bounded number of them; false for any other file and for
// data too short or too damaged to walk.
bool png_file_is_animated(const std::filesystem::path& path);

// 8-bit sRGB with an alpha band when the source has one (grey, palette,
// 16-bit and CMYK sources included).
vips::VImage to_srgb8(const vips::VImage& image);
// 8-bit RGBA; an opaque alpha band is added where there is none.
vips::VImage to_rgba(const vips::VImage& image);
// 8-bit RGB composited over opaque white: transparent areas become white.
vips::VImage flatten_on_white(const vips::VImage& image);

// The image at (left, top) on a width × height canvas of one pixel value
// (one number per band).
vips::VImage place_on_canvas(const vips::VImage& image, int left, int top, int width, int height,
                             const std::vector<double>& background);
// A width × height sRGB image of one 8-bit pixel value (3 or 4 numbers).
vips::VImage solid_image(int width, int height, const std::vector<double>& pixel);
// The rectangle at (left, top), width × height.
vips::VImage crop_image(const vips::VImage& image, int left, int top, int width, int height);
}  // namespace lumidrel::imaging
