#include "imaging/exif_edit.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace lumidrel::imaging {

namespace {

constexpr std::string_view EXIF_HEADER("Exif\0\0", 6);
constexpr std::uint16_t ORIENTATION_TAG = 274;
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::size_t ENTRY_SIZE = 12;

// A view of writable bytes, so the same code edits a block on its own or
// inside a whole encoded file.
struct Bytes {
  unsigned char* data;
  std::size_t size;
};

// The first image directory of a TIFF structure, with every field of it
// known to lie inside the data.
struct Directory {
  bool little_endian = true;
  std::size_t count_at = 0;  // offset of the entry count
  std::uint16_t count = 0;
};

std::uint32_t get(const unsigned char* p, int width, bool little) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    const int shift = little ? 8 * i : 8 * (width - 1 - i);
    v |= static_cast<std::uint32_t>(p[i]) << shift;
  }
  return v;
}

void put(unsigned char* p, std::uint32_t v, int width, bool little) {
  for (int i = 0; i < width; ++i) {
    const int shift = little ? 8 * i : 8 * (width - 1 - i);
    p[i] = static_cast<unsigned char>((v >> shift) & 0xFF);
  }
}

std::optional<Directory> first_directory(Bytes b) {
  std::size_t base = 0;
  if (b.size >= EXIF_HEADER.size() && std::memcmp(b.data, EXIF_HEADER.data(), EXIF_HEADER.size()) == 0)
    base = EXIF_HEADER.size();
  if (b.size < base + 8) return std::nullopt;
  Directory d;
  if (b.data[base] == 'I' && b.data[base + 1] == 'I') {
    d.little_endian = true;
  } else if (b.data[base] == 'M' && b.data[base + 1] == 'M') {
    d.little_endian = false;
  } else {
    return std::nullopt;
  }
  if (get(b.data + base + 2, 2, d.little_endian) != 42) return std::nullopt;
  const std::size_t offset = get(b.data + base + 4, 4, d.little_endian);
  d.count_at = base + offset;
  if (offset < 8 || d.count_at + 2 > b.size) return std::nullopt;
  d.count = static_cast<std::uint16_t>(get(b.data + d.count_at, 2, d.little_endian));
  // The entries and the offset of the next directory.
  if (d.count_at + 2 + d.count * ENTRY_SIZE + 4 > b.size) return std::nullopt;
  return d;
}

unsigned char* entry(Bytes b, const Directory& d, std::size_t i) { return b.data + d.count_at + 2 + i * ENTRY_SIZE; }

std::optional<std::size_t> find_tag(Bytes b, const Directory& d, std::uint16_t tag) {
  for (std::size_t i = 0; i < d.count; ++i)
    if (get(entry(b, d, i), 2, d.little_endian) == tag) return i;
  return std::nullopt;
}

bool remove_orientation(Bytes b) {
  // A damaged or hand-made directory can carry the tag more than once; a
  // viewer that finds a second one after the first is gone would turn the
  // upright copy again, so every copy goes. Each pass shortens the directory,
  // so the loop ends.
  bool removed_any = false;
  while (auto d = first_directory(b)) {
    auto i = find_tag(b, *d, ORIENTATION_TAG);
    if (!i) break;
    // Later entries move up by one, the next-directory offset follows them, and
    // the freed twelve bytes are zeroed; nothing else moves.
    unsigned char* removed = entry(b, *d, *i);
    unsigned char* end = entry(b, *d, d->count) + 4;
    std::memmove(removed, removed + ENTRY_SIZE, static_cast<std::size_t>(end - removed - ENTRY_SIZE));
    std::memset(end - ENTRY_SIZE, 0, ENTRY_SIZE);
    put(b.data + d->count_at, d->count - 1u, 2, d->little_endian);
    removed_any = true;
  }
  return removed_any;
}

Bytes view(std::string& s, std::size_t at = 0, std::size_t n = std::string::npos) {
  n = std::min(n, s.size() - at);
  return {reinterpret_cast<unsigned char*>(s.data()) + at, n};
}

// ---- containers ---------------------------------------------------------------

// The EXIF block of a JPEG: offset of its APP1 marker and the segment length
// (marker excluded).
struct Segment {
  std::size_t marker_at = 0;
  std::size_t length = 0;
};

std::optional<Segment> jpeg_exif_segment(const std::string& f) {
  if (f.size() < 4 || static_cast<unsigned char>(f[0]) != 0xFF || static_cast<unsigned char>(f[1]) != 0xD8)
    return std::nullopt;
  std::size_t pos = 2;
  while (pos + 4 <= f.size()) {
    if (static_cast<unsigned char>(f[pos]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(f[pos + 1]);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data: no more metadata
    const std::size_t length = get(reinterpret_cast<const unsigned char*>(f.data()) + pos + 2, 2, false);
    if (length < 2 || pos + 2 + length > f.size()) return std::nullopt;
    if (marker == 0xE1 && length >= 2 + EXIF_HEADER.size() && f.compare(pos + 4, EXIF_HEADER.size(), EXIF_HEADER) == 0)
      return Segment{pos, length};
    pos += 2 + length;
  }
  return std::nullopt;
}

std::uint32_t crc32(const unsigned char* p, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Calls fn(type_at, data_at, data_length) for each PNG chunk until it returns true.
template <typename Fn>
void each_png_chunk(std::string& f, Fn fn) {
  std::size_t pos = 8;
  while (pos + 12 <= f.size()) {
    const std::size_t length = get(view(f, pos).data, 4, false);
    if (pos + 12 + length > f.size()) return;
    if (fn(pos + 4, pos + 8, length)) return;
    pos += 12 + length;
  }
}

// Calls fn(chunk_at, data_at, data_length) for each WEBP chunk until it returns true.
template <typename Fn>
void each_webp_chunk(std::string& f, Fn fn) {
  if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WEBP") != 0) return;
  std::size_t pos = 12;
  while (pos + 8 <= f.size()) {
    const std::size_t length = get(view(f, pos + 4).data, 4, true);
    if (pos + 8 + length > f.size()) return;
    if (fn(pos, pos + 8, length)) return;
    pos += 8 + length + (length & 1);
  }
}

constexpr unsigned char VP8X_EXIF_FLAG = 0x08;

}  // namespace

std::optional<int> exif_orientation(std::string_view exif) {
  std::string copy(exif);
  Bytes b = view(copy);
  auto d = first_directory(b);
  if (!d) return std::nullopt;
  auto i = find_tag(b, *d, ORIENTATION_TAG);
  if (!i) return std::nullopt;
  const unsigned char* e = entry(b, *d, *i);
  if (get(e + 2, 2, d->little_endian) != TYPE_SHORT || get(e + 4, 4, d->little_endian) < 1) return std::nullopt;
  return static_cast<int>(get(e + 8, 2, d->little_endian));
}

bool remove_exif_orientation(std::string& exif) { return remove_orientation(view(exif)); }

bool exif_has_entries(std::string_view exif) {
  std::string copy(exif);
  Bytes b = view(copy);
  auto d = first_directory(b);
  if (!d) return false;
  return d->count > 0 || get(entry(b, *d, d->count), 4, d->little_endian) != 0;
}

void remove_orientation_in_file(std::string& file, Container container) {
  switch (container) {
    case Container::jpeg:
      if (auto s = jpeg_exif_segment(file)) remove_orientation(view(file, s->marker_at + 4, s->length - 2));
      return;
    case Container::png:
      each_png_chunk(file, [&](std::size_t type_at, std::size_t data_at, std::size_t length) {
        if (file.compare(type_at, 4, "eXIf") != 0) return false;
        if (remove_orientation(view(file, data_at, length))) {
          Bytes typed = view(file, type_at, 4 + length);
          put(view(file, data_at + length).data, crc32(typed.data, typed.size), 4, false);
        }
        return true;
      });
      return;
    case Container::webp:
      each_webp_chunk(file, [&](std::size_t chunk_at, std::size_t data_at, std::size_t length) {
        if (file.compare(chunk_at, 4, "EXIF") != 0) return false;
        remove_orientation(view(file, data_at, length));
        return true;
      });
      return;
  }
}

void remove_exif_in_file(std::string& file, Container container) {
  if (container == Container::jpeg) {
    if (auto s = jpeg_exif_segment(file)) file.erase(s->marker_at, 2 + s->length);
    return;
  }
  if (container != Container::webp) return;
  std::optional<std::pair<std::size_t, std::size_t>> exif;  // chunk offset, whole chunk size
  std::optional<std::size_t> vp8x_flags;
  each_webp_chunk(file, [&](std::size_t chunk_at, std::size_t data_at, std::size_t length) {
    if (file.compare(chunk_at, 4, "VP8X") == 0 && length >= 1) vp8x_flags = data_at;
    if (file.compare(chunk_at, 4, "EXIF") == 0) exif = {chunk_at, 8 + length + (length & 1)};
    return false;
  });
  if (!exif) return;
  file.erase(exif->first, exif->second);
  if (vp8x_flags)
    file[*vp8x_flags] = static_cast<char>(static_cast<unsigned char>(file[*vp8x_flags]) & ~VP8X_EXIF_FLAG);
  put(view(file, 4).data, static_cast<std::uint32_t>(file.size() - 8), 4, true);
}

void set_bmp_resolution(std::string& bmp, int x_pixels_per_metre, int y_pixels_per_metre) {
  // File header (14 bytes), then an info header of at least 40 bytes whose
  // resolution fields sit at offsets 24 and 28.
  if (bmp.size() < 54 || bmp.compare(0, 2, "BM") != 0) return;
  if (get(view(bmp, 14).data, 4, true) < 40) return;
  put(view(bmp, 38).data, static_cast<std::uint32_t>(x_pixels_per_metre), 4, true);
  put(view(bmp, 42).data, static_cast<std::uint32_t>(y_pixels_per_metre), 4, true);
}

}  // namespace lumidrel::imaging
