#pragma once
// The program's HTTP client: libcurl behind one small RAII wrapper. A client
// keeps its curl handles (and with them their open connections) between
// requests, so callers that talk to the same server often reuse one client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumidrel::net {

struct HttpResponse;
class MultipartForm;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Time to establish the connection, and the longest silence allowed once
  // connected (no byte sent or received).
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{45000};
  // Bound on the whole exchange; zero for none (long downloads).
  std::chrono::milliseconds total_timeout{0};
  // false: go straight to the server whatever proxy the environment names.
  bool use_proxy = true;
  // Follow redirects (to http and https addresses only, at most ten), for
  // downloads from hosts that hand a file over to a mirror.
  bool follow_redirects = false;
  // When set and true, the transfer is abandoned at its next progress check
  // (for owners that must not wait out a slow server when they go away).
  const std::atomic<bool>* cancel = nullptr;
  // Answers longer than this end the transfer with an HttpError; zero for no
  // bound. Applies to bodies kept in HttpResponse::body, not to a body_sink.
  std::size_t max_body_bytes = 0;
  // When set, the body goes here piece by piece instead of into
  // HttpResponse::body (large downloads straight to a file). `head` carries
  // the status and headers of the answer the piece belongs to. To stop the
  // transfer, throw: perform() ends the transfer, closes its connection and
  // rethrows that exception as it is.
  std::function<void(const HttpResponse& head, std::string_view piece)> body_sink;
  // A PEM file of certificate authorities trusted for https in addition to
  // the system's store. For tests against servers with a certificate of their
  // own only; nothing in the program sets it outside a test-only setting.
  std::string extra_ca_file;
  // "host:port:address" entries: connect to exactly this address for the
  // host instead of resolving it, so a caller that checked the addresses a
  // host resolves to reaches the one it checked (libcurl's CURLOPT_RESOLVE).
  std::vector<std::string> resolve;

  // Sets a JSON body with its content type.
  HttpRequest& json(const nlohmann::json& value);
  // Sets a multipart/form-data body with its content type.
  HttpRequest& multipart(MultipartForm form);
  HttpRequest& header(std::string name, std::string value);
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Header names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;

  // The body as JSON, or nullopt when it is not JSON at all.
  std::optional<nlohmann::json> json_body() const;
};

// The request never got an HTTP answer: refused, unresolvable, timed out,
// broken off. HTTP error statuses are answers, not HttpErrors.
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, bool timed_out, bool request_sent = true, bool connection_failed = false)
      : std::runtime_error(message),
        timed_out_(timed_out),
        request_sent_(request_sent),
        connection_failed_(connection_failed) {}
  bool timed_out() const noexcept { return timed_out_; }
  // The connection could not be made or broke: the host did not resolve or
  // refused, the TLS handshake or certificate check failed, sending or
  // receiving failed, or the server closed without answering. Not set for a
  // time-out, a malformed answer, a bad address or a cancel.
  bool connection_failed() const noexcept { return connection_failed_; }
  // false only when no byte of the request can have reached the server: the
  // host did not resolve, the connection (or its TLS handshake) failed or
  // timed out. A request that creates something may be repeated safely then,
  // and only then.
  bool request_sent() const noexcept { return request_sent_; }

 private:
  bool timed_out_;
  bool request_sent_;
  bool connection_failed_;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request on an idle handle of this client (a new one when all
  // are busy), so concurrent callers never wait for each other. Throws
  // HttpError when no answer came.
  HttpResponse perform(const HttpRequest& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> take_handle();
  void give_back(std::unique_ptr<Handle> handle);

  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// One request on a fresh connection that is closed afterwards.
HttpResponse http_request(const HttpRequest& request);

// Percent-encodes text for a query value or path segment.
std::string url_encode(std::string_view text);

// A multipart/form-data body built in memory, the way browsers send forms:
// names and file names with '"', CR and LF percent-encoded, and a random
// boundary.
class MultipartForm {
 public:
  MultipartForm();
  MultipartForm& field(std::string_view name, std::string_view value);
  // An empty content type is sent as application/octet-stream, and so is one
  // with control characters in it.
  MultipartForm& file(std::string_view name, std::string_view filename, std::string_view content_type,
                      std::string_view content);
  std::string content_type() const;
  // The finished body; the form is spent.
  std::string finish();

 private:
  void part_header(std::string_view name, const std::string* filename, std::string_view content_type);
  std::string boundary_;
  std::string body_;
};

// An http or https address read by the same parser that the transfers use, so
// the host checked is the host a request would reach.
struct HttpUrl {
  std::string scheme;     // "http" or "https"
  std::string host;       // lower case; an IPv6 address without its brackets
  int port = 0;           // the scheme's default when none is given
  std::string path;       // at least "/"
  bool has_user = false;  // a user name, password or login options
  bool has_query = false;
  bool has_fragment = false;
  bool explicit_port = false;  // the address names its port itself
  std::string query;           // without the "?"; empty when none
};
// Nothing for other schemes, addresses without a host, white space or control
// characters, and anything the parser refuses.
std::optional<HttpUrl> parse_http_url(std::string_view url);
// A redirect's Location resolved against the address it came from, as the
// transfers would follow it; nothing when the result is no http or https
// address parse_http_url takes.
std::optional<std::string> resolve_url(std::string_view base, std::string_view location);

}  // namespace lumidrel::net
