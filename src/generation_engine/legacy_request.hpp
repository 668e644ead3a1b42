#pragma once
// The legacy provider path: jobs submitted without a catalog model still run
// on the service's one set of provider settings and its short model list.
// Validation of the options against that list and the model's tiers, and one
// OpenAI-compatible or Gemini-native request, never retried here. Result
// addresses go through the gateway's guarded download.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generation_engine/provider_gateway.hpp"

namespace lumidrel::generation_engine {

inline const std::vector<std::string> DEFAULT_MODELS = {"gpt-image-2-adobe", "gpt-image-2", "gpt-image-2-openai"};
inline constexpr std::string_view GEMINI_API_HOST = "generativelanguage.googleapis.com";

// An unusable provider answer on the legacy path, with the HTTP status when
// the provider gave one.
class ProviderError : public core::AppError {
 public:
  explicit ProviderError(std::string message, std::optional<int> http_status = std::nullopt)
      : AppError(core::ErrorKind::UpstreamFailure, std::move(message), "PROVIDER_FAILED"), http_status_(http_status) {}
  const std::optional<int>& http_status() const noexcept { return http_status_; }

 private:
  std::optional<int> http_status_;
};

struct ValidatedOptions {
  std::string model;
  std::string ratio;       // normalised
  std::string resolution;  // "1k", "2k" or "4k"
  std::int64_t count = 1;
  std::string prompt;
};

// Tiers ("1k", "2k", "4k") the model renders.
std::vector<std::string> model_supported_resolutions(std::string_view model);
// Gemini 3 image models with more than one tier take an explicit image size.
bool model_accepts_image_size(std::string_view model);

// Fails with imaging::GenerationOptionsError. The arguments are JSON values
// because the check of their types is part of the rule (a count of 4.0 or
// true is refused). Empty allowed_resolutions: every tier.
ValidatedOptions validate_generation_options(const json& model, const json& ratio, const json& resolution,
                                             const json& count, const json& prompt,
                                             const std::vector<std::string>& allowed_models,
                                             const std::vector<std::string>& allowed_resolutions = {});

struct LegacyModelSettings {
  std::string base_url;
  std::string api_key;
  bool credentials_explicit = false;
  std::vector<std::string> supported_resolutions;  // upper case
};
// The configured models in list order (first occurrence wins) with their
// settings, from the service settings' model_configs, models, base_url and
// api_key.
std::vector<std::pair<std::string, LegacyModelSettings>> configured_model_settings(const json& settings);

struct LegacyImageRequest {
  std::string api_key;
  std::string base_url;
  json model;
  std::vector<std::string> image_paths;
  json prompt;
  json ratio = "1:1";
  json resolution = "1k";
  json count = 1;
  std::optional<std::string> mask_path;
  std::vector<std::string> allowed_models = DEFAULT_MODELS;
  std::vector<std::string> allowed_resolutions;
  // The relay that takes its files as image[] with the ratio as size and
  // the tier as upscale (for gpt-image-2): its domain, subdomains included.
  std::string image_list_relay_domain;
};

// One request through the gateway's transport and time limits.
ImageList request_image_edit(const LegacyImageRequest& request, const ImageProviderGateway& gateway);
// The images of a provider answer, Gemini-style or OpenAI-style.
ImageList decode_provider_results(const json& answer, const ImageProviderGateway& gateway);

}  // namespace lumidrel::generation_engine
