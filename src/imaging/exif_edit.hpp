#pragma once
// Byte-level edits of EXIF data and of the metadata blocks inside encoded
// files. libvips rewrites EXIF on every save and always puts an orientation
// tag in it; these edits let a saved file say exactly what we mean (an
// upright copy has no orientation tag at all, a copy without EXIF has none).
// Every edit keeps the layout of the data it touches, so offsets inside it
// stay valid.
#include <optional>
#include <string>
#include <string_view>

namespace lumidrel::imaging {

// EXIF data as libvips and JPEG carry it ("Exif\0\0" then a TIFF structure),
// or the bare TIFF structure as PNG and WEBP often do.

// The orientation tag (274) of the first image directory, when present.
std::optional<int> exif_orientation(std::string_view exif);
// Takes the orientation tag out of the first image directory in place.
// Returns false when there was none or the data is not EXIF we can read.
bool remove_exif_orientation(std::string& exif);
// Whether the data still holds any tag (or a further directory).
bool exif_has_entries(std::string_view exif);

enum class Container { jpeg, png, webp };

// Edits the EXIF block of an encoded file in place: removes its orientation
// tag. Files without an EXIF block are left alone.
void remove_orientation_in_file(std::string& file, Container container);
// Removes the whole EXIF block of an encoded JPEG or WEBP file.
void remove_exif_in_file(std::string& file, Container container);

// Writes the resolution (pixels per metre) into a BMP's info header.
void set_bmp_resolution(std::string& bmp, int x_pixels_per_metre, int y_pixels_per_metre);

}  // namespace lumidrel::imaging
