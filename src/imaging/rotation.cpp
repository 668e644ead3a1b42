#include "imaging/rotation.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "imaging/exif_edit.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"

namespace lumidrel::imaging {

namespace fs = std::filesystem;
namespace core = lumidrel::core;
namespace storage = lumidrel::storage;
using vips::VImage;

namespace {

// What a rotated copy is written as, by the source's extension, and which
// metadata it keeps. The resolution follows the image wherever the format
// can hold one. libvips writes no EXIF into TIFF files, so TIFF copies keep
// their profile and resolution only.
struct FormatRule {
  std::string_view extension;
  EncodeOptions encode;
  bool exif;
  bool icc;
};

const std::array<FormatRule, 7> FORMAT_RULES = {{
    {"jpg", {.format = ImageFormat::jpeg, .quality = 95, .chroma_subsampling = false}, true, true},
    {"jpeg", {.format = ImageFormat::jpeg, .quality = 95, .chroma_subsampling = false}, true, true},
    // Smallest files: the strongest compression with every filter tried.
    {"png", {.format = ImageFormat::png, .png_compression = 9, .png_filter = PngFilter::adaptive}, true, true},
    {"webp", {.format = ImageFormat::webp, .quality = 95}, true, true},
    {"bmp", {.format = ImageFormat::bmp}, false, false},
    {"tif", {.format = ImageFormat::tiff}, true, true},
    {"tiff", {.format = ImageFormat::tiff}, true, true},
}};

const FormatRule* rule_for(std::string_view extension) {
  for (const auto& rule : FORMAT_RULES)
    if (rule.extension == extension) return &rule;
  return nullptr;
}

int checked_degrees(const nlohmann::json& degrees) {
  // Only a JSON integer counts: true, 90.0 and "90" are all refused.
  if (degrees.is_number_unsigned()) {
    const auto v = degrees.get<std::uint64_t>();
    if (v == 90 || v == 180 || v == 270) return static_cast<int>(v);
  } else if (degrees.is_number_integer()) {
    const auto v = degrees.get<std::int64_t>();
    if (v == 90 || v == 180 || v == 270) return static_cast<int>(v);
  }
  throw ImageRotationError("旋转角度无效");
}

// A turn of the stored pixels: a horizontal flip (or none), then a
// clockwise turn by a number of quarter turns.
struct Turn {
  bool flip = false;
  int quarters = 0;
};

// The stored pixels of an image with the given EXIF orientation, put upright
// and then turned clockwise by `degrees`, as one turn: the two steps would
// otherwise each pass over every pixel of a large photo.
Turn upright_then_turned(int orientation, int degrees) {
  // What each orientation asks a viewer to do with the stored pixels. A
  // transposition, for one, is a flip followed by three quarter turns.
  static constexpr std::array<Turn, 9> UPRIGHT = {{
      {false, 0},
      {false, 0},
      {true, 0},
      {false, 2},
      {true, 2},
      {true, 3},
      {false, 1},
      {true, 1},
      {false, 3},
  }};
  Turn turn = orientation >= 1 && orientation <= 8 ? UPRIGHT[static_cast<std::size_t>(orientation)] : Turn{};
  turn.quarters = (turn.quarters + degrees / 90) % 4;
  return turn;
}

VImage apply(const VImage& image, Turn turn) {
  static constexpr std::array<VipsAngle, 4> ANGLES = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
  VImage out = turn.flip ? image.flip(VIPS_DIRECTION_HORIZONTAL) : image;
  return turn.quarters == 0 ? out : out.rot(ANGLES[static_cast<std::size_t>(turn.quarters)]);
}

std::string lower_extension(const fs::path& path) {
  auto ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return core::to_lower_ascii(ext);
}

// One copy written to its temporary name, waiting to be moved into place.
struct Prepared {
  std::string role;
  RotatedCopy answer;
  fs::path temporary;
  fs::path final_path;
};

// Made inside the handler of the first failure, which it carries as its
// nested exception.
class CleanupFailed : public ImageRotationError, public std::nested_exception {
 public:
  CleanupFailed() : AppError(core::ErrorKind::InvalidValue, MESSAGE), ImageRotationError(MESSAGE) {}

 private:
  static constexpr const char* MESSAGE = "图片旋转失败且临时文件清理失败";
};

void remove_if_there(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw std::system_error(ec, "remove " + path.string());
}

// Turns one stored image into a copy under a temporary name.
Prepared rotate_one(const storage::FileStore& store, const std::string& role, const std::string& name, int degrees) {
  const fs::path source = store.existing_path(name);
  const std::string extension = lower_extension(source);
  const FormatRule* rule = rule_for(extension);
  if (rule == nullptr) throw ImageRotationError("图片格式不支持旋转");

  Prepared out;
  out.role = role;
  out.answer.filename = storage::FileStore::allocate_name(extension, "rotated_");
  out.answer.url = store.url_prefix() + "/" + out.answer.filename;
  out.final_path = store.path_for_new(out.answer.filename);
  out.temporary = store.path_for_new("." + out.answer.filename + ".tmp");

  VImage image;
  try {
    image = open_image_file(source, {.max_pixels = ROTATION_MAX_IMAGE_PIXELS, .sequential = true});
  } catch (const ImageTooLargeError&) {
    throw ImageRotationError("图片尺寸过大，无法旋转");
  }
  // The decoder shows an animated PNG as its first frame alone; a copy of it
  // would quietly lose the rest, so it is refused like any other animation.
  if (frame_count(image) > 1 || png_file_is_animated(source)) throw ImageRotationError("暂不支持多帧图片旋转");
  const int orientation = image.get_typeof(VIPS_META_ORIENTATION) != 0 ? image.get_int(VIPS_META_ORIENTATION) : 1;

  // The metadata of the upright image: its EXIF without the orientation tag
  // (the pixels will be upright), kept only when anything else is left in it.
  CarriedMetadata carried = metadata_of(image);
  if (carried.exif) {
    remove_exif_orientation(*carried.exif);
    if (!rule->exif || !exif_has_entries(*carried.exif)) carried.exif.reset();
  }
  if (!rule->icc) carried.icc.reset();

  const Turn turn = upright_then_turned(orientation, degrees);
  // Turning reads the picture in another order than it is stored, so it is
  // decoded first, into a temporary file the system caches: the heap then
  // holds little more than the encoder's buffers even for a large photo.
  // (A source stored turned the other way needs no turn and streams through.)
  VImage turned = turn.flip || turn.quarters != 0 ? apply(decode_into_temporary_file(image), turn) : image;
  if (rule->encode.format == ImageFormat::jpeg) {
    const bool grey_or_rgb =
        turned.format() == VIPS_FORMAT_UCHAR &&
        (turned.bands() == 1 || (turned.bands() == 3 && turned.interpretation() == VIPS_INTERPRETATION_sRGB));
    if (!grey_or_rgb) {
      // JPEG holds grey or RGB: other pixels (transparent, CMYK, 16-bit) are
      // brought to RGB, transparency on white. A CMYK profile no longer
      // describes them; the encoder drops a profile that does not fit.
      turned = flatten_on_white(turned);
    }
  } else if (rule->encode.format == ImageFormat::webp ||
             (rule->encode.format == ImageFormat::bmp &&
              !(turned.format() == VIPS_FORMAT_UCHAR && turned.bands() <= 4 &&
                turned.interpretation() != VIPS_INTERPRETATION_CMYK))) {
    turned = to_srgb8(turned);
  }

  out.answer.width = turned.width();
  out.answer.height = turned.height();
  std::string bytes = encode_image(turned, rule->encode, carried);
  try {
    core::write_new_file(out.temporary, bytes);
  } catch (...) {
    std::error_code ec;
    fs::remove(out.temporary, ec);
    throw;
  }
  return out;
}

}  // namespace

RotatedCopies rotate_stored_images(const storage::FileStore& store, const RotationSources& sources,
                                   const nlohmann::json& degrees) {
  const int turn = checked_degrees(degrees);
  bool has_original = false;
  for (const auto& [role, name] : sources) has_original = has_original || role == "original";
  if (sources.empty() || !has_original) throw ImageRotationError("缺少原图");
  for (const auto& [role, name] : sources)
    if (role != "original" && role != "result") throw ImageRotationError("图片角色无效");

  std::vector<Prepared> prepared;
  try {
    for (const auto& [role, name] : sources) prepared.push_back(rotate_one(store, role, name, turn));
    // Every copy is ready: only now do the final names appear.
    for (const auto& p : prepared) core::move_file_into_place(p.temporary, p.final_path);
  } catch (...) {
    bool cleaned = true;
    for (const auto& p : prepared) {
      for (const auto& path : {p.temporary, p.final_path}) {
        try {
          remove_if_there(path);
        } catch (const std::exception&) {
          cleaned = false;
        }
      }
    }
    if (!cleaned) throw CleanupFailed();
    throw;
  }

  RotatedCopies answers;
  for (auto& p : prepared) answers.emplace_back(p.role, std::move(p.answer));
  return answers;
}

}  // namespace lumidrel::imaging
