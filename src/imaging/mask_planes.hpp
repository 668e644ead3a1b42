#pragma once
// Internal to masked repaint: the 8-bit pixel planes that compositing works
// on, and the plane operations behind the repaint area's growing, the
// distance ramp and the feather weights (mask_planes.cpp). Shared by the
// compositing core; callers outside imaging include mask_compositing.hpp.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vips/vips8>

#include "imaging/image_io.hpp"
#include "imaging/mask_compositing.hpp"

namespace lumidrel::imaging::mask_detail {

struct GFreeDeleter {
  void operator()(std::uint8_t* p) const noexcept { g_free(p); }
};

// 8-bit pixels of our own, band-interleaved, that libvips can take over.
class OwnedPixels {
 public:
  OwnedPixels(int width, int height, int bands = 1)
      : width_(width),
        height_(height),
        bands_(bands),
        data_(static_cast<std::uint8_t*>(g_malloc(byte_count(width, height, bands)))) {}

  // Decodes the image (8-bit) into a buffer of ours.
  static OwnedPixels decode(const vips::VImage& image) {
    std::size_t size = 0;
    void* data = decode_into_buffer(image, size);
    return OwnedPixels(image.width(), image.height(), image.bands(), static_cast<std::uint8_t*>(data));
  }

  int width() const { return width_; }
  int height() const { return height_; }
  int bands() const { return bands_; }
  std::size_t size() const { return byte_count(width_, height_, bands_); }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* row(int y) { return data_.get() + static_cast<std::size_t>(y) * width_ * bands_; }
  const std::uint8_t* row(int y) const { return data_.get() + static_cast<std::size_t>(y) * width_ * bands_; }

  // An image over these pixels, valid while they live.
  vips::VImage view() const {
    return vips::VImage::new_from_memory(const_cast<std::uint8_t*>(data()), size(), width_, height_, bands_,
                                         VIPS_FORMAT_UCHAR);
  }
  // Hands the pixels over to an image.
  vips::VImage into_image() && {
    const std::size_t n = size();
    return vips::VImage::new_from_memory_steal(data_.release(), n, width_, height_, bands_, VIPS_FORMAT_UCHAR);
  }

 private:
  OwnedPixels(int width, int height, int bands, std::uint8_t* data)
      : width_(width), height_(height), bands_(bands), data_(data) {}
  static std::size_t byte_count(int width, int height, int bands) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bands);
  }

  int width_;
  int height_;
  int bands_;
  std::unique_ptr<std::uint8_t, GFreeDeleter> data_;
};

// An 8-bit image held in memory by libvips and read through a pointer: large
// results of the image layer are read where they lie instead of copied.
struct HeldPixels {
  vips::VImage image;
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int bands = 0;

  explicit HeldPixels(const vips::VImage& source)
      : image(decode_into_memory(source)),
        data(static_cast<const std::uint8_t*>(image.data())),
        width(image.width()),
        height(image.height()),
        bands(image.bands()) {}
  explicit HeldPixels(OwnedPixels&& pixels) : HeldPixels(std::move(pixels).into_image()) {}

  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * width * bands; }
  std::size_t pixel_count() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
};

// 255 − value for every value of a width × height plane.
OwnedPixels inverted_plane(const std::uint8_t* values, int width, int height);

// Single-band planes in and out, of the input's size; the public steps of
// mask_compositing.hpp (grow_redraw, distance_ramp, feather_weight) on them.
OwnedPixels grow_plane(OwnedPixels area, int distance);
HeldPixels ramp_plane(const std::uint8_t* region, int width, int height, int radius);
HeldPixels weight_plane(const std::uint8_t* area, int width, int height, int radius, FeatherDirection direction);

}  // namespace lumidrel::imaging::mask_detail
