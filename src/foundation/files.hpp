#pragma once
// File helpers. Files that another thread or process reads are always replaced
// through write_file_atomic so a reader never sees half a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumidrel::foundation {

// Writes to a temporary name in the same folder, flushes it to disk and renames
// it over the target. Throws std::system_error on failure (the target is untouched).
void write_file_atomic(const std::filesystem::path& target, std::string_view content);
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

}  // namespace lumidrel::foundation
