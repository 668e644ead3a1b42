// What the local upscaler reads from outside: the program's error output,
// line by line, and the factor a request sends. Each line goes through the
// same text clean-up and progress reading as in the upscaler; the whole input,
// when it parses as JSON, is offered as a factor. Nothing may crash, a
// percentage stays within 0..100 and comes only from a line ending in "%",
// and an accepted factor is a whole number from 1 to 16.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/local_upscaler.hpp"
#include "core/text.hpp"
#include "fuzz/finding.hpp"

using lumidrel::fuzzing::finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= bytes.size()) {
    auto end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string line = lumidrel::core::utf8_replace_invalid(bytes.substr(start, end - start));
    if (auto percent = lumidrel::cloud::upscaler_progress_percent(line)) {
      if (*percent < 0 || *percent > 100) finding("percentage out of range: " + std::to_string(*percent));
      if (lumidrel::core::trim(line).back() != '%') finding("percentage from a line without %: " + line);
    }
    start = end + 1;
  }

  auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (!json.is_discarded()) {
    try {
      const int scale = lumidrel::cloud::validate_cartoon_scale(json);
      if (scale < 1 || scale > 16) finding("factor out of range accepted: " + std::to_string(scale));
    } catch (const lumidrel::core::InvalidValueError&) {
    }
  }
  return 0;
}
