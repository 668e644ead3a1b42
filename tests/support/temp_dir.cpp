/*
 * Creates a uniquely named folder under the system temporary folder with mkdtemp, which fills in
 * the X's in place, and removes it recursively on destruction, ignoring errors.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace lumidrel::testing {

TempDir::TempDir() {
  auto tmpl = (std::filesystem::temp_directory_path() / "lumidrel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lumidrel::testing
