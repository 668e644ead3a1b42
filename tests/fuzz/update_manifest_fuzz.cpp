// The update manifest as it comes from the network: any bytes go through the
// same parse as in the client. Nothing may crash, and what is accepted must
// keep the schema's promises; the version rules must order what they accept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client_update/manifest.hpp"
#include "client_update/version.hpp"
#include "fuzz/finding.hpp"

namespace cu = lumidrel::client_update;
using lumidrel::fuzzing::finding;

namespace {

bool lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void check_versions(std::string_view text) {
  auto mid = text.find('|');
  if (mid == std::string_view::npos) return;
  auto a = text.substr(0, mid), b = text.substr(mid + 1);
  if (!cu::is_valid_version(a) || !cu::is_valid_version(b)) return;
  if (cu::compare_versions(a, a) != 0) finding("version not equal to itself: " + std::string(a));
  if (cu::compare_versions(a, b) != -cu::compare_versions(b, a)) finding("version order not antisymmetric");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_versions(bytes);
  try {
    auto m = cu::parse_manifest_bytes(bytes);
    if (m.product != "lumidrel") finding("accepted another product");
    if (!cu::is_valid_version(m.version) || !cu::is_valid_version(m.minimum_supported_version))
      finding("accepted an invalid version");
    if (!lower_hex64(m.full.sha256) || m.full.size == 0 || m.full.url.empty()) finding("accepted a bad full artifact");
    for (const auto& [source, patch] : m.patches) {
      if (!cu::is_valid_version(source)) finding("accepted an invalid patch source version");
      if (patch.result_sha256 != m.full.sha256 || !lower_hex64(patch.base_sha256) || !lower_hex64(patch.sha256))
        finding("accepted a bad patch artifact");
    }
  } catch (const cu::ManifestValidationError&) {
  }
  return 0;
}
