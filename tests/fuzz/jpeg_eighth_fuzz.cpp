// The preview's own JPEG reader takes results from an outside server: any
// bytes must end in an eighth-size image of the declared size, a refusal
// (ImageDecodeError) or "not for this reader", reading only inside the data
// and its own padding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/finding.hpp"
#include "imaging/image_io.hpp"
#include "imaging/jpeg_eighth.hpp"

namespace im = lumidrel::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // A small limit keeps every accepted image cheap.
    const auto eighth = im::decode_jpeg_eighth(
        bytes, 2048 * 2048, [](int, int) { return true; }, 1);
    if (!eighth) return 0;
    if (eighth->width != std::max(1, eighth->source_width / 8) ||
        eighth->height != std::max(1, eighth->source_height / 8))
      lumidrel::fuzzing::finding("eighth of the wrong size");
    if (eighth->pixels.size() != static_cast<std::size_t>(eighth->width) * eighth->height * eighth->bands)
      lumidrel::fuzzing::finding("pixel buffer of the wrong size");
    if (eighth->orientation < 1 || eighth->orientation > 8) lumidrel::fuzzing::finding("orientation out of range");
  } catch (const im::ImageDecodeError&) {
  }
  return 0;
}
