#include "api/frame/server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "api/frame/app.hpp"
#include "core/text.hpp"

namespace lumidrel::api {

namespace {

// ---- task queue --------------------------------------------------------------------

class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(std::size_t max_threads = 512) : state_(std::make_shared<State>()) {
    state_->max_threads = max_threads;
  }
  ~GrowingTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    auto st = state_;
    std::unique_lock lk(st->mu);
    if (st->stopping) return;
    st->jobs.push_back(std::move(fn));
    if (st->idle >= st->jobs.size()) {
      st->cv.notify_one();
      return;
    }
    if (st->threads >= st->max_threads) return;  // waits for the next free worker
    ++st->threads;
    std::thread([st] { work(st); }).detach();
  }

  void shutdown() override {
    auto st = state_;
    std::unique_lock lk(st->mu);
    if (st->stopping && st->threads == 0) return;
    st->stopping = true;
    st->cv.notify_all();
    // Connections finish quickly once the listener is closed; a request that is
    // still running minutes-long work is not waited for beyond a short grace.
    st->done_cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return st->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable done_cv;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    std::size_t threads = 0;
    std::size_t max_threads = 0;
    bool stopping = false;
  };

  static void work(const std::shared_ptr<State>& st) {
    std::unique_lock lk(st->mu);
    while (true) {
      ++st->idle;
      // A worker left idle for a while retires so the thread count follows load.
      bool has_job = st->cv.wait_for(lk, std::chrono::seconds(30), [&] { return st->stopping || !st->jobs.empty(); });
      --st->idle;
      if (!has_job || st->jobs.empty()) break;
      auto job = std::move(st->jobs.front());
      st->jobs.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
      }
      lk.lock();
    }
    --st->threads;
    st->done_cv.notify_all();
  }

  std::shared_ptr<State> state_;
};

// ---- our request and reply from and to the library's -------------------------------

class ReaderStream : public BodyStream {
 public:
  explicit ReaderStream(const httplib::ContentReader& reader) : reader_(reader) {}

  bool read(const ChunkSink& sink) override {
    return reader_([&](const char* data, std::size_t length) { return sink(data, length); });
  }

  bool read_multipart(const PartSink& part, const ChunkSink& data) override {
    return reader_(
        [&](const httplib::MultipartFormData& header) {
          return part(MultipartHeader{header.name, header.filename, header.content_type});
        },
        [&](const char* bytes, std::size_t length) { return data(bytes, length); });
  }

 private:
  const httplib::ContentReader& reader_;
};

Request to_request(const httplib::Request& r, BodyStream* stream) {
  Request req;
  req.method = r.method;
  req.path = r.path;
  for (const auto& [name, value] : r.headers) req.headers.emplace(name, value);
  for (const auto& [name, value] : r.params) req.query.emplace(name, value);
  req.remote_addr = r.remote_addr;
  if (stream)
    req.stream = stream;
  else
    req.body = r.body;
  return req;
}

void write_response(const Response& ours, httplib::Response& res) {
  res.status = ours.status;
  const std::string type = ours.header("Content-Type");
  // The library writes the content type itself, with the content.
  for (const auto& [name, value] : ours.headers)
    if (core::to_lower_ascii(name) != "content-type") res.set_header(name, value);
  if (ours.provider) {
    res.set_content_provider(
        ours.content_length, type,
        [provider = ours.provider](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return provider(offset, length, [&sink](const char* data, std::size_t n) { return sink.write(data, n); });
        });
  } else if (!type.empty() || !ours.body.empty()) {
    res.set_content(ours.body, type);
  }
}

// Byte ranges are answered by the file replies themselves, which check them
// against the file and If-Range. httplib 0.11 would otherwise cut every reply
// (error bodies included) by the request's Range header, with no bound
// check; so the ranges it parsed are taken off the request. The request
// object is the server's own non-const one, handed to us as const.
void take_ranges_off(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

}  // namespace

struct HttpServer::Impl {
  httplib::Server server;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server.new_task_queue = [] { return new GrowingTaskQueue(); };
}

HttpServer::~HttpServer() = default;

void HttpServer::mount(ApiApp& app) {
  auto plain = [&app](const httplib::Request& r, httplib::Response& res) {
    take_ranges_off(r);
    Response reply;
    app.handle(to_request(r, nullptr), reply);
    write_response(reply, res);
  };
  auto with_reader = [&app](const httplib::Request& r, httplib::Response& res, const httplib::ContentReader& reader) {
    take_ranges_off(r);
    ReaderStream stream(reader);
    Response reply;
    app.handle(to_request(r, &stream), reply);
    write_response(reply, res);
  };
  auto& server = impl_->server;
  // Before the library reads any body: a refused request (foreign host or
  // origin, a body larger than its route takes) is answered from its headers.
  server.set_pre_routing_handler([&app](const httplib::Request& r, httplib::Response& res) {
    Response reply;
    if (app.admit(to_request(r, nullptr), reply)) return httplib::Server::HandlerResponse::Unhandled;
    write_response(reply, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A backstop for bodies the library reads itself.
  server.set_payload_max_length(app.largest_body_limit());
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server.Put(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server.Patch(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server.Delete(".*", httplib::Server::HandlerWithContentReader(with_reader));
}

int HttpServer::bind_loopback(int port) {
  auto& server = impl_->server;
  int listening = -1;
  server.set_socket_options([&listening](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit this. Without it, a reply written in more
    // than one piece waits for the client's delayed acknowledgement (about
    // 40 ms) on every request after the first of a kept-open connection.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    listening = sock;
  });
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : server.bind_to_port("127.0.0.1", port) ? port : -1;
  // httplib listens with a backlog of 5: a burst of new connections (a page
  // loading its modules, many clients at once) would wait for SYN retries of
  // a second and more. Listening again only raises the backlog.
  if (bound > 0 && listening >= 0) ::listen(listening, SOMAXCONN);
  return bound;
}

bool HttpServer::listen() { return impl_->server.listen_after_bind(); }

void HttpServer::stop() { impl_->server.stop(); }

bool HttpServer::is_running() const { return impl_->server.is_running(); }

}  // namespace lumidrel::api
