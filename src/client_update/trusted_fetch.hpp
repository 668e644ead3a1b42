#pragma once
// Fetching the manifest and its signature from the update server: every hop
// of a redirect stays on an approved host over https, and nothing longer than
// the document's limit is taken. The update service owns the trusted
// manifest; these are the steps it runs.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "client_update/manifest.hpp"
#include "net/http_client.hpp"

namespace lumidrel::client_update {

struct FetchPolicy {
  std::vector<std::string> allowed_hosts;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  // Certificate authorities trusted besides the system's (tests only).
  std::string extra_ca_file;
};

// At most this many GETs per fetch, redirects included.
inline constexpr int MAX_UPDATE_REQUESTS = 6;

// 301, 302, 303, 307 and 308: the redirects update requests follow by hand.
bool is_redirect_status(int status);

// The body of url, or: URLValidationError for an address (or redirect) the
// policy refuses; UpdateManifestError for a redirect without Location, too
// many redirects, a body over max_size or an error status; net::HttpError
// when no answer came.
std::string fetch_public_bytes(net::HttpClient& client, std::string_view url, std::size_t max_size,
                               const FetchPolicy& policy);

// Manifest and signature fetched, the signature checked over the bytes as
// they came, the manifest parsed and the address of every artifact checked.
UpdateManifest fetch_trusted_manifest(net::HttpClient& client, std::string_view manifest_url,
                                      std::string_view signature_url, std::string_view public_key_text,
                                      const FetchPolicy& policy);

}  // namespace lumidrel::client_update
