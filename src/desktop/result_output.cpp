/*
 * Turns the page's format request into an OutputChoice and writes a result file in that format.
 * output_choice checks the name against the format table and clamps the quality. write_result_file
 * encodes through convert_for_output and writes atomically, or, when no conversion is needed,
 * falls back to copy_file_with_times. That function copies bytes, permission bits and times into a
 * temporary beside the target and moves it into place, removing the temporary on failure.
 */
#include "desktop/result_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "imaging/image_io.hpp"

namespace lumidrel::desktop {

namespace fs = std::filesystem;
namespace im = imaging;

namespace {

// The "jpg" alias is not listed here; output_choice maps it to the jpeg entry.
constexpr OutputFormat OUTPUT_FORMATS[] = {
    {"png", im::ImageFormat::png, "PNG", ".png", "image/png"},
    {"jpeg", im::ImageFormat::jpeg, "JPEG", ".jpg", "image/jpeg"},
    {"webp", im::ImageFormat::webp, "WEBP", ".webp", "image/webp"},
};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A short temporary name in the target's folder: the target's own name may
// already use the whole length a file name may have.
fs::path temporary_beside(const fs::path& target) {
  // The random part keeps concurrent writers in one folder apart; O_EXCL in the copy rejects a
  // collision instead of overwriting.
  return target.parent_path() / (".lumidrel-" + core::random_hex(8) + ".tmp");
}

}  // namespace

std::optional<OutputChoice> output_choice(std::string_view format, std::optional<double> quality) {
  const std::string asked = core::to_lower_ascii(core::trim(format));
  if (asked.empty()) return std::nullopt;
  const OutputFormat* found = nullptr;
  for (const auto& f : OUTPUT_FORMATS) {
    if (asked == f.name || (asked == "jpg" && f.format == im::ImageFormat::jpeg)) found = &f;
  }
  if (!found) throw core::InvalidValueError(UNSUPPORTED_OUTPUT_FORMAT);
  OutputChoice choice{found};
  // The value is clamped and then truncated: 0.5 gives 1, 150 gives 100, 92.7 gives 92. NaN or
  // infinity keeps the default of 92.
  if (quality && std::isfinite(*quality)) choice.quality = static_cast<int>(std::clamp(*quality, 1.0, 100.0));
  return choice;
}

std::optional<std::string> convert_for_output(const fs::path& source, const OutputChoice& choice) {
  const vips::VImage image = im::open_image_file(source);
  // Returns nullopt whatever the quality, so asking for JPEG at 50 on a file already in JPEG does
  // not re-encode it.
  if (im::source_format(image) == choice.format->source_format) return std::nullopt;
  // JPEG has no transparency: transparent areas become white, as every image
  // program shows them.
  const vips::VImage ready =
      choice.format->format == im::ImageFormat::jpeg ? im::flatten_on_white(image) : im::to_srgb8(image);
  return im::encode_image(ready, {.format = choice.format->format, .quality = choice.quality}, im::metadata_of(image));
}

std::string with_output_extension(const std::string& name, const OutputFormat& format) {
  const fs::path as_path(name);
  const std::string ext = core::to_lower_ascii(as_path.extension().string());
  const bool image_ext = ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".bmp" ||
                         ext == ".tif" || ext == ".tiff";
  // Examples with JPEG: "a.TIFF" gives "a.jpg", "notes.txt" gives "notes.txt.jpg", and "a" gives
  // "a.jpg".
  return (image_ext ? name.substr(0, name.size() - ext.size()) : name) + format.extension;
}

void copy_file_with_times(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("open " + source.string());
  const core::UniqueFd in_fd(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) throw_errno("stat " + source.string());
  const fs::path tmp = temporary_beside(target);
  // Only the permission bits of the source are kept, and the process umask still applies.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) throw_errno("create " + tmp.string());
  try {
    const core::UniqueFd out_fd(out);
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0) {
        // A read or write interrupted by a signal is retried, and short writes loop until the
        // whole block is written.
        if (errno == EINTR) continue;
        throw_errno("read " + source.string());
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          throw_errno("write " + tmp.string());
        }
        done += w;
      }
    }
    // Times are set after all the data is written, since later writes would change the
    // modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) throw_errno("set times of " + tmp.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  try {
    // If moving into place fails, the temporary is removed as well.
    core::move_file_into_place(tmp, target);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void write_result_file(const fs::path& source, const fs::path& target, const std::optional<OutputChoice>& choice) {
  if (choice) {
    // nullopt means the file is already in the chosen format, so it falls through to the byte
    // copy.
    if (auto bytes = convert_for_output(source, *choice)) {
      core::write_file_atomic_via(target, temporary_beside(target), *bytes);
      return;
    }
  }
  copy_file_with_times(source, target);
}

}  // namespace lumidrel::desktop
