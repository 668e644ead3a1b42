// The structural check of an executable about to replace ours. It reads only
// the headers and tables, each bounded by the file's size, with 64-bit
// arithmetic that cannot wrap.
#include <cstring>
#include <fstream>

#include "client_update/download.hpp"

namespace lumidrel::client_update {

namespace {

// Marked noreturn so the checks below can call it in place of a return.
[[noreturn]] void refuse_elf(const std::string& message) { throw DownloadValidationError(message); }

// Reads `bytes` bytes as a little-endian unsigned number, starting from the last byte: {0x3e,
// 0x00} gives 0x003e = 62.
std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Whether [offset, offset + count * entry) lies inside a file of `size` bytes.
bool table_inside(std::uint64_t offset, std::uint64_t count, std::uint64_t entry, std::uint64_t size) {
  if (offset > size) return false;
  // Dividing instead of multiplying keeps the check from wrapping: offset 64, count 13, entry 56,
  // size 800 gives (800 - 64) / 13 = 56, which is not above 56, and 64 + 728 = 792 fits.
  if (count != 0 && entry > (size - offset) / count) return false;
  return offset + count * entry <= size;
}

// A seek or read that fails leaves gcount short of length, so any failed read is refused.
std::string read_at(std::ifstream& in, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) refuse_elf("Artifact could not be read");
  return out;
}

// Fixed ELF64 sizes of the file header, one program header entry and one section header entry.
constexpr std::uint64_t EHDR_SIZE = 64, PHDR_SIZE = 56, SHDR_SIZE = 64;
constexpr std::uint64_t MAX_TABLE_ENTRIES = 65535;

}  // namespace

void check_elf_executable(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) refuse_elf("Artifact could not be read");
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse_elf("Artifact could not be read");
  // Checked before reading, so the 64-byte read never runs past a short file.
  if (size < EHDR_SIZE) refuse_elf("Artifact has no valid ELF header");
  auto header = read_at(in, 0, EHDR_SIZE);
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  if (std::memcmp(h,
                  "\x7f"
                  "ELF",
                  4) != 0)
    refuse_elf("Artifact has no valid ELF header");
  if (h[4] != 2) refuse_elf("Artifact is not a 64-bit ELF executable");
  if (h[5] != 1) refuse_elf("Artifact is not a little-endian ELF executable");
  // Both the identification version byte and the header's e_version field must be 1.
  if (h[6] != 1 || le(h + 20, 4) != 1) refuse_elf("Artifact has an invalid ELF version");
  auto type = le(h + 16, 2);
  if (type != 2 && type != 3) refuse_elf("Artifact has an invalid ELF type: " + std::to_string(type));
  auto machine = le(h + 18, 2);
  if (machine != 62) refuse_elf("Artifact is not an x86-64 executable: machine " + std::to_string(machine));
  // Standard ELF64 header field offsets; all values are little-endian, which was required just
  // above.
  auto phoff = le(h + 32, 8), shoff = le(h + 40, 8);
  auto ehsize = le(h + 52, 2), phentsize = le(h + 54, 2), phnum = le(h + 56, 2);
  auto shentsize = le(h + 58, 2), shnum = le(h + 60, 2), shstrndx = le(h + 62, 2);
  // The section entry size only matters when sections exist, so shnum 0 with any shentsize passes.
  if (ehsize != EHDR_SIZE || phentsize != PHDR_SIZE || (shnum != 0 && shentsize != SHDR_SIZE))
    refuse_elf("Artifact has invalid ELF header sizes");
  // An executable has program headers; the extended numbering (0xffff) is not
  // something our own builds ever need.
  if (phnum == 0 || phnum >= MAX_TABLE_ENTRIES || !table_inside(phoff, phnum, PHDR_SIZE, size) || phoff < EHDR_SIZE)
    refuse_elf("Artifact has invalid ELF program header bounds");
  // Without sections, shoff and shstrndx must both be 0; with them, the table must start after the
  // header, fit in the file and have a string table index below the count.
  if (shnum >= MAX_TABLE_ENTRIES || (shnum == 0 && shoff != 0) ||
      (shnum != 0 && (shoff < EHDR_SIZE || !table_inside(shoff, shnum, SHDR_SIZE, size))) ||
      (shnum != 0 && shstrndx >= shnum) || (shnum == 0 && shstrndx != 0))
    refuse_elf("Artifact has invalid ELF section header bounds");

  auto phdrs = read_at(in, phoff, phnum * PHDR_SIZE);
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(phdrs.data()) + i * PHDR_SIZE;
    // Only file offset and file size are checked; memory size can exceed file size without
    // touching the file.
    auto offset = le(p + 8, 8), filesz = le(p + 32, 8);
    if (!table_inside(offset, 1, filesz, size)) refuse_elf("Artifact has an ELF segment outside the file");
  }
  // With no section table the check ends after the segments.
  if (shnum == 0) return;
  auto shdrs = read_at(in, shoff, shnum * SHDR_SIZE);
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const auto* s = reinterpret_cast<const unsigned char*>(shdrs.data()) + i * SHDR_SIZE;
    auto sh_type = le(s + 4, 4), offset = le(s + 24, 8), sh_size = le(s + 32, 8);
    // NOBITS sections and null entries (type 0) occupy no bytes in the file, so their offset and
    // size are not bounded.
    constexpr std::uint64_t SHT_NOBITS = 8;
    if (sh_type != SHT_NOBITS && sh_type != 0 && !table_inside(offset, 1, sh_size, size))
      refuse_elf("Artifact has an ELF section outside the file");
  }
}

}  // namespace lumidrel::client_update
