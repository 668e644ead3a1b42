#pragma once
// The upload store: turns file names received from the page into paths that
// cannot leave the storage root, and makes fresh random names for new files.
// Only bare names travel between the page and the routes; every one of them
// goes through here.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace lumidrel::storage {

// A name or extension the store cannot use: an invalid value (answers 400
// when a route lets it through).
class FileStoreError : public core::InvalidValueError {
 public:
  explicit FileStoreError(std::string message)
      : AppError(core::ErrorKind::InvalidValue, message), InvalidValueError(message) {}
};
// Names that are blank, escape the root, or carry an invalid extension.
class UnsafeFileNameError : public FileStoreError {
 public:
  explicit UnsafeFileNameError(std::string message)
      : AppError(core::ErrorKind::InvalidValue, message), FileStoreError(message) {}
};
// A safe name with nothing stored under it: not found (404).
class StoredFileNotFound : public core::NotFoundError {
 public:
  explicit StoredFileNotFound(std::string name)
      : AppError(core::ErrorKind::NotFound, "文件不存在"), NotFoundError("文件不存在"), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

struct StoredFile {
  std::string name;            // the name as it was passed
  std::filesystem::path path;  // resolved, inside the root
  std::string url;             // url_prefix + "/" + name
};

class FileStore {
 public:
  // The root is made absolute with every symbolic link resolved; the prefix is
  // normalised to "/" + prefix without surrounding slashes.
  explicit FileStore(const std::filesystem::path& root, std::string_view url_prefix = "/uploads");

  const std::filesystem::path& root() const { return root_; }
  const std::string& url_prefix() const { return url_prefix_; }

  // Resolved path of an existing file or folder; StoredFileNotFound otherwise.
  std::filesystem::path existing_path(std::string_view name) const;
  // Creates the root when missing, then resolves the name (which need not exist).
  std::filesystem::path path_for_new(std::string_view name) const;
  StoredFile stored_file(std::string_view name) const;

  // prefix + 32 random lowercase hex digits + "." + extension (lowercased,
  // leading dots removed). UnsafeFileNameError "扩展名无效" for an empty
  // extension or one holding "/", "\" or ":".
  static std::string allocate_name(std::string_view extension, std::string_view prefix = {});

  // The resolution every operation above uses; public for callers that only
  // need the check.
  std::filesystem::path resolve(std::string_view name) const;

 private:
  std::filesystem::path root_;
  std::string url_prefix_;
};

}  // namespace lumidrel::storage
