// The EXIF editor reads offsets and counts from files it is given: every
// read must stay inside the data, whatever the bytes say, and an edit must
// never change the size of what it edits.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "imaging/exif_edit.hpp"

namespace im = lumidrel::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the container, the rest is the data.
  const auto pick = data[0] % 4;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  if (pick == 0) {
    (void)im::exif_orientation(bytes);
    (void)im::exif_has_entries(bytes);
    std::string edited = bytes;
    if (im::remove_exif_orientation(edited) && edited.size() != bytes.size())
      throw std::logic_error("removing the orientation changed the size of the EXIF data");
    if (im::exif_orientation(edited)) throw std::logic_error("orientation still present after removal");
    return 0;
  }
  const im::Container container = pick == 1   ? im::Container::jpeg
                                  : pick == 2 ? im::Container::png
                                              : im::Container::webp;
  std::string edited = bytes;
  im::remove_orientation_in_file(edited, container);
  if (edited.size() != bytes.size()) throw std::logic_error("removing the orientation changed the file size");
  if (container != im::Container::png) {
    std::string without = bytes;
    im::remove_exif_in_file(without, container);
  }
  return 0;
}
