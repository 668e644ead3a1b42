// The animation check walks the chunks of an uploaded PNG by their declared
// lengths: whatever they declare, it reads inside the file and ends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "imaging/image_io.hpp"

namespace im = lumidrel::imaging;

namespace {
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("png-chunks-fuzz-" + std::to_string(::getpid()) + ".png");
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every input starts as a PNG would, so the walk gets past the signature.
  static const char signature[] = "\x89PNG\r\n\x1a\n";
  std::FILE* f = std::fopen(scratch_file().c_str(), "wb");
  if (!f) return 0;
  std::fwrite(signature, 1, 8, f);
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)im::png_file_is_animated(scratch_file());
  return 0;
}
