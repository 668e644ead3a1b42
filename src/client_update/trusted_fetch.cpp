/*
 * Fetches the manifest and its detached signature over HTTPS, following redirects itself so that
 * each hop is checked against the allowed hosts and capping each body at a size limit. The
 * signature is verified over the exact bytes received before the manifest is parsed. After
 * parsing, the full and patch download addresses must also pass the host policy.
 */
#include "client_update/trusted_fetch.hpp"

namespace lumidrel::client_update {

// Only these five statuses are followed; any other non-2xx status is an error below.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string fetch_public_bytes(net::HttpClient& client, std::string_view url, std::size_t max_size,
                               const FetchPolicy& policy) {
  std::string current = validate_update_url(url, policy.allowed_hosts);
  for (int request = 1;; ++request) {
    net::HttpRequest req;
    req.url = current;
    req.connect_timeout = policy.connect_timeout;
    req.read_timeout = policy.read_timeout;
    // The client must not follow redirects itself, since every hop must pass validate_update_url
    // here.
    req.follow_redirects = false;
    req.extra_ca_file = policy.extra_ca_file;
    std::string body;
    // The body is counted as it streams in, so an endless answer stops at the
    // limit instead of filling memory.
    req.body_sink = [&](const net::HttpResponse& head, std::string_view piece) {
      // Bodies of redirects and error answers are discarded and do not count toward the limit.
      if (head.status < 200 || head.status >= 300) return;
      if (body.size() + piece.size() > max_size) throw UpdateManifestError("update metadata response is too large");
      body.append(piece);
    };
    auto res = client.perform(req);
    if (is_redirect_status(res.status)) {
      auto location = res.headers.find("location");
      if (location == res.headers.end() || location->second.empty())
        throw UpdateManifestError("update metadata redirect has no Location header");
      // request starts at 1, so at most MAX_UPDATE_REQUESTS requests are sent before the redirect
      // limit is reported.
      if (request >= MAX_UPDATE_REQUESTS) throw UpdateManifestError("update metadata redirect limit exceeded");
      // A relative Location is resolved against the address just requested.
      auto next = net::resolve_url(current, location->second);
      if (!next) throw URLValidationError("invalid update URL: the redirect cannot be resolved");
      current = validate_update_url(*next, policy.allowed_hosts);
      continue;
    }
    if (res.status < 200 || res.status >= 300)
      throw UpdateManifestError("update metadata request returned HTTP " + std::to_string(res.status));
    return body;
  }
}

UpdateManifest fetch_trusted_manifest(net::HttpClient& client, std::string_view manifest_url,
                                      std::string_view signature_url, std::string_view public_key_text,
                                      const FetchPolicy& policy) {
  auto manifest_bytes = fetch_public_bytes(client, manifest_url, MAX_MANIFEST_BYTES, policy);
  auto signature = fetch_public_bytes(client, signature_url, MAX_SIGNATURE_BYTES, policy);
  // The signature covers the raw bytes, so the parser only ever sees signed data.
  verify_manifest_signature(manifest_bytes, signature, public_key_text);
  auto manifest = parse_manifest_bytes(manifest_bytes);
  // Called only for its throw; the normalised address it returns is discarded.
  validate_update_url(manifest.full.url, policy.allowed_hosts);
  for (const auto& [version, patch] : manifest.patches) validate_update_url(patch.url, policy.allowed_hosts);
  return manifest;
}

}  // namespace lumidrel::client_update
