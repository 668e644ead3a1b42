#pragma once
// File helpers. Files that another thread or process reads are always replaced
// through write_file_atomic so a reader never sees half a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumidrel::core {

// Writes to a temporary name in the same folder, flushes it to disk and renames
// it over the target. The new file gets the given permission bits from the
// start, so a secret never sits readable by others even for a moment. Throws
// std::system_error on failure (the target is untouched).
void write_file_atomic(const std::filesystem::path& target, std::string_view content, unsigned mode = 0644);
// The same through a temporary name the caller chose (it must not exist yet,
// and lie in the target's folder); the temporary file is removed on failure.
void write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temporary,
                           std::string_view content, unsigned mode = 0644);
// Flushes a finished file to disk and renames it over target (same folder,
// or at least the same file system). On failure the source stays where it
// was, for its owner to remove. Throws std::system_error.
void move_file_into_place(const std::filesystem::path& source, const std::filesystem::path& target);
// Whole file as bytes; throws std::system_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
std::optional<std::string> try_read_file(const std::filesystem::path& path);

// Creates target with content (and the given permission bits) only if nothing
// is there yet; the file appears whole or not at all. Returns false, leaving
// the existing file alone, when target already exists. Throws std::system_error
// on any other failure.
// Appends data with one write on a descriptor opened for appending, so whole
// lines from several processes never interleave inside each other (the file is
// created when missing). Throws std::system_error on failure.
void append_to_file(const std::filesystem::path& path, std::string_view data);

bool create_file_exclusive(const std::filesystem::path& target, std::string_view content, unsigned mode = 0600);

// A file made under a fresh name and written piece by piece (for example
// while a request body streams in). Nobody else knows the name until the
// writer is done, so it needs no temporary name; a writer dropped before
// close() removes what it wrote. Failures throw std::system_error.
class NewFileWriter {
 public:
  explicit NewFileWriter(std::filesystem::path path, unsigned mode = 0644);
  ~NewFileWriter();
  NewFileWriter(const NewFileWriter&) = delete;
  NewFileWriter& operator=(const NewFileWriter&) = delete;

  void write(std::string_view data);
  // Closes the file and keeps it.
  void close();
  const std::filesystem::path& path() const { return path_; }
  std::uintmax_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

// An open file descriptor, closed when the holder goes (replies that stream a
// file after their handler returned share one).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// The content type a file is served with, by its extension (case ignored).
// Files that came from outside (uploads, results) get image_content_type_for:
// raster image types only, so a stored file is never answered as a page or a
// script, whatever its name. content_type_for adds the page's own asset types
// (scripts, styles, HTML, SVG, fonts). application/octet-stream otherwise.
std::string image_content_type_for(const std::filesystem::path& path);
std::string content_type_for(const std::filesystem::path& path);

// Creates path (which must not exist) with content; on failure nothing is left.
void write_new_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);

}  // namespace lumidrel::core
