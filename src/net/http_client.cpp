#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace lumidrel::net {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  // Once per process, before any handle exists; curl_global_init is not
  // itself thread-safe on every libcurl build.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse* response;
  std::chrono::milliseconds read_timeout;
  CURL* curl;
  const std::atomic<bool>* cancel;
  const HttpRequest* request;
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  Clock::time_point last_activity{};
  bool idle_expired = false;
  bool too_long = false;
  std::exception_ptr sink_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (const auto& sink = t->request->body_sink) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->response->status = static_cast<int>(status);
    // No exception may cross libcurl's C frames: it waits here and leaves
    // perform() once the transfer has been torn down.
    try {
      sink(*t->response, std::string_view(data, bytes));
    } catch (...) {
      t->sink_error = std::current_exception();
      return 0;
    }
    return bytes;
  }
  const auto limit = t->request->max_body_bytes;
  if (limit > 0 && t->response->body.size() + bytes > limit) {
    t->too_long = true;
    return 0;
  }
  t->response->body.append(data, bytes);
  return bytes;
}

// Adds the test-only extra authorities to the store libcurl has just filled
// from the system's defaults.
CURLcode add_extra_authorities(CURL*, void* ssl_ctx, void* user) {
  auto* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, static_cast<const char*>(user)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line starts a new header block (after a 100 Continue).
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto name = core::to_lower_ascii(core::trim(line.substr(0, colon)));
    t->response->headers[name] = std::string(core::trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Aborts a transfer that has been silent for longer than the read timeout once
// the connection is up; the connect phase has its own limit.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) return 1;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer <= 0) return 0;
  auto now = Clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up || t->last_activity == Clock::time_point{}) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (t->read_timeout.count() > 0 && now - t->last_activity > t->read_timeout) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

// Whether a failed transfer ended before the request could leave: name
// lookup, connection or TLS handshake failed, or the connect phase ran out of
// time. Our idle limit only runs once connected, so a time-out with neither
// a connection nor the start of the transfer on record is a connect time-out.
// Anything else may have reached the server.
bool never_sent(CURL* curl, CURLcode rc, bool idle_expired) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      if (idle_expired) return false;
      curl_off_t connected = 0, pretransfer = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      return connected == 0 && pretransfer == 0;
    }
    default:
      return false;
  }
}

// Whether the failure is about the connection itself: it could not be made,
// its TLS check failed, or it broke without an answer.
bool connection_broke(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    auto* next = curl_slist_append(list, line.c_str());
    if (!next) throw HttpError("out of memory building request headers", false);
    list = next;
  }
};

}  // namespace

HttpRequest& HttpRequest::json(const nlohmann::json& value) {
  body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return header("Content-Type", "application/json");
}

HttpRequest& HttpRequest::multipart(MultipartForm form) {
  auto type = form.content_type();
  body = form.finish();
  return header("Content-Type", std::move(type));
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<nlohmann::json> HttpResponse::json_body() const {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

struct HttpClient::Handle {
  CURL* curl = nullptr;
  Handle() {
    global_init();
    curl = curl_easy_init();
    if (!curl) throw HttpError("cannot create an HTTP handle", false);
  }
  ~Handle() { curl_easy_cleanup(curl); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HttpResponse perform(const HttpRequest& rq) {
    // Reset forgets the previous request's options but keeps open connections.
    curl_easy_reset(curl);
    HttpResponse response;
    Transfer t{&response, rq.read_timeout, curl, rq.cancel, &rq, -1, -1, {}, false, false, nullptr};

    curl_easy_setopt(curl, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rq.connect_timeout.count()));
    if (rq.total_timeout.count() > 0)
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.total_timeout.count()));
    if (!rq.use_proxy) {
      // An empty proxy switches off every proxy, environment variables included.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }
    if (rq.follow_redirects) {
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (!rq.extra_ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_authorities);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<char*>(rq.extra_ca_file.c_str()));
      // The authorities go into a store of this connection only, never into
      // the cached one later requests share.
      curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    HeaderList pinned;
    for (const auto& entry : rq.resolve) pinned.add(entry);
    if (pinned.list) curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned.list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    HeaderList headers;
    for (const auto& [name, value] : rq.headers) headers.add(name + ": " + value);
    // Bodies go at once; a server that does not know "100 Continue" would
    // otherwise stall every larger request for a second.
    headers.add("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    if (rq.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (rq.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      if (rq.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
      if (rq.method == "POST" || !rq.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, rq.body.data());
      }
    }

    CURLcode rc = curl_easy_perform(curl);
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    if (t.too_long) throw HttpError("answer longer than " + std::to_string(rq.max_body_bytes) + " bytes", false);
    if (rc != CURLE_OK) {
      bool timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.idle_expired;
      std::string what = t.idle_expired ? "no data received for " + std::to_string(rq.read_timeout.count()) + " ms"
                         : rc == CURLE_ABORTED_BY_CALLBACK ? std::string("cancelled")
                                                           : std::string(curl_easy_strerror(rc));
      throw HttpError(what, timed_out, !never_sent(curl, rc, t.idle_expired), !timed_out && connection_broke(rc));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
  }
};

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::take_handle() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void HttpClient::give_back(std::unique_ptr<Handle> handle) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(handle));
}

HttpResponse HttpClient::perform(const HttpRequest& request) {
  auto handle = take_handle();
  // A handle whose transfer failed may hold a half-used connection; it is
  // dropped instead of being offered to the next caller.
  auto response = handle->perform(request);
  give_back(std::move(handle));
  return response;
}

HttpResponse http_request(const HttpRequest& request) {
  HttpClient once;
  return once.perform(request);
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- multipart forms ---------------------------------------------------------------

namespace {

// What browsers do with names in a form part's header.
std::string escape_part_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

}  // namespace

MultipartForm::MultipartForm() : boundary_("----LumidrelForm" + core::random_hex(16)) {}

void MultipartForm::part_header(std::string_view name, const std::string* filename, std::string_view content_type) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + escape_part_name(name) + "\"";
  if (filename) body_ += "; filename=\"" + escape_part_name(*filename) + "\"";
  body_ += "\r\n";
  if (filename) {
    bool clean = !content_type.empty() && std::none_of(content_type.begin(), content_type.end(), [](char c) {
      return static_cast<unsigned char>(c) < 32 || c == 127;
    });
    body_ += "Content-Type: " + (clean ? std::string(content_type) : std::string("application/octet-stream")) + "\r\n";
  }
  body_ += "\r\n";
}

MultipartForm& MultipartForm::field(std::string_view name, std::string_view value) {
  part_header(name, nullptr, {});
  body_.append(value);
  body_ += "\r\n";
  return *this;
}

MultipartForm& MultipartForm::file(std::string_view name, std::string_view filename, std::string_view content_type,
                                   std::string_view content) {
  const std::string file_name(filename);
  part_header(name, &file_name, content_type);
  body_.append(content);
  body_ += "\r\n";
  return *this;
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartForm::finish() {
  body_ += "--" + boundary_ + "--\r\n";
  return std::move(body_);
}

// ---- addresses --------------------------------------------------------------------------

namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(h, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }
};

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  global_init();
  // White space and control characters are refused here rather than left to
  // the parser's own (version-dependent) leniency.
  for (unsigned char c : url)
    if (c <= 32 || c == 127 || c == '\\') return std::nullopt;
  // An authority must follow the scheme: parsers differ on "https:///host".
  auto sep = url.find("://");
  if (sep == std::string_view::npos || url.substr(sep + 3, 1) == "/") return std::nullopt;
  // Nor percent signs in the authority: the name checked must be the name
  // looked up, not one the parser decoded on its own.
  auto authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
  if (authority.find('%') != std::string_view::npos) return std::nullopt;
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  HttpUrl out;
  auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  out.scheme = core::to_lower_ascii(*scheme);
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  std::string h = core::to_lower_ascii(*host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return std::nullopt;
  out.host = std::move(h);
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return std::nullopt;
  try {
    out.port = std::stoi(*port);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  out.path = u.get(CURLUPART_PATH).value_or("/");
  if (out.path.empty()) out.path = "/";
  out.has_user = u.get(CURLUPART_USER).has_value() || u.get(CURLUPART_PASSWORD).has_value() ||
                 u.get(CURLUPART_OPTIONS).has_value();
  out.has_query = u.get(CURLUPART_QUERY).has_value() || url.find('?') != std::string_view::npos;
  out.has_fragment = u.get(CURLUPART_FRAGMENT).has_value() || url.find('#') != std::string_view::npos;
  out.explicit_port = u.get(CURLUPART_PORT).has_value();
  out.query = u.get(CURLUPART_QUERY).value_or("");
  return out;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view location) {
  global_init();
  for (unsigned char c : location)
    if (c < 32 || c == 127) return std::nullopt;
  if (!parse_http_url(base)) return std::nullopt;
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return std::nullopt;
  // With a base already set, curl resolves a relative reference the way a
  // browser follows a redirect.
  if (curl_url_set(u.h, CURLUPART_URL, std::string(location).c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  auto out = u.get(CURLUPART_URL);
  if (!out || !parse_http_url(*out)) return std::nullopt;
  return out;
}

}  // namespace lumidrel::net
