// The realtime progress feed's messages as the listener reads them: any frame
// a feed (or something pretending to be one) sends, text or bytes. Nothing may
// crash or run the stack out, and what comes out must stay inside its
// contract: a percentage in 0..100, trimmed non-blank texts, `done` only for a
// finishing status, and, for text that is no JSON, the text itself as `raw`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/realtime_feed.hpp"
#include "core/text.hpp"
#include "fuzz/finding.hpp"

namespace cloud = lumidrel::cloud;
using lumidrel::fuzzing::finding;

namespace {

void check_text(const std::optional<std::string>& text, const char* what) {
  if (!text) return;
  if (text->empty()) finding(std::string("empty ") + what);
  if (!lumidrel::core::is_valid_utf8(*text)) finding(std::string(what) + " is not UTF-8");
  const char first = text->front(), last = text->back();
  if (first == ' ' || first == '\t' || first == '\n' || last == ' ' || last == '\t' || last == '\n')
    finding(std::string(what) + " not trimmed: [" + *text + "]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto m = cloud::parse_realtime_progress_message(frame);
  if (m.percent && !(*m.percent >= 0 && *m.percent <= 100)) finding("percent outside 0..100");
  check_text(m.node_name, "node name");
  check_text(m.status, "status");
  if (m.done && !m.status) finding("done without a status");
  if (m.raw.is_string() && !m.percent && !m.node_name && !m.status &&
      !lumidrel::core::is_valid_utf8(m.raw.get_ref<const std::string&>()))
    finding("raw text is not UTF-8");
  return 0;
}
