#pragma once
// The program's HTTP client: libcurl behind one small RAII wrapper. A client
// keeps its curl handles (and with them their open connections) between
// requests, so callers that talk to the same server often reuse one client.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumidrel::net {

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

  // Sets a JSON body with its content type.
  HttpRequest& json(const nlohmann::json& value);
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
  HttpError(const std::string& message, bool timed_out, bool request_sent = true)
      : std::runtime_error(message), timed_out_(timed_out), request_sent_(request_sent) {}
  bool timed_out() const noexcept { return timed_out_; }
  // false only when no byte of the request can have reached the server: the
  // host did not resolve, the connection (or its TLS handshake) failed or
  // timed out. A request that creates something may be repeated safely then,
  // and only then.
  bool request_sent() const noexcept { return request_sent_; }

 private:
  bool timed_out_;
  bool request_sent_;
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

}  // namespace lumidrel::net
