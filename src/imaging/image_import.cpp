#include "imaging/image_import.hpp"

#include <fcntl.h>
#include <glib.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "imaging/resample.hpp"
#include "storage/file_store.hpp"

namespace lumidrel::imaging {

namespace fs = std::filesystem;
namespace core = lumidrel::core;
namespace storage = lumidrel::storage;
namespace im = lumidrel::imaging;
using vips::VImage;

namespace {

constexpr std::string_view UPLOAD_PREFIX = "upload_";
constexpr std::string_view URL_PREFIX = "/uploads/";

// ---- recompression ------------------------------------------------------------------

std::string encode_jpeg(const VImage& image, int quality, const im::CarriedMetadata& metadata) {
  return im::encode_image(
      image, {.format = im::ImageFormat::jpeg, .quality = quality, .progressive = true, .optimize_coding = true},
      metadata);
}

int scaled_side(int side, double scale) { return std::max(1, static_cast<int>(std::floor(side * scale))); }

// The rows [top, top + rows) of the image for each top, one below the other,
// in memory. (Copied by hand: libvips 8.14 can crash joining many crops of
// one image.)
VImage stacked_rows(const VImage& image, const std::vector<int>& tops, int rows) {
  const std::size_t strip_bytes = static_cast<std::size_t>(image.width()) * image.bands() * rows;
  const std::size_t total = strip_bytes * tops.size();
  std::unique_ptr<unsigned char, decltype(&g_free)> out(static_cast<unsigned char*>(g_malloc(total)), &g_free);
  for (std::size_t i = 0; i < tops.size(); ++i) {
    VImage strip = im::decode_into_memory(im::crop_image(image, 0, tops[i], image.width(), rows));
    std::memcpy(out.get() + i * strip_bytes, vips_image_get_data(strip.get_image()), strip_bytes);
  }
  VImage stacked = VImage::new_from_memory_steal(out.release(), total, image.width(),
                                                 rows * static_cast<int>(tops.size()), image.bands(), image.format());
  return stacked.copy(VImage::option()->set("interpretation", image.interpretation()));
}

// Rows of one JPEG block row at 4:2:0 sampling.
constexpr int BLOCK_ROWS = 16;
// Block rows in the sample: enough spread over the picture to estimate its
// encoded size within a few per cent.
constexpr int MIN_SAMPLE_STRIPS = 24;
constexpr int SAMPLE_FRACTION = 16;

// Sizes of the JPEG encodings of one image. A full progressive encoding of a
// large photo costs about half a second, and a plain search over the
// qualities needs five or six; so sizes are first estimated from a sample of
// block rows spread evenly over the picture (a sixteenth of it), and only the
// encodings that decide the answer are made in full.
class JpegSizes {
 public:
  JpegSizes(const VImage& image, const im::CarriedMetadata& metadata) : image_(image), metadata_(metadata) {
    const int block_rows = image.height() / BLOCK_ROWS;
    const int strips = std::max(MIN_SAMPLE_STRIPS, block_rows / SAMPLE_FRACTION);
    if (block_rows <= strips) return;  // small enough: every estimate is a full encoding
    // Evenly over the whole height, so no band of the picture is left out.
    std::vector<int> tops;
    for (int i = 0; i < strips; ++i) tops.push_back(static_cast<int>((i + 0.5) * block_rows / strips) * BLOCK_ROWS);
    sample_ = stacked_rows(image, tops, BLOCK_ROWS);
    corner_ = im::decode_into_memory(im::crop_image(image, 0, 0, std::min(image.width(), BLOCK_ROWS), BLOCK_ROWS));
    scale_ = static_cast<double>(image.height()) / sample_.height();
  }

  std::int64_t estimate(int quality) {
    if (auto it = estimates_.find(quality); it != estimates_.end()) return it->second;
    std::int64_t size = 0;
    if (scale_ == 0) {
      const std::string& jpeg = small_.emplace(quality, encode_jpeg(image_, quality, metadata_)).first->second;
      size = static_cast<std::int64_t>(jpeg.size());
    } else {
      // Headers, tables and metadata come once per file: measured on a corner
      // block, they are taken out before the sample is scaled up.
      const auto fixed = static_cast<double>(encode_jpeg(corner_, quality, metadata_).size());
      const auto sampled = static_cast<double>(encode_jpeg(sample_, quality, metadata_).size());
      size = static_cast<std::int64_t>(fixed + std::max(0.0, sampled - fixed) * scale_);
    }
    estimates_[quality] = size;
    return size;
  }

  // The full encoding (a small image's is already at hand from its estimate).
  std::string full(int quality) {
    if (auto it = small_.find(quality); it != small_.end()) return it->second;
    return encode_jpeg(image_, quality, metadata_);
  }

 private:
  VImage image_;
  const im::CarriedMetadata& metadata_;
  VImage sample_;
  VImage corner_;
  double scale_ = 0;  // full height / sample height; 0 without a sample
  std::map<int, std::int64_t> estimates_;
  std::map<int, std::string> small_;  // full encodings made as estimates
};

// The best JPEG of the image within max_bytes: the highest quality of the
// steps that fits, or nullopt when even the lowest does not (and the caller
// shrinks the picture). Encoded sizes grow with quality, so the answer is the
// step whose full encoding fits while the next higher one's does not: what a
// plain binary search over full encodings finds. The estimates only choose
// which steps to encode first. Every conclusion, a lower quality or none at
// all, rests on full encodings: a sample of rows can misjudge a picture whose
// detail is uneven (a smooth sky over a busy street) by far more than any
// safety margin would cover.
std::optional<std::string> best_jpeg_within(const VImage& image, const im::CarriedMetadata& metadata,
                                            std::int64_t max_bytes) {
  JpegSizes sizes(image, metadata);
  const int lowest = static_cast<int>(JPEG_QUALITY_STEPS.size()) - 1;
  const auto quality_at = [](int index) { return JPEG_QUALITY_STEPS[static_cast<std::size_t>(index)]; };

  // Where the estimates put the answer: the best quality whose estimate
  // fits, found by binary search, or none at all.
  int guess = lowest;
  const bool none_fits = sizes.estimate(quality_at(lowest)) > max_bytes;
  if (!none_fits) {
    int low = 0;
    int high = lowest - 1;
    while (low <= high) {
      const int mid = (low + high) / 2;
      if (sizes.estimate(quality_at(mid)) <= max_bytes) {
        guess = mid;
        high = mid - 1;
      } else {
        low = mid + 1;
      }
    }
  }

  // Full encodings narrow the answer down to the steps after `over` up to
  // `fit`: every step at or before `over` is too large, the step `fit` fits
  // (lowest + 1 while none is known to).
  int over = -1;
  int fit = lowest + 1;
  std::string best;
  const auto probe = [&](int index) {
    std::string jpeg = sizes.full(quality_at(index));
    if (static_cast<std::int64_t>(jpeg.size()) <= max_bytes) {
      fit = index;
      best = std::move(jpeg);
    } else {
      over = index;
    }
  };
  // When the estimates are right, the guessed step and the one above it
  // settle the answer; the one above comes first, so that its encoding (too
  // large) is dropped before the one that is kept is made. When nothing is
  // expected to fit, the lowest quality alone tells.
  if (none_fits) {
    probe(lowest);
  } else {
    if (guess > 0) probe(guess - 1);
    if (over == guess - 1) probe(guess);
  }
  // Otherwise the steps still open are searched plainly.
  while (fit - over > 1) probe((over + fit) / 2);
  if (fit > lowest) return std::nullopt;
  return best;
}

// ---- walking folders ---------------------------------------------------------------

// Sort key of a file name: its characters lower-cased as Unicode text, so
// "A.jpg" sorts before "b.png". Bytes that are no UTF-8 keep a place of their
// own above every character.
std::u32string casefold(std::string_view name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= name.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto cc = static_cast<unsigned char>(name[i + k]);
      valid = (cc >> 6) == 0x2;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid) {
      out.push_back(0x110000u + c);
      ++i;
      continue;
    }
    if (utf8 != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    } else if (cp < 0x80) {
      cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

void walk_files_root_first(const fs::path& folder, const std::string& relative, std::set<FolderId>& entered,
                           std::vector<ImportCandidate>& out) {
  auto id = folder_id(folder);
  // A folder entered once (by device and inode) is never walked again: a link
  // back up would never end, and a link to a folder already walked would
  // import its files twice.
  if (!id || entered.contains(*id)) return;
  entered.insert(*id);

  std::vector<std::pair<std::u32string, std::string>> children;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    children.emplace_back(casefold(name), std::move(name));
  }
  if (ec) children.clear();  // an unreadable folder gives nothing
  std::sort(children.begin(), children.end());

  auto shown = [&](const std::string& name) { return relative.empty() ? name : relative + "/" + name; };
  for (const auto& [key, name] : children) {
    std::error_code kind;
    if (fs::is_regular_file(folder / name, kind)) out.push_back({folder / name, shown(name)});
  }
  for (const auto& [key, name] : children) {
    std::error_code kind;
    if (fs::is_directory(folder / name, kind)) walk_files_root_first(folder / name, shown(name), entered, out);
  }
}

std::string last_component(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();  // "scans/"
  return p.filename().string();
}

bool supported_extension(const fs::path& path) {
  std::string ext = core::to_lower_ascii(path.extension().string());
  if (!ext.empty()) ext.erase(0, 1);  // the dot
  return std::find(SUPPORTED_IMAGE_EXTENSIONS.begin(), SUPPORTED_IMAGE_EXTENSIONS.end(), ext) !=
         SUPPORTED_IMAGE_EXTENSIONS.end();
}

// Copies source to a new target byte for byte and gives it the source's
// access and modification times.
void copy_with_times(const fs::path& source, const fs::path& target) {
  fs::copy_file(source, target, fs::copy_options::none);
  struct stat st {};
  const struct timespec* times = nullptr;
  struct timespec both[2];
  if (::stat(source.c_str(), &st) == 0) {
    both[0] = st.st_atim;
    both[1] = st.st_mtim;
    times = both;
  }
  if (times == nullptr || ::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    const int e = errno;
    std::error_code ignored;
    fs::remove(target, ignored);
    throw std::system_error(e, std::generic_category(), "copy times to " + target.string());
  }
}

}  // namespace

RecompressedImage recompress_oversized_image(const fs::path& source, std::int64_t max_bytes) {
  VImage image;
  try {
    // One pass over the file: decoding it into memory below is also the
    // integrity check, so a damaged file fails there.
    image = im::open_image_file(source, {.max_pixels = im::DEFAULT_MAX_PIXELS, .sequential = true});
  } catch (const im::ImageTooLargeError&) {
    throw ImageImportError("图片分辨率过大，无法压缩");
  }
  // The EXIF block travels with the pixels as they are stored (orientation
  // included). An RGB colour profile does too: the pixels keep their values,
  // and without it wide-gamut photos would show dull.
  im::CarriedMetadata carried = im::metadata_of(image);
  const bool rgb_source = image.bands() >= 3 && image.interpretation() != VIPS_INTERPRETATION_CMYK;
  if (!rgb_source) carried.icc.reset();

  VImage flat = im::flatten_on_white(image);
  const std::int64_t pixels = static_cast<std::int64_t>(flat.width()) * flat.height();
  VImage base;
  if (pixels > MAX_IMPORT_IMAGE_PIXELS) {
    const double factor = std::sqrt(static_cast<double>(MAX_IMPORT_IMAGE_PIXELS) / static_cast<double>(pixels));
    base = im::resize_lanczos3(flat, scaled_side(flat.width(), factor), scaled_side(flat.height(), factor));
  } else {
    // Every attempt below encodes the same pixels: decode them once. Parked
    // in a temporary file, they leave the heap to the encoder, whose
    // progressive mode holds the whole image's coefficients (about as much
    // again as the pixels).
    base = im::decode_into_temporary_file(flat);
  }

  double scale = 1.0;
  for (int step = 0; step < MAX_COMPRESSION_SCALE_STEPS; ++step) {
    const int width = scaled_side(base.width(), scale);
    const int height = scaled_side(base.height(), scale);
    VImage target = width == base.width() && height == base.height() ? base : im::resize_lanczos3(base, width, height);
    if (auto jpeg = best_jpeg_within(target, carried, max_bytes)) return {std::move(*jpeg), width, height};
    scale *= COMPRESSION_SCALE_FACTOR;
    if (scale < MIN_COMPRESSION_SCALE) break;
  }
  throw ImageImportError("图片压缩后仍然超过大小限制");
}

nlohmann::json ImportedItem::to_json() const {
  return {{"filename", filename}, {"original_name", original_name},
          {"size", size},         {"width", width},
          {"height", height},     {"url", url}};
}

nlohmann::json ImportResult::to_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) list.push_back(item.to_json());
  nlohmann::json out = {
      {"success", success}, {"source", source}, {"items", list}, {"skipped", skipped}, {"error", error}};
  if (limit) out["limit"] = *limit;
  return out;
}

std::vector<ImportCandidate> candidate_paths(const std::vector<fs::path>& entries) {
  std::vector<ImportCandidate> out;
  // One record for the whole list: two copied entries that lead to one folder
  // bring its files once.
  std::set<FolderId> entered;
  for (const auto& entry : entries) {
    std::error_code ec;
    if (fs::is_directory(entry, ec)) {
      walk_files_root_first(entry, "", entered, out);
    } else {
      // A file, or something that is neither (gone since it was copied): it
      // stands for itself and is refused when it is checked.
      out.push_back({entry, last_component(entry)});
    }
  }
  return out;
}

std::optional<ImportedItem> copy_valid_image(const ImportCandidate& candidate, const fs::path& upload_dir) {
  if (!supported_extension(candidate.path)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(candidate.path, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(candidate.path, ec);
  if (ec || size == 0) return std::nullopt;

  const storage::FileStore store(upload_dir);
  ImportedItem item;
  item.original_name = candidate.display_name;
  if (static_cast<std::int64_t>(size) > MAX_IMAGE_BYTES) {
    // Recompression decodes every pixel, so it checks the file as well.
    RecompressedImage jpeg;
    try {
      jpeg = recompress_oversized_image(candidate.path, MAX_IMAGE_BYTES);
    } catch (const core::AppError&) {
      return std::nullopt;
    }
    item.filename = storage::FileStore::allocate_name("jpg", UPLOAD_PREFIX);
    core::write_new_file(store.path_for_new(item.filename), jpeg.jpeg);
    item.size = jpeg.jpeg.size();
    item.width = jpeg.width;
    item.height = jpeg.height;
  } else {
    try {
      VImage image = im::open_image_file(candidate.path, {.sequential = true});
      im::verify_image(image);
      item.width = image.width();
      item.height = image.height();
    } catch (const im::ImageDecodeError&) {
      return std::nullopt;
    }
    const std::string ext = core::to_lower_ascii(candidate.path.extension().string());
    item.filename = storage::FileStore::allocate_name(ext, UPLOAD_PREFIX);
    copy_with_times(candidate.path, store.path_for_new(item.filename));
    item.size = size;
  }
  item.url = std::string(URL_PREFIX) + item.filename;
  return item;
}

ImportResult import_image_paths(const std::vector<fs::path>& entries, const fs::path& upload_dir, int max_files) {
  fs::create_directories(upload_dir);
  ImportResult result;
  result.source = "paths";
  result.limit = max_files;
  for (const auto& candidate : candidate_paths(entries)) {
    if (static_cast<int>(result.items.size()) >= max_files) {
      ++result.skipped;
      continue;
    }
    if (auto item = copy_valid_image(candidate, upload_dir)) {
      result.items.push_back(std::move(*item));
    } else {
      ++result.skipped;
    }
  }
  result.success = !result.items.empty();
  if (!result.success) result.error = "剪贴板中没有可用图片";
  return result;
}

}  // namespace lumidrel::imaging
