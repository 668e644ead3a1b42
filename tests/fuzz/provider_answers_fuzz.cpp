// Relay answers as the generation engine reads them: the same bytes are the
// body of every HTTP answer (JSON documents, event streams, Gemini parts,
// structured and async results, downloads) and, split at newlines, the
// messages of a Responses WebSocket, for each adapter in turn; and they go
// through the legacy answer decoding and the detail masking. Nothing may
// crash, every failure must be a gateway or provider error, and no detail may
// carry the key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/finding.hpp"
#include "generation_engine/legacy_request.hpp"
#include "generation_engine/provider_gateway.hpp"
#include "net/websocket_client.hpp"

namespace ge = lumidrel::generation_engine;
using lumidrel::fuzzing::finding;
using nlohmann::json;

namespace {

constexpr const char* KEY = "sk-fuzz-secret";

class BytesTransport : public ge::GatewayTransport {
 public:
  explicit BytesTransport(std::string body) : body_(std::move(body)) {}
  lumidrel::net::HttpResponse send(const lumidrel::net::HttpRequest&) override {
    if (++calls_ > 64) throw lumidrel::net::HttpError("enough", false);
    lumidrel::net::HttpResponse r;
    r.status = 200;
    r.body = body_;
    return r;
  }

 private:
  std::string body_;
  int calls_ = 0;
};

class LinesConnection : public ge::WebSocketConnection {
 public:
  explicit LinesConnection(std::string text) : text_(std::move(text)) {}
  void send_text(const std::string&) override {}
  std::string receive(std::chrono::milliseconds) override {
    if (pos_ > text_.size()) throw lumidrel::net::WebSocketError("closed");
    auto end = text_.find('\n', pos_);
    if (end == std::string::npos) end = text_.size();
    std::string m = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return m;
  }
  void close() override {}

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

class LinesConnector : public ge::WebSocketConnector {
 public:
  explicit LinesConnector(std::string text) : text_(std::move(text)) {}
  std::unique_ptr<ge::WebSocketConnection> connect(const std::string&,
                                                   const std::vector<std::pair<std::string, std::string>>&,
                                                   std::chrono::milliseconds) override {
    return std::make_unique<LinesConnection>(text_);
  }

 private:
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  ge::GatewayOptions options;
  options.max_answer_bytes = 1 << 20;
  // Result addresses resolve to a public address, so downloads reach the
  // transport (and its bytes) instead of being refused.
  options.resolver = [](const std::string&) { return std::vector<std::string>{"93.184.216.34"}; };
  ge::ImageProviderGateway gateway(
      std::make_shared<BytesTransport>(bytes), std::make_shared<LinesConnector>(bytes), 5, [](double) {}, options);
  ge::GenerationRequest request;
  request.prompt = "p";
  request.count = 2;
  json probe = json::object();
  request.probe = &probe;
  const json configs[] = {json::object(), json{{"transport", "sse"}}, json{{"result_format", "url"}},
                          json{{"max_polls", 3}, {"poll_interval_seconds", 0}}};
  for (const auto& type : ge::ImageProviderGateway::supported_adapters()) {
    for (const auto& config : configs) {
      ge::ProviderProfile profile{type, "https://relay.example.com/v1", KEY, "m", config, json::object()};
      try {
        auto images = gateway.generate(profile, request);
        if (images.empty()) finding(type + ": success without images");
      } catch (const ge::ProviderGatewayError& e) {
        if (e.detail().find(KEY) != std::string::npos) finding(type + ": key in detail");
        if (e.detail().size() > 1200) finding("detail too long");
      }
    }
  }
  json parsed = json::parse(bytes, nullptr, false);
  if (parsed.is_object()) {
    try {
      ge::decode_provider_results(parsed, gateway);
    } catch (const ge::ProviderError&) {
    } catch (const ge::ProviderGatewayError&) {
    }
  }
  std::string masked = ge::sanitize_detail(bytes + " " + KEY, KEY);
  if (masked.find(KEY) != std::string::npos) finding("key survived masking");
  return 0;
}
