// Opening an image reads its header before any pixel: the loader allow-list
// and the pixel limit must hold for any bytes, and a damaged file must end in
// ImageDecodeError, never in a crash or another kind of failure.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vips/vips8>

#include "imaging/image_io.hpp"

namespace im = lumidrel::imaging;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  im::init_imaging();
  // One thread keeps runs repeatable and the fuzzer's own timing honest.
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // A small limit keeps every accepted image cheap to decode in full.
    auto image = im::open_image(bytes, {.max_pixels = 256 * 256, .autorotate = (size % 2) == 1});
    if (static_cast<std::int64_t>(image.width()) * image.height() > 256 * 256) __builtin_trap();
    im::verify_image(image);
  } catch (const im::ImageDecodeError&) {
    // Refused as no image we read, or as damaged: the expected answer.
  }
  return 0;
}
