#include "imaging/image_encode.hpp"

#include <glib.h>

#include <cstring>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/numbers.hpp"
#include "imaging/exif_edit.hpp"
#include "imaging/image_io.hpp"

namespace lumidrel::imaging {

using vips::VError;
using vips::VImage;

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
    core::move_file_into_place(temporary, path);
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
