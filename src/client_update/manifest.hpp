#pragma once
// The signed update manifest: its schema (failing closed on anything
// unexpected), the Ed25519 check of its detached signature against the key
// that ships with the program, the patch choice and the address policy every
// update download must pass.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace lumidrel::client_update {

// Every manifest failure is a refused value; the texts are English and reach
// the user inside the update service's own messages.
class UpdateManifestError : public core::AppError {
 public:
  explicit UpdateManifestError(std::string message)
      : core::AppError(core::ErrorKind::InvalidValue, std::move(message)) {}
};
class ManifestValidationError : public UpdateManifestError {
  using UpdateManifestError::UpdateManifestError;
};
class SignatureVerificationError : public UpdateManifestError {
  using UpdateManifestError::UpdateManifestError;
};
class URLValidationError : public UpdateManifestError {
  using UpdateManifestError::UpdateManifestError;
};

inline constexpr std::size_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 4096;
inline constexpr std::string_view MANIFEST_PRODUCT = "lumidrel";

struct Artifact {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // lower case
  // Set by callers that hand over an executable; manifest artifacts never do.
  bool require_pe = false;
};

struct PatchArtifact : Artifact {
  std::string algorithm;    // "xdelta3"
  std::string base_sha256;  // lower case: the installed executable it applies to
  std::string result_sha256;
};

struct UpdateManifest {
  int schema_version = 1;
  std::string product;
  std::string version;
  std::string minimum_supported_version;
  bool mandatory = false;
  std::string release_notes;
  Artifact full;
  std::map<std::string, PatchArtifact> patches;
  std::map<std::string, std::string> blocked_versions;
};

// Throws ManifestValidationError with the first rule the data breaks.
UpdateManifest parse_manifest(const nlohmann::json& data);
// The same from the bytes as downloaded (UTF-8 JSON, at most
// MAX_MANIFEST_BYTES); refuses what is no JSON object before the schema.
UpdateManifest parse_manifest_bytes(std::string_view bytes);

// The 32 raw bytes of an Ed25519 public key from its padded Base64 text.
// Throws SignatureVerificationError("invalid public key: ...").
std::string load_public_key(std::string_view encoded);
// Checks the detached signature over the manifest bytes exactly as they
// came. Throws SignatureVerificationError.
void verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_bytes,
                               std::string_view public_key_text);
// The deterministic form a manifest is signed in: keys sorted, no spaces,
// non-ASCII as it is. Throws UpdateManifestError when it cannot be encoded.
std::string canonical_manifest_bytes(const nlohmann::json& data);

// The patch for exactly this installed version and executable, if any.
std::optional<PatchArtifact> choose_patch(const UpdateManifest& manifest, std::string_view current_version,
                                          std::string_view installed_sha256);

// The normalised address, or URLValidationError: https only, no credentials
// or fragment, a host in the allowed set (case and trailing dots ignored).
std::string validate_update_url(std::string_view url, const std::vector<std::string>& allowed_hosts);

// Whether text is exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);

// Used by the version rules too: throws ManifestValidationError naming field.
void require_valid_version(std::string_view text, std::string_view field);

}  // namespace lumidrel::client_update
