#include "imaging/thumbnail.hpp"

#include <stdexcept>

namespace lumidrel::imaging {

using vips::VError;
using vips::VImage;

namespace {

vips::VOption* thumbnail_options(int max_edge) {
  return VImage::option()->set("height", max_edge)->set("size", VIPS_SIZE_DOWN)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// Lends bytes to libvips without copying them; the image made from the blob
// holds its own reference, and the bytes must outlive that image.
struct BorrowedBlob {
  explicit BorrowedBlob(std::string_view bytes) : blob(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
  ~BorrowedBlob() { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
  BorrowedBlob(const BorrowedBlob&) = delete;
  BorrowedBlob& operator=(const BorrowedBlob&) = delete;
  VipsBlob* blob;
};

}  // namespace

VImage thumbnail_image(std::string_view bytes, int max_edge, std::int64_t max_pixels) {
  if (max_edge < 1) throw std::invalid_argument("thumbnail of no size");
  init_imaging();
  // Allow-list and header limit first: the thumbnailer would pick any loader.
  (void)open_image(bytes, {.max_pixels = max_pixels, .sequential = true});
  try {
    BorrowedBlob borrowed(bytes);
    return VImage::thumbnail_buffer(borrowed.blob, max_edge, thumbnail_options(max_edge));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage thumbnail_image_file(const std::filesystem::path& path, int max_edge, std::int64_t max_pixels) {
  if (max_edge < 1) throw std::invalid_argument("thumbnail of no size");
  init_imaging();
  // This also refuses a name ending in "[...]", which the thumbnailer would
  // read as load options.
  (void)open_image_file(path, {.max_pixels = max_pixels, .sequential = true});
  try {
    return VImage::thumbnail(path.c_str(), max_edge, thumbnail_options(max_edge));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

}  // namespace lumidrel::imaging
