#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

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
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  Clock::time_point last_activity{};
  bool idle_expired = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->response->body.append(data, size * n);
  return size * n;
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
    Transfer t{&response, rq.read_timeout, curl, rq.cancel};

    curl_easy_setopt(curl, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rq.connect_timeout.count()));
    if (rq.total_timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.total_timeout.count()));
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
    if (rc != CURLE_OK) {
      bool timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.idle_expired;
      std::string what = t.idle_expired ? "no data received for " + std::to_string(rq.read_timeout.count()) + " ms"
                         : rc == CURLE_ABORTED_BY_CALLBACK ? std::string("cancelled")
                                                           : std::string(curl_easy_strerror(rc));
      throw HttpError(what, timed_out, !never_sent(curl, rc, t.idle_expired));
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

}  // namespace lumidrel::net
