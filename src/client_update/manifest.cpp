/*
 * Turns the downloaded manifest JSON into an UpdateManifest, throwing at the first rule the data
 * breaks, so the order of the checks decides which error is reported. Unknown fields, missing
 * fields and wrongly typed values are all refused. The Ed25519 signature check, done with OpenSSL,
 * works on the bytes exactly as received and is independent of parsing; the canonical encoder
 * gives the deterministic form that is signed. choose_patch and validate_update_url then act on
 * the parsed result, the second normalising an address after checking it against the allowed
 * hosts.
 */
#include "client_update/manifest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "client_update/version.hpp"
#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace lumidrel::client_update {

using nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw ManifestValidationError(message); }

// quoted_key("patches", "2.1.0") gives "patches['2.1.0']", used in error messages.
std::string quoted_key(const std::string& parent, const std::string& key) { return parent + "['" + key + "']"; }

void require_object(const json& value, const std::string& field) {
  if (!value.is_object()) refuse(field + " must be an object");
}

// Unknown names are gathered in a std::set, so the message lists them sorted and once: keys "zeta"
// and "alpha" give "... has unknown field(s): alpha, zeta".
void refuse_unknown_fields(const json& object, const std::string& field, std::initializer_list<const char*> known) {
  std::set<std::string> unknown;
  for (const auto& item : object.items()) {
    const auto& name = item.key();
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return name == k; })) unknown.insert(name);
  }
  if (unknown.empty()) return;
  std::string names;
  for (const auto& n : unknown) names += (names.empty() ? "" : ", ") + n;
  refuse(field + " has unknown field(s): " + names);
}

// Returns a reference into object; callers check that object is an object first.
const json& member(const json& object, const std::string& field, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) refuse(field + " is missing required field " + name);
  return *it;
}

// A string of only whitespace counts as blank.
bool is_non_blank_text(const json& value) {
  return value.is_string() && !core::trim(value.get_ref<const std::string&>()).empty();
}

std::string non_blank_text(const json& value, const std::string& field) {
  if (!is_non_blank_text(value)) refuse(field + " must be a non-empty string");
  return value.get<std::string>();
}

// The result is lower-cased so the later equality checks against other digests ignore the case the
// manifest used.
std::string digest(const json& value, const std::string& field) {
  if (!value.is_string() || !is_sha256_hex(value.get_ref<const std::string&>()))
    refuse(field + " must be exactly 64 hexadecimal characters");
  return core::to_lower_ascii(value.get_ref<const std::string&>());
}

std::string version_text(const json& value, const std::string& field) {
  auto text = non_blank_text(value, field);
  require_valid_version(text, field);
  return text;
}

// The unknown-field check runs before any member is read, so an extra field is reported ahead of a
// missing or wrong one; a patch allows three more keys than the full artifact.
void parse_artifact_fields(const json& value, const std::string& name, bool patch, Artifact& out) {
  require_object(value, name);
  if (patch)
    refuse_unknown_fields(value, name, {"url", "size", "sha256", "algorithm", "base_sha256", "result_sha256"});
  else
    refuse_unknown_fields(value, name, {"url", "size", "sha256"});
  if (patch) {
    const auto& algorithm = member(value, name, "algorithm");
    if (!algorithm.is_string() || algorithm.get_ref<const std::string&>() != "xdelta3")
      refuse(name + ".algorithm must be xdelta3");
  }
  out.url = non_blank_text(member(value, name, "url"), name + ".url");
  const auto& size = member(value, name, "size");
  // Booleans and fractions (5.0 among them) are no sizes.
  bool positive = size.is_number_unsigned()  ? size.get<std::uint64_t>() > 0
                  : size.is_number_integer() ? size.get<std::int64_t>() > 0
                                             : false;
  if (!positive) refuse(name + ".size must be a positive integer");
  // Safe as an unsigned read because the value was just shown to be a positive integer.
  out.size = size.get<std::uint64_t>();
  out.sha256 = digest(member(value, name, "sha256"), name + ".sha256");
}

PatchArtifact parse_patch(const json& value, const std::string& name) {
  PatchArtifact p;
  parse_artifact_fields(value, name, true, p);
  // The algorithm was already required to be exactly "xdelta3", so the literal is stored.
  p.algorithm = "xdelta3";
  p.base_sha256 = digest(member(value, name, "base_sha256"), name + ".base_sha256");
  p.result_sha256 = digest(member(value, name, "result_sha256"), name + ".result_sha256");
  return p;
}

// nlohmann writes a non-finite float as null, so such values are refused here instead of being
// encoded silently.
void refuse_non_finite(const json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>()))
    throw UpdateManifestError(
        "manifest cannot be encoded as canonical JSON: Out of range float values are not JSON compliant");
  // Arrays and objects are walked recursively; iterating an object yields its values.
  if (value.is_structured())
    for (const auto& item : value) refuse_non_finite(item);
}

// Deleters that let unique_ptr release the OpenSSL objects on every exit path, throws included.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Either case is accepted; callers compare lower-cased forms.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

UpdateManifest parse_manifest(const json& data) {
  const std::string root = "manifest";
  require_object(data, root);
  refuse_unknown_fields(data, root,
                        {"schema_version", "product", "version", "minimum_supported_version", "mandatory",
                         "release_notes", "full", "patches", "blocked_versions"});
  UpdateManifest m;
  const auto& schema = member(data, root, "schema_version");
  // Compared as a double, so 1 and 1.0 pass while "1" or 2 fail; the value is not stored because
  // the struct already defaults to 1.
  if (!schema.is_number() || schema.get<double>() != 1.0) refuse("schema_version must be 1");

  const auto& patches = member(data, root, "patches");
  require_object(patches, "patches");
  // Patch keys are the source versions a patch applies to, and each must be a valid version.
  for (const auto& [key, value] : patches.items()) {
    require_valid_version(key, "patch source version");
    m.patches.emplace(key, parse_patch(value, quoted_key("patches", key)));
  }
  parse_artifact_fields(member(data, root, "full"), "full", false, m.full);
  // Every patch must produce exactly the full artifact; both digests are lower case, so plain
  // equality suffices.
  for (const auto& [key, patch] : m.patches)
    if (patch.result_sha256 != m.full.sha256)
      refuse(quoted_key("patches", key) + ".result_sha256 must match full.sha256");

  const auto& mandatory = member(data, root, "mandatory");
  if (!mandatory.is_boolean()) refuse("mandatory must be a boolean");
  m.mandatory = mandatory.get<bool>();
  const auto& notes = member(data, root, "release_notes");
  if (!notes.is_string()) refuse("release_notes must be a string");
  m.release_notes = notes.get<std::string>();

  m.product = non_blank_text(member(data, root, "product"), "product");
  if (m.product != MANIFEST_PRODUCT) refuse("product must be exactly " + std::string(MANIFEST_PRODUCT));
  m.version = version_text(member(data, root, "version"), "version");
  m.minimum_supported_version =
      version_text(member(data, root, "minimum_supported_version"), "minimum_supported_version");

  // Optional: an absent key and null are treated the same, leaving blocked_versions empty.
  auto blocked = data.find("blocked_versions");
  if (blocked != data.end() && !blocked->is_null()) {
    require_object(*blocked, "blocked_versions");
    for (const auto& [key, value] : blocked->items()) {
      require_valid_version(key, "blocked version");
      m.blocked_versions.emplace(key, non_blank_text(value, quoted_key("blocked_versions", key)));
    }
  }
  return m;
}

UpdateManifest parse_manifest_bytes(std::string_view bytes) {
  // The size limit is enforced before any parsing work.
  if (bytes.size() > MAX_MANIFEST_BYTES) refuse("manifest exceeds " + std::to_string(MAX_MANIFEST_BYTES) + " bytes");
  // Parsed values are copied and walked recursively: a deep nest is refused
  // before the parser builds it.
  if (core::json_nested_deeper_than(bytes, 32)) refuse("manifest is not valid JSON: nested too deeply");
  json data;
  try {
    // A parse failure becomes a ManifestValidationError so callers see one error family.
    data = json::parse(bytes);
  } catch (const json::exception& e) {
    refuse(std::string("manifest is not valid JSON: ") + e.what());
  }
  return parse_manifest(data);
}

// Surrounding whitespace is trimmed before decoding; a decode failure and any length other than 32
// bytes are both refused.
std::string load_public_key(std::string_view encoded) {
  std::string raw;
  try {
    raw = core::base64_decode(core::trim(encoded));
  } catch (const std::exception& e) {
    throw SignatureVerificationError(std::string("invalid public key: ") + e.what());
  }
  if (raw.size() != 32)
    throw SignatureVerificationError("invalid public key: expected 32 bytes, got " + std::to_string(raw.size()));
  return raw;
}

void verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_bytes,
                               std::string_view public_key_text) {
  auto raw = load_public_key(public_key_text);
  // Built once so every signature failure below throws the same message, whichever step failed.
  const SignatureVerificationError failed("manifest signature verification failed");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  // OpenSSL returns null when the raw bytes do not form an Ed25519 key.
  if (!key) throw SignatureVerificationError("invalid public key: not an Ed25519 key");
  // An Ed25519 signature is always 64 bytes; any other length fails without calling OpenSSL.
  if (signature_bytes.size() != 64) throw failed;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 uses one-shot verification with no separate digest, hence the null digest arguments.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) throw failed;
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature_bytes.data()),
                            signature_bytes.size(), reinterpret_cast<const unsigned char*>(manifest_bytes.data()),
                            manifest_bytes.size());
  // EVP_DigestVerify returns 1 only for a valid signature; 0 and negative error results are both
  // refused.
  if (ok != 1) throw failed;
}

// Non-finite numbers are refused first; the strict handler makes dump throw on invalid UTF-8,
// which is rethrown as UpdateManifestError.
std::string canonical_manifest_bytes(const json& data) {
  refuse_non_finite(data);
  try {
    // nlohmann's objects keep their keys sorted; -1 gives "," and ":" without
    // spaces, and non-ASCII stays as it is.
    return data.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    throw UpdateManifestError(std::string("manifest cannot be encoded as canonical JSON: ") + e.what());
  }
}

// The lookup needs the exact version string; the installed digest must be valid hex and is
// lower-cased before being compared with the stored base_sha256.
std::optional<PatchArtifact> choose_patch(const UpdateManifest& manifest, std::string_view current_version,
                                          std::string_view installed_sha256) {
  auto it = manifest.patches.find(std::string(current_version));
  if (it == manifest.patches.end() || !is_sha256_hex(installed_sha256)) return std::nullopt;
  if (it->second.base_sha256 != core::to_lower_ascii(installed_sha256)) return std::nullopt;
  return it->second;
}

std::string validate_update_url(std::string_view url, const std::vector<std::string>& allowed_hosts) {
  if (core::trim(url).empty()) throw URLValidationError("update URL must be a non-empty string");
  auto parsed = net::parse_http_url(url);
  if (!parsed) {
    // An address of another scheme is refused for its scheme, as any
    // well-formed non-https address is.
    auto colon = url.find(':');
    auto scheme = core::to_lower_ascii(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    if (colon != std::string_view::npos && !scheme.empty() && scheme != "https" && scheme != "http" &&
        std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        }))
      throw URLValidationError("update URL must use HTTPS");
    throw URLValidationError("invalid update URL: the address cannot be parsed");
  }
  // A well-formed http address parses and is refused here.
  if (parsed->scheme != "https") throw URLValidationError("update URL must use HTTPS");
  if (parsed->has_user) throw URLValidationError("update URL must not contain credentials");
  if (parsed->has_fragment) throw URLValidationError("update URL must not contain a fragment");
  // "A.B." and "a.b" both become "a.b".
  auto strip_dots = [](std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return core::to_lower_ascii(s);
  };
  std::string host = strip_dots(parsed->host);
  if (host.empty()) throw URLValidationError("update URL must contain a host");
  bool approved = false;
  // Allowed entries are normalised the same way; blank entries never match.
  for (const auto& allowed : allowed_hosts) {
    auto h = strip_dots(std::string(core::trim(allowed)));
    if (!h.empty() && h == host) approved = true;
  }
  if (!approved) throw URLValidationError("update URL host is not approved");
  // The address is rebuilt from its parts: the scheme and host come out lower case, a host holding
  // a colon (an IPv6 literal) gets its brackets back, and the port appears only when it was given.
  std::string out = "https://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (parsed->explicit_port) out += ":" + std::to_string(parsed->port);
  out += parsed->path;
  if (parsed->has_query) out += "?" + parsed->query;
  return out;
}

}  // namespace lumidrel::client_update
