#include "imaging/image_io.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "core/text.hpp"

namespace lumidrel::imaging {

using vips::VError;
using vips::VImage;

namespace {

// The decoders we open, by name without their "Buffer" / "File" suffix.
// libvips can read many more formats, some through large outside libraries
// (ImageMagick, poppler, ...) that were never meant for untrusted uploads;
// everything else is refused before it is parsed.
constexpr std::array<std::string_view, 6> ALLOWED_LOADERS = {
    "VipsForeignLoadJpeg", "VipsForeignLoadPng",   "VipsForeignLoadWebp",
    "VipsForeignLoadTiff", "VipsForeignLoadNsgif", "VipsForeignLoadGif",
};
// BMP is only readable through the ImageMagick module: allowed for data
// that starts like a BMP, so that module never sees any other format.
constexpr std::string_view MAGICK_LOADER = "VipsForeignLoadMagick";
constexpr std::string_view BMP_SIGNATURE = "BM";

bool loader_allowed(std::string_view loader, std::string_view head) {
  for (std::string_view suffix : {"Buffer", "File"}) {
    if (loader.size() > suffix.size() && loader.substr(loader.size() - suffix.size()) == suffix) {
      loader.remove_suffix(suffix.size());
      break;
    }
  }
  return std::find(ALLOWED_LOADERS.begin(), ALLOWED_LOADERS.end(), loader) != ALLOWED_LOADERS.end() ||
         (loader == MAGICK_LOADER && head.substr(0, BMP_SIGNATURE.size()) == BMP_SIGNATURE);
}

// libvips keeps one process-wide error buffer that it never empties on its
// own; take the text of this failure and clear it for the next one.
std::string library_message(const VError& e) {
  std::string text(core::trim(e.what()));
  vips_error_clear();
  // Several lines may pile up for one failure; the first names the cause.
  auto newline = text.find('\n');
  if (newline != std::string::npos) text = std::string(core::trim(text.substr(0, newline)));
  return text.empty() ? std::string("图片解码失败") : text;
}

vips::VOption* load_options(VipsAccess access) {
  return VImage::option()->set("access", access)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// The loader libvips would pick, or ImageDecodeError with its reason.
std::string_view find_loader(const char* loader) {
  if (loader == nullptr) {
    std::string text(core::trim(vips_error_buffer()));
    vips_error_clear();
    throw ImageDecodeError(text.empty() ? "无法识别的图片格式" : text);
  }
  return loader;
}

// Reads the header through load(access), checks the pixel limit and turns
// the image upright when asked.
template <typename Load>
VImage open_with(const Load& load, const OpenOptions& options) {
  try {
    VImage image = load(options.sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM);
    const std::int64_t width = image.width();
    const std::int64_t height = image.height();
    if (width * height > options.max_pixels) throw ImageTooLargeError(width, height);
    if (options.autorotate && image.get_typeof(VIPS_META_ORIENTATION) != 0 &&
        image.get_int(VIPS_META_ORIENTATION) != 1) {
      // Turning needs the whole picture at hand, not a stream of rows.
      if (options.sequential) image = load(VIPS_ACCESS_RANDOM);
      image = image.autorot();
    }
    return image;
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

}  // namespace

void rethrow_decode(const VError& e) { throw ImageDecodeError(library_message(e)); }

ImageTooLargeError::ImageTooLargeError(std::int64_t width, std::int64_t height)
    : AppError(core::ErrorKind::InvalidValue,
               "图片分辨率过大（" + std::to_string(width) + "x" + std::to_string(height) + "）"),
      ImageDecodeError(""),
      width_(width),
      height_(height) {}

void init_imaging() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    started = VIPS_INIT("lumidrel") == 0;
    if (!started) return;
    // Every image we decode is a one-off: caching operations would only pin
    // memory (and buffers) that no later call asks for again.
    vips_cache_set_max(0);
    // Pixel buffers are large and short-lived. glibc serves such a block by
    // mapping memory, but once one is freed it raises that threshold to the
    // block's size and serves the next ones from its heap, which keeps what
    // was freed: a few pixel buffers later the process holds several images'
    // worth of memory it no longer uses. A fixed threshold keeps every
    // buffer of a megabyte or more mapped, so freeing it gives it back.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  });
  if (!started) throw std::runtime_error("图片库初始化失败");
}

VImage open_image(std::string_view bytes, const OpenOptions& options) {
  init_imaging();
  if (!loader_allowed(find_loader(vips_foreign_find_load_buffer(bytes.data(), bytes.size())), bytes))
    throw ImageDecodeError("不支持的图片格式");
  return open_with(
      [&](VipsAccess access) { return VImage::new_from_buffer(bytes.data(), bytes.size(), "", load_options(access)); },
      options);
}

VImage open_image_file(const std::filesystem::path& path, const OpenOptions& options) {
  init_imaging();
  // libvips reads a trailing "[...]" of a file name as load options: such a
  // name must never reach it, whatever the folder it came from holds.
  if (!path.empty() && path.native().back() == ']') throw ImageDecodeError("不支持的图片文件名");
  std::string head(BMP_SIGNATURE.size(), '\0');
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageDecodeError("无法读取图片文件");
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (!loader_allowed(find_loader(vips_foreign_find_load(path.c_str())), head))
    throw ImageDecodeError("不支持的图片格式");
  return open_with([&](VipsAccess access) { return VImage::new_from_file(path.c_str(), load_options(access)); },
                   options);
}

std::string source_format(const VImage& image) {
  if (image.get_typeof(VIPS_META_LOADER) == 0) return "";
  const std::string loader = image.get_string(VIPS_META_LOADER);
  // Loader operations are named after their format: "pngload_buffer",
  // "jpegload", "magickload" (which we let read BMP only).
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> FORMATS = {{
      {"png", "PNG"},
      {"jpeg", "JPEG"},
      {"webp", "WEBP"},
      {"tiff", "TIFF"},
      {"gif", "GIF"},
      {"nsgif", "GIF"},
      {"magick", "BMP"},
  }};
  for (const auto& [prefix, name] : FORMATS)
    if (loader.rfind(prefix, 0) == 0) return std::string(name);
  return "";
}

void verify_image(const VImage& image) {
  try {
    (void)image.avg();
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage decode_into_memory(const VImage& image) {
  try {
    return image.copy_memory();
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

void* decode_into_buffer(const VImage& image, std::size_t& size) {
  try {
    return image.write_to_memory(&size);
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage decode_into_temporary_file(const VImage& image) {
  try {
    VImage file = VImage::new_temp_file("%s.v");
    image.write(file);
    return file;
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

int frame_count(const VImage& image) {
  if (image.get_typeof(VIPS_META_N_PAGES) == 0) return 1;
  return std::max(1, image.get_int(VIPS_META_N_PAGES));
}

namespace {

// Encoders write a handful of chunks ahead of the pixels; a file with more
// than this before its first IDAT is not walked further (and counts as
// still: the worst it can do is be turned as its first frame).
constexpr int MAX_PNG_CHUNKS_BEFORE_PIXELS = 1024;
// The PNG format's own ceiling on a chunk's length.
constexpr std::uint32_t MAX_PNG_CHUNK_LENGTH = 0x7FFF'FFFF;

// Walks the chunk headers from the start of a PNG: read_at(offset, out)
// fills the 8 bytes at offset (length and type) or returns false.
template <typename ReadAt>
bool announces_animation(ReadAt read_at) {
  std::array<char, 8> head{};
  if (!read_at(0, head) || std::string_view(head.data(), head.size()) != PNG_SIGNATURE) return false;
  std::uint64_t pos = PNG_SIGNATURE.size();
  for (int chunk = 0; chunk < MAX_PNG_CHUNKS_BEFORE_PIXELS; ++chunk) {
    if (!read_at(pos, head)) return false;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(head[static_cast<std::size_t>(i)]);
    if (length > MAX_PNG_CHUNK_LENGTH) return false;
    const std::string_view type(head.data() + 4, 4);
    if (type == "acTL") return true;
    // The animation control must come before the pixels; after them the
    // chunk means nothing to any reader.
    if (type == "IDAT" || type == "IEND") return false;
    pos += 12 + static_cast<std::uint64_t>(length);  // length, type, data, CRC
  }
  return false;
}

}  // namespace

bool png_file_is_animated(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  return announces_animation([&](std::uint64_t offset, std::array<char, 8>& out) {
    in.clear();
    if (!in.seekg(static_cast<std::streamoff>(offset))) return false;
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return in.gcount() == static_cast<std::streamsize>(out.size());
  });
}

VImage to_srgb8(const VImage& image) {
  try {
    VImage out = image;
    if (vips_colourspace_issupported(out.get_image())) {
      if (out.interpretation() != VIPS_INTERPRETATION_sRGB) out = out.colourspace(VIPS_INTERPRETATION_sRGB);
    } else if (out.format() == VIPS_FORMAT_USHORT) {
      out = out >> 8;  // untagged 16-bit data: keep the high byte
    }
    if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
    if (out.bands() == 1) {
      out = VImage::bandjoin({out, out, out});
    } else if (out.bands() == 2) {
      VImage grey = out.extract_band(0);
      out = VImage::bandjoin({grey, grey, grey, out.extract_band(1)});
    } else if (out.bands() > 4) {
      out = out.extract_band(0, VImage::option()->set("n", 4));
    }
    return out.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage to_rgba(const VImage& image) {
  VImage out = to_srgb8(image);
  if (out.bands() == 4) return out;
  try {
    return out.bandjoin_const({255});
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage flatten_on_white(const VImage& image) {
  VImage out = to_srgb8(image);
  if (out.bands() == 3) return out;
  try {
    return out.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage place_on_canvas(const VImage& image, int left, int top, int width, int height,
                       const std::vector<double>& background) {
  try {
    return image.embed(left, top, width, height,
                       VImage::option()->set("extend", VIPS_EXTEND_BACKGROUND)->set("background", background));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage solid_image(int width, int height, const std::vector<double>& pixel) {
  init_imaging();
  try {
    return VImage::black(width, height)
        .new_from_image(pixel)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage crop_image(const VImage& image, int left, int top, int width, int height) {
  try {
    return image.crop(left, top, width, height);
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

}  // namespace lumidrel::imaging
