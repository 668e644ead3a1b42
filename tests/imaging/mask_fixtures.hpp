#pragma once
// Images and upload folders made on the spot for the masked-repaint tests,
// and the run of the Pillow reference that the cross-checks compare with.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "imaging/image_fixtures.hpp"
#include "storage/file_store.hpp"
#include "support/python_peer.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::imaging::mask_tests {

// A single-band 8-bit image with value(x, y) at every pixel.
vips::VImage plane(int w, int h, const std::function<int(int, int)>& value);
// A colour image with rgb(x, y) at every pixel, and an alpha band when given.
vips::VImage colour(int w, int h, const std::function<std::array<int, 3>(int, int)>& rgb,
                    const std::function<int(int, int)>& alpha = nullptr);
vips::VImage flat(int w, int h, int grey);
// A white RGBA mask whose alpha is 0 (repaint) where hole(x, y) holds.
vips::VImage mask_with_hole(int w, int h, const std::function<bool(int, int)>& hole);
std::function<bool(int, int)> rect(int left, int top, int right, int bottom);
// An irregular hole: an ellipse cut by the left border, a rectangle, and a
// thin diagonal stroke.
std::function<bool(int, int)> irregular_hole(int w, int h);
// 255 inside the hole of a mask: the repaint area.
vips::VImage area_of(const std::function<bool(int, int)>& hole, int w, int h);

std::vector<std::uint8_t> bytes_of(const vips::VImage& image);
int at(const vips::VImage& image, int x, int y, int band = 0);
void save(const vips::VImage& image, const std::filesystem::path& path);
vips::VImage load(const std::filesystem::path& path);
// base + (result − base) × w ÷ 255, rounded.
int blend(int base, int result, int w);
std::string captured_stdout_of(const std::function<void()>& fn);

// How far two images of one size are apart, per channel value, leaving out
// the pixels where skip(x, y) holds.
struct Agreement {
  int largest = 0;
  std::size_t beyond_one = 0;
};
Agreement compare(const vips::VImage& ours, const vips::VImage& theirs,
                  const std::function<bool(int, int)>& skip = nullptr);

// A temporary uploads folder to put images in.
class MaskFiles : public fixtures::ImagingTest {
 protected:
  std::filesystem::path put(const std::string& name, const vips::VImage& image) {
    const std::filesystem::path path = uploads_.root() / name;
    save(image, path);
    return path;
  }
  std::filesystem::path put_bytes(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = uploads_.root() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::filesystem::path made(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    return path;
  }

  ::lumidrel::testing::TempDir dir_;
  // A folder of its own, so that names stepping out of it stay in the test's.
  storage::FileStore uploads_{made(dir_.path() / "uploads")};
};

// bench/repaint_pillow.py does every step with Pillow and numpy, under
// Debian's Python.
class MaskCrossCheck : public MaskFiles {
 protected:
  void SetUp() override {
    // Set-up installs both: without them the cross-check fails rather than
    // passing unseen.
    ASSERT_EQ(::lumidrel::testing::run_python("import PIL, numpy").exit_code, 0)
        << "the cross-check needs python3-pil and python3-numpy (scripts/deps.sh installs them)";
  }

  // Runs one step of the reference; its output image is read back.
  vips::VImage reference(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv{LUMIDREL_REPAINT_REFERENCE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir_.path() / out).string());
    const auto run = ::lumidrel::testing::run_python(
        "import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')", argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return load(dir_.path() / out);
  }
  std::string file(const std::string& name, const vips::VImage& image) {
    const std::filesystem::path path = dir_.path() / name;
    save(image, path);
    return path.string();
  }
};

}  // namespace lumidrel::imaging::mask_tests
