// The sidecar beside a raw result names the main image and mask it was
// composited from; the page can have one written with names of its choice.
// Whatever the file holds, reading it ends, and the sources it answers are
// regular files directly inside the uploads folder, never anything beyond.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/finding.hpp"
#include "imaging/mask_compositing.hpp"
#include "storage/file_store.hpp"

namespace fs = std::filesystem;
namespace im = lumidrel::imaging;

namespace {

// A scratch folder: an uploads folder with two stored files, a sub-folder
// with one, and a file beside the uploads folder that names may try to reach.
const fs::path& scratch() {
  static const fs::path path = fs::temp_directory_path() / ("mask-sidecar-fuzz-" + std::to_string(::getpid()));
  return path;
}

void remove_scratch() {
  std::error_code ignored;
  fs::remove_all(scratch(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path uploads = scratch() / "uploads";
  fs::create_directories(uploads / "sub");
  for (const fs::path& file :
       {uploads / "main.png", uploads / "mask.png", uploads / "sub" / "x.png", scratch() / "outside.png"})
    std::ofstream(file) << "x";
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const lumidrel::storage::FileStore uploads(scratch() / "uploads");
  {
    std::ofstream out(uploads.root() / "rh_ai_fuzz_0_0.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto sources = im::rh_ai_image_mask_sources(uploads, "rh_ai_fuzz_0_0.png");
  if (!sources) return 0;
  for (const fs::path& path : {sources->main, sources->mask}) {
    if (path.parent_path() != uploads.root() || !fs::is_regular_file(path))
      lumidrel::fuzzing::finding("sidecar source outside the uploads folder: " + path.string());
  }
  return 0;
}
