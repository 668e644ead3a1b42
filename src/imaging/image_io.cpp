#include "imaging/image_io.hpp"

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imaging/exif_edit.hpp"
#include "imaging/png_reduce.hpp"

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
constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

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

[[noreturn]] void rethrow_decode(const VError& e) { throw ImageDecodeError(library_message(e)); }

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

// Crops or extends (repeating the edge) by the odd pixel a rounding step may
// leave, so resize results are exactly the size asked for.
VImage snap_to(const VImage& image, int width, int height) {
  if (image.width() == width && image.height() == height) return image;
  VImage out = image;
  if (out.width() > width || out.height() > height)
    out = out.crop(0, 0, std::min(out.width(), width), std::min(out.height(), height));
  if (out.width() < width || out.height() < height)
    out = out.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return out;
}

double lanczos3(double x) {
  if (x <= -3.0 || x >= 3.0) return 0.0;
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Lanczos-3 weights along one axis: for every target position the first
// source index and the normalised weights of the sources it draws on. The
// filter widens with the reduction factor, as resampling libraries do.
struct AxisWeights {
  int taps = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // taps per target position
};

// `scale` is source pixels per target pixel; 0 takes source / target.
AxisWeights lanczos_weights(int source, int target, double scale = 0) {
  if (scale <= 0) scale = static_cast<double>(source) / target;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  AxisWeights axis;
  axis.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  axis.first.resize(target);
  axis.count.resize(target);
  axis.weights.assign(static_cast<std::size_t>(target) * axis.taps, 0.0f);
  std::vector<double> w(axis.taps);
  for (int x = 0; x < target; ++x) {
    const double centre = (x + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
    const int hi = std::min(source, static_cast<int>(std::floor(centre + support + 0.5)));
    const int n = std::min(hi - lo, axis.taps);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      w[i] = lanczos3((lo + i - centre + 0.5) / filter_scale);
      sum += w[i];
    }
    axis.first[x] = lo;
    axis.count[x] = n;
    for (int i = 0; i < n; ++i)
      axis.weights[static_cast<std::size_t>(x) * axis.taps + i] = static_cast<float>(sum != 0 ? w[i] / sum : 0);
  }
  return axis;
}

// Rounds half up into 0 … 255: the same as clamping floor(value + ½), written
// with a truncating conversion of a non-negative value, which the compiler
// vectorises (a floor call it does not).
unsigned char clamp_pixel(float value) {
  return static_cast<unsigned char>(static_cast<int>(std::min(std::max(value, 0.0f), 255.0f) + 0.5f));
}

// Target pixel x of one row of a Lanczos-3 pass along the rows: every band a
// weighted sum of the source pixels. A fixed band count lets the compiler keep
// the sums in registers; the order of the additions is the same either way.
template <int Bands>
void horizontal_pixel(const unsigned char* in_row, const AxisWeights& ax, int x, int bands, unsigned char* out) {
  const float* k = ax.weights.data() + static_cast<std::size_t>(x) * ax.taps;
  const unsigned char* px = in_row + static_cast<std::size_t>(ax.first[x]) * bands;
  const int n = ax.count[x];
  if constexpr (Bands > 0) {
    float acc[Bands] = {};
    for (int i = 0; i < n; ++i)
      for (int b = 0; b < Bands; ++b) acc[b] += k[i] * px[i * Bands + b];
    for (int b = 0; b < Bands; ++b) out[b] = clamp_pixel(acc[b]);
  } else {
    for (int b = 0; b < bands; ++b) {
      float acc = 0;
      for (int i = 0; i < n; ++i) acc += k[i] * px[i * bands + b];
      out[b] = clamp_pixel(acc);
    }
  }
}

// A Lanczos-3 pass along the rows of an 8-bit interleaved buffer, for the
// target columns listed (all of them, or those a later step keeps).
template <int Bands>
void horizontal_columns(const unsigned char* in, int src_w, int rows, int bands, const AxisWeights& ax,
                        const std::vector<int>& columns, unsigned char* out) {
  const std::size_t out_row_len = columns.size() * static_cast<std::size_t>(bands);
  for (int y = 0; y < rows; ++y) {
    const unsigned char* in_row = in + static_cast<std::size_t>(y) * src_w * bands;
    unsigned char* out_row = out + static_cast<std::size_t>(y) * out_row_len;
    for (std::size_t i = 0; i < columns.size(); ++i)
      horizontal_pixel<Bands>(in_row, ax, columns[i], bands, out_row + i * bands);
  }
}

void horizontal_pass(const unsigned char* in, int src_w, int rows, int bands, const std::vector<int>& columns,
                     int dst_w, unsigned char* out, double scale = 0) {
  const AxisWeights ax = lanczos_weights(src_w, dst_w, scale);
  switch (bands) {
    case 1:
      return horizontal_columns<1>(in, src_w, rows, bands, ax, columns, out);
    case 3:
      return horizontal_columns<3>(in, src_w, rows, bands, ax, columns, out);
    case 4:
      return horizontal_columns<4>(in, src_w, rows, bands, ax, columns, out);
    default:
      return horizontal_columns<0>(in, src_w, rows, bands, ax, columns, out);
  }
}

// A Lanczos-3 pass down the columns for the target rows listed: every target
// row is a weighted sum of whole source rows, which the compiler turns into
// wide vector arithmetic.
void vertical_pass(const unsigned char* in, std::size_t row_len, int src_h, const std::vector<int>& rows, int dst_h,
                   unsigned char* out, double scale = 0) {
  const AxisWeights ay = lanczos_weights(src_h, dst_h, scale);
  std::vector<float> acc(row_len);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int y = rows[r];
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* k = ay.weights.data() + static_cast<std::size_t>(y) * ay.taps;
    for (int i = 0; i < ay.count[y]; ++i) {
      const unsigned char* in_row = in + static_cast<std::size_t>(ay.first[y] + i) * row_len;
      const float w = k[i];
      float* a = acc.data();
      for (std::size_t j = 0; j < row_len; ++j) a[j] += w * static_cast<float>(in_row[j]);
    }
    unsigned char* out_row = out + r * row_len;
    for (std::size_t j = 0; j < row_len; ++j) out_row[j] = clamp_pixel(acc[j]);
  }
}

std::vector<int> every_index(int n) {
  std::vector<int> all(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
  return all;
}

// For every pixel of a `kept`-long axis, the index of the pixel under its
// centre on a `full`-long one.
std::vector<int> centre_indices(int full, int kept) {
  std::vector<int> picks(static_cast<std::size_t>(kept));
  const double scale = static_cast<double>(full) / kept;
  for (int i = 0; i < kept; ++i)
    picks[static_cast<std::size_t>(i)] = std::min(full - 1, static_cast<int>((i + 0.5) * scale));
  return picks;
}

// Resamples an 8-bit image held in memory to width × height, horizontally
// when the width changes, then vertically when the height does, and keeps of
// the result the listed columns and rows only (computing no other pixel).
VImage resample_picked(const VImage& image, int width, int height, const std::vector<int>& columns,
                       const std::vector<int>& rows) {
  const int src_w = image.width();
  const int src_h = image.height();
  const int bands = image.bands();
  std::size_t size = 0;
  std::unique_ptr<void, decltype(&g_free)> source(image.write_to_memory(&size), &g_free);
  const auto* pixels = static_cast<const unsigned char*>(source.get());
  const std::size_t row_len = columns.size() * static_cast<std::size_t>(bands);

  // The source's rows at the target width, narrowed to the listed columns.
  std::unique_ptr<unsigned char[]> narrowed;
  if (width != src_w) {
    narrowed.reset(new unsigned char[row_len * static_cast<std::size_t>(src_h)]);
    horizontal_pass(pixels, src_w, src_h, bands, columns, width, narrowed.get());
    pixels = narrowed.get();
  } else if (columns.size() != static_cast<std::size_t>(src_w)) {
    narrowed.reset(new unsigned char[row_len * static_cast<std::size_t>(src_h)]);
    for (int y = 0; y < src_h; ++y)
      for (std::size_t i = 0; i < columns.size(); ++i)
        std::copy_n(pixels + (static_cast<std::size_t>(y) * src_w + columns[i]) * bands, bands,
                    narrowed.get() + y * row_len + i * bands);
    pixels = narrowed.get();
  }
  const std::size_t out_size = row_len * rows.size();
  auto* out = static_cast<unsigned char*>(g_malloc(out_size));
  if (height != src_h) {
    vertical_pass(pixels, row_len, src_h, rows, height, out);
  } else {
    for (std::size_t r = 0; r < rows.size(); ++r)
      std::copy_n(pixels + static_cast<std::size_t>(rows[r]) * row_len, row_len, out + r * row_len);
  }
  VImage result = VImage::new_from_memory_steal(out, out_size, static_cast<int>(columns.size()),
                                                static_cast<int>(rows.size()), bands, VIPS_FORMAT_UCHAR);
  // Left as the plain memory image where possible, so callers can read the
  // pixels where they lie.
  if (result.interpretation() == image.interpretation()) return result;
  return result.copy(VImage::option()->set("interpretation", image.interpretation()));
}

// Resamples an 8-bit image held in memory: horizontally when the width
// changes, then vertically when the height does.
//
// libvips reduces horizontally with exact Lanczos (in floating point, see
// resize_lanczos3), but it enlarges with a cubic, and its vertical 8-bit
// reduction uses coarse coefficients (several
// levels off at sharp edges) while its precise 16-bit path is slow; so these
// passes are ours. The vertical one needs the rows at hand: the image, at
// its target width, is held in memory once.
VImage resample_in_memory(const VImage& image, int width, int height) {
  if (width == image.width() && height == image.height()) return image;
  return resample_picked(image, width, height, every_index(width), every_index(height));
}

}  // namespace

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

// The preview's size as the libvips thumbnailer makes it: one scale for both
// axes that fits the longer side, never above 1.
struct PreviewSize {
  double shrink = 1;
  int width = 1;
  int height = 1;
};

PreviewSize preview_size(int width, int height, int max_edge) {
  PreviewSize size;
  size.shrink = std::max(1.0, static_cast<double>(std::max(width, height)) / max_edge);
  size.width = std::max(1, static_cast<int>(std::lround(width / size.shrink)));
  size.height = std::max(1, static_cast<int>(std::lround(height / size.shrink)));
  return size;
}

// A box average down to at least twice the preview's size, leaving the last
// reduction of 2 to 4 times to Lanczos: the split libvips' resize makes, so
// previews look as they did when libvips decoded every PNG.
BoxFactorRule preview_box_factor(int max_edge) {
  return [max_edge](int width, int height) {
    return std::max(1, static_cast<int>(std::floor(preview_size(width, height, max_edge).shrink / 2.0)));
  };
}

// An 8-bit image held in a plain buffer on its way to a preview.
struct PreviewPixels {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<unsigned char> pixels;
};

// The Lanczos step after a box average by `factor`: one scale for both axes,
// the one libvips' resize keeps after its own box step, so sampling lands
// where it did when libvips made every preview. Done here on the small
// image: libvips' pipeline set-up costs more than the arithmetic.
VImage finish_box_reduced(const PreviewPixels& boxed, int factor, const PreviewSize& size) {
  const double scale = size.shrink / factor;
  const int bands = boxed.bands;
  // Down the columns first: whole rows at a time, in wide vector arithmetic,
  // which leaves the slower pass along the rows fewer rows to do.
  std::vector<unsigned char> lowered(static_cast<std::size_t>(boxed.width) * size.height * bands);
  vertical_pass(boxed.pixels.data(), static_cast<std::size_t>(boxed.width) * bands, boxed.height,
                every_index(size.height), size.height, lowered.data(), scale);
  const std::size_t out_size = static_cast<std::size_t>(size.width) * size.height * bands;
  auto* out = static_cast<unsigned char*>(g_malloc(out_size));
  horizontal_pass(lowered.data(), boxed.width, size.height, bands, every_index(size.width), size.width, out, scale);
  return VImage::new_from_memory_steal(out, out_size, size.width, size.height, bands, VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

VImage finish_reduced_png(ReducedPng& reduced, int max_edge) {
  const PreviewSize size = preview_size(reduced.source_width, reduced.source_height, max_edge);
  const PreviewPixels boxed{reduced.width, reduced.height, reduced.bands, std::move(reduced.pixels)};
  return finish_box_reduced(boxed, reduced.factor, size);
}

bool starts_as_png(std::string_view head) { return head.substr(0, PNG_SIGNATURE.size()) == PNG_SIGNATURE; }

// Our own reader for the common PNGs; nullopt for data it leaves to libvips.
// Data it refuses goes to libvips as well, which has the last word on what
// is readable: the preview then is what it was before our reader (or its
// error), never a failure of ours alone. A size over the limit is final.
template <typename Decode>
std::optional<VImage> fast_thumbnail(const Decode& decode, int max_edge) {
  try {
    if (auto reduced = decode(preview_box_factor(max_edge))) return finish_reduced_png(*reduced, max_edge);
  } catch (const ImageTooLargeError&) {
    throw;
  } catch (const ImageDecodeError&) {
    // left to libvips
  } catch (const VError& e) {
    rethrow_decode(e);
  }
  return std::nullopt;
}

bool file_starts_as_png(const std::filesystem::path& path) {
  std::array<char, PNG_SIGNATURE.size()> head{};
  std::ifstream in(path, std::ios::binary);
  return in.read(head.data(), head.size()) && starts_as_png(std::string_view(head.data(), head.size()));
}

}  // namespace

VImage thumbnail_image(std::string_view bytes, int max_edge, std::int64_t max_pixels) {
  if (max_edge < 1) throw std::invalid_argument("thumbnail of no size");
  init_imaging();
  if (starts_as_png(bytes)) {
    const auto decode = [&](const BoxFactorRule& rule) { return decode_png_reduced(bytes, rule, max_pixels); };
    if (auto fast = fast_thumbnail(decode, max_edge)) return *fast;
  }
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
  if (!path.empty() && path.native().back() == ']') throw ImageDecodeError("不支持的图片文件名");
  init_imaging();
  if (file_starts_as_png(path)) {
    // Read as the rows are decoded: never more than a row of pixels is held.
    const auto decode = [&](const BoxFactorRule& rule) { return decode_png_reduced_file(path, rule, max_pixels); };
    if (auto fast = fast_thumbnail(decode, max_edge)) return *fast;
  }
  // This also refuses a name ending in "[...]", which the thumbnailer would
  // read as load options.
  (void)open_image_file(path, {.max_pixels = max_pixels, .sequential = true});
  try {
    return VImage::thumbnail(path.c_str(), max_edge, thumbnail_options(max_edge));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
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

VImage resize_lanczos3(const VImage& image, int width, int height) {
  if (width < 1 || height < 1) throw std::invalid_argument("resize to an empty size");
  VImage in = image.format() == VIPS_FORMAT_UCHAR ? image : to_srgb8(image);
  if (in.width() == width && in.height() == height) return in;
  try {
    const auto interpretation = in.interpretation();
    // Colour next to transparent pixels must not bleed: resample with
    // premultiplied alpha.
    const bool alpha = in.has_alpha();
    if (alpha) in = in.premultiply().rint().cast(VIPS_FORMAT_UCHAR);
    // Exact Lanczos over the whole reduction, with no box pre-shrink. The
    // horizontal reduction streams from the decoder on libvips' threads and
    // leaves the least data for the rest. It runs in floating point: the
    // 8-bit path rounds every coefficient to 1/4096, and over the wide kernel
    // of a large reduction those errors add up to a weight sum off 1, which
    // left a 6000 → 720 reduction a quarter of a level dark on average.
    if (width < in.width()) {
      in = in.cast(VIPS_FORMAT_FLOAT)
               .reduceh(static_cast<double>(in.width()) / width, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3))
               .rint()
               .cast(VIPS_FORMAT_UCHAR);
      in = snap_to(in, width, in.height());
    }
    in = resample_in_memory(in, width, height);
    if (alpha) in = in.unpremultiply().rint().cast(VIPS_FORMAT_UCHAR);
    if (in.interpretation() == interpretation) return in;
    return in.copy(VImage::option()->set("interpretation", interpretation));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage resize_lanczos3_then_nearest(const VImage& image, int width, int height, int out_width, int out_height) {
  if (width < 1 || height < 1 || out_width < 1 || out_height < 1)
    throw std::invalid_argument("resize to an empty size");
  VImage in = image.format() == VIPS_FORMAT_UCHAR ? image : to_srgb8(image);
  // A horizontal reduction runs through libvips, and alpha is resampled
  // premultiplied: both steps in full then.
  if (width < in.width() || in.has_alpha())
    return resize_nearest(resize_lanczos3(in, width, height), out_width, out_height);
  try {
    const auto interpretation = in.interpretation();
    VImage out =
        resample_picked(in, width, height, centre_indices(width, out_width), centre_indices(height, out_height));
    if (out.interpretation() == interpretation) return out;
    return out.copy(VImage::option()->set("interpretation", interpretation));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage resize_nearest(const VImage& image, int width, int height) {
  if (width < 1 || height < 1) throw std::invalid_argument("resize to an empty size");
  if (image.width() == width && image.height() == height) return image;
  try {
    // Target pixel (x, y) takes source pixel (⌊(x + ½)·sx⌋, ⌊(y + ½)·sy⌋).
    const double sx = static_cast<double>(image.width()) / width;
    const double sy = static_cast<double>(image.height()) / height;
    VImage index = ((VImage::xyz(width, height) + 0.5) * std::vector<double>{sx, sy}).floor();
    return image.mapim(index, VImage::option()->set("interpolate", vips::VInterpolate::new_from_name("nearest")));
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

namespace {

std::string save_to_buffer(const VImage& image, const char* suffix, vips::VOption* options) {
  void* buffer = nullptr;
  std::size_t length = 0;
  image.write_to_buffer(suffix, &buffer, &length, options);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// A copy of the image without the metadata fields for which drop(name) holds.
template <class Drop>
VImage without_fields(const VImage& image, Drop drop) {
  VImage out = image.copy();
  gchar** fields = vips_image_get_fields(out.get_image());
  for (gchar** f = fields; *f != nullptr; ++f)
    if (drop(std::string_view(*f))) out.remove(*f);
  g_strfreev(fields);
  return out;
}

// The PNG saver's settings, for both PNG encoders.
vips::VOption* png_save_options(int compression, PngFilter filter) {
  int flags = VIPS_FOREIGN_PNG_FILTER_ALL;
  switch (filter) {
    case PngFilter::none:
      flags = VIPS_FOREIGN_PNG_FILTER_NONE;
      break;
    case PngFilter::paeth:
      flags = VIPS_FOREIGN_PNG_FILTER_PAETH;
      break;
    case PngFilter::adaptive:
      break;
  }
  return VImage::option()->set("compression", compression)->set("filter", flags);
}

}  // namespace

namespace {

// The image as the PNG encoders write it, with their settings.
std::pair<VImage, vips::VOption*> png_ready(const VImage& image, const PngOptions& options) {
  VImage out = image;
  auto save = png_save_options(options.compression, options.filter);
  if (options.keep == KeepMetadata::none) {
    save->set("strip", true);
  } else {
    // Keep the colour profile only: camera data, XMP and text chunks of the
    // source say nothing true about a derived image.
    out = without_fields(out, [](std::string_view field) {
      return field == VIPS_META_EXIF_NAME || field == VIPS_META_XMP_NAME || field == VIPS_META_IPTC_NAME ||
             field == VIPS_META_PHOTOSHOP_NAME || field == VIPS_META_ORIENTATION ||
             field.rfind("png-comment-", 0) == 0 || field.rfind("exif-", 0) == 0;
    });
  }
  return {out, save};
}

}  // namespace

std::string encode_png(const VImage& image, const PngOptions& options) {
  try {
    auto [out, save] = png_ready(image, options);
    return save_to_buffer(out, ".png", save);
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

void write_png_file(const VImage& image, const std::filesystem::path& path, const PngOptions& options) {
  std::string hidden(".");
  hidden.append(path.filename().string()).append(".").append(core::random_hex(6)).append(".tmp");
  const std::filesystem::path temporary = path.parent_path() / hidden;
  try {
    auto [out, save] = png_ready(image, options);
    out.pngsave(temporary.c_str(), save);
    std::filesystem::rename(temporary, path);
  } catch (const VError& e) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    rethrow_decode(e);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

// ---- encoders with metadata carry-over ----------------------------------------------

namespace {

std::optional<std::string> blob_field(const VImage& image, const char* name) {
  if (image.get_typeof(name) == 0) return std::nullopt;
  std::size_t length = 0;
  const void* data = image.get_blob(name, &length);
  if (data == nullptr || length == 0) return std::nullopt;
  return std::string(static_cast<const char*>(data), length);
}

int free_blob(void* data, void*) {
  g_free(data);
  return 0;
}

void set_blob_field(VImage& image, const char* name, const std::string& bytes) {
  void* copy = g_malloc(bytes.size());
  std::memcpy(copy, bytes.data(), bytes.size());
  image.set(name, free_blob, copy, bytes.size());
}

// Whether an ICC profile describes pixels like these: its data colour space
// (header bytes 16 to 19) must match the colour bands we write.
bool profile_fits(std::string_view icc, const VImage& image) {
  if (icc.size() < 20) return false;
  const std::string_view space = icc.substr(16, 4);
  const int colour_bands = image.bands() - (image.has_alpha() ? 1 : 0);
  if (image.interpretation() == VIPS_INTERPRETATION_CMYK) return space == "CMYK" && colour_bands == 4;
  if (colour_bands == 1) return space == "GRAY";
  return colour_bands == 3 && space == "RGB ";
}

// Leaves only the fields of the image's header (size, format, resolution,
// ...): every metadata block goes, so a saver writes only what is set again.
VImage without_metadata(const VImage& image) {
  // TIFF keeps its unit of resolution (inches or centimetres).
  return without_fields(image, [](std::string_view field) { return field != VIPS_META_RESOLUTION_UNIT; });
}

std::string take_blob(VipsBlob* blob) {
  std::size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string bytes(static_cast<const char*>(data), length);
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  return bytes;
}

}  // namespace

CarriedMetadata metadata_of(const VImage& image) {
  return {blob_field(image, VIPS_META_EXIF_NAME), blob_field(image, VIPS_META_ICC_NAME)};
}

std::string encode_image(const VImage& image, const EncodeOptions& options, const CarriedMetadata& metadata) {
  try {
    VImage out = without_metadata(image);
    if (metadata.icc && profile_fits(*metadata.icc, out)) set_blob_field(out, VIPS_META_ICC_NAME, *metadata.icc);
    // libvips rebuilds the EXIF block on save and puts the orientation of the
    // image's own field into it, adding one where the block had none; JPEG and
    // WEBP get a block even when there is none at all. The file is corrected
    // afterwards so it carries exactly the block asked for.
    const bool exif_container = options.format == ImageFormat::jpeg || options.format == ImageFormat::png ||
                                options.format == ImageFormat::webp;
    const bool with_exif = exif_container && metadata.exif.has_value();
    std::optional<int> orientation;
    if (with_exif) {
      set_blob_field(out, VIPS_META_EXIF_NAME, *metadata.exif);
      orientation = exif_orientation(*metadata.exif);
      if (orientation) out.set(VIPS_META_ORIENTATION, *orientation);
    }

    std::string bytes;
    Container container = Container::jpeg;
    switch (options.format) {
      case ImageFormat::jpeg:
        bytes = save_to_buffer(out, ".jpg",
                               VImage::option()
                                   ->set("Q", options.quality)
                                   ->set("interlace", options.progressive)
                                   ->set("optimize_coding", options.optimize_coding)
                                   ->set("subsample_mode", options.chroma_subsampling ? VIPS_FOREIGN_SUBSAMPLE_ON
                                                                                      : VIPS_FOREIGN_SUBSAMPLE_OFF));
        break;
      case ImageFormat::png:
        container = Container::png;
        bytes = save_to_buffer(out, ".png", png_save_options(options.png_compression, options.png_filter));
        break;
      case ImageFormat::webp:
        container = Container::webp;
        bytes = save_to_buffer(out, ".webp", VImage::option()->set("Q", options.quality));
        break;
      case ImageFormat::tiff:
        return save_to_buffer(out, ".tif", VImage::option());
      case ImageFormat::bmp: {
        bytes = take_blob(out.magicksave_buffer(VImage::option()->set("format", "bmp")));
        // The ImageMagick writer leaves the resolution out.
        set_bmp_resolution(bytes, static_cast<int>(core::round_half_even(out.xres() * 1000)),
                           static_cast<int>(core::round_half_even(out.yres() * 1000)));
        return bytes;
      }
    }
    if (!with_exif) {
      remove_exif_in_file(bytes, container);
    } else if (!orientation) {
      remove_orientation_in_file(bytes, container);
    }
    return bytes;
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

}  // namespace lumidrel::imaging
