/*
 * Serves files and scripted replies over https on loopback and records each GET. start builds an
 * SSL server from the run's certificates and sends every GET to handle, which, under one mutex,
 * takes the path's first queued reply, else its fixed reply, else its file, else answers 404.
 * File-backed answers honour a "bytes=N-" offset with 206 and a Content-Range, and any reply with
 * cut_after stops mid-body through send's content provider. The setters take the same mutex, so
 * tests can script the server while it runs.
 */
#include "fakes/fake_update_server.hpp"

#include <httplib.h>

#include <memory>

namespace lumidrel::fakes {

namespace {

// The offset of a "bytes=N-" Range header; 0 for none or any other form.
std::size_t range_start(const std::string& header) {
  // For "bytes=100-" the substring skips the six-character prefix and the final dash, leaving
  // "100". A closed range such as "bytes=100-199" fails the trailing dash test and gives 0, and
  // "bytes=-" leaves an empty number that throws and also gives 0.
  if (header.rfind("bytes=", 0) != 0 || header.empty() || header.back() != '-') return 0;
  try {
    return static_cast<std::size_t>(std::stoull(header.substr(6, header.size() - 7)));
  } catch (const std::exception&) {
    return 0;
  }
}

void send(httplib::Response& res, const FakeUpdateReply& reply) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.cut_after) {
    res.set_content(reply.body, "application/octet-stream");
    return;
  }
  // Announce the whole length, send part of it, then give up: the client
  // sees the connection close in the middle of the body.
  auto body = std::make_shared<std::string>(reply.body);
  // A cut past the end of the body is clamped, so then the whole body is sent.
  auto cut = std::min(*reply.cut_after, body->size());
  res.set_content_provider(body->size(), "application/octet-stream",
                           [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // For a 1000-byte body cut at 300, the first call writes 300 bytes
                             // and the next, at offset 300, returns false, ending the response
                             // short of the announced 1000.
                             if (offset >= cut) return false;
                             sink.write(body->data() + offset, cut - offset);
                             return true;
                           });
}

}  // namespace

FakeUpdateServer::FakeUpdateServer() = default;
FakeUpdateServer::~FakeUpdateServer() { stop(); }

bool FakeUpdateServer::start() {
  auto srv = std::make_unique<httplib::SSLServer>(certificates_.cert_file().c_str(), certificates_.key_file().c_str());
  if (!srv->is_valid()) return false;
  srv->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); });
  // Four worker threads serve requests, and idle keep-alive connections close after one second.
  srv->new_task_queue = [] { return new httplib::ThreadPool(4); };
  srv->set_keep_alive_timeout(1);
  return server_.start(std::move(srv));
}

void FakeUpdateServer::stop() { server_.stop(); }

std::string FakeUpdateServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

void FakeUpdateServer::serve_file(const std::string& path, std::string content) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(content);
}

void FakeUpdateServer::set_reply(const std::string& path, FakeUpdateReply reply) {
  std::lock_guard lk(mu_);
  fixed_[path] = std::move(reply);
}

void FakeUpdateServer::queue_reply(const std::string& path, FakeUpdateReply reply) {
  std::lock_guard lk(mu_);
  queued_[path].push_back(Scripted{std::move(reply), false, true});
}

void FakeUpdateServer::queue_cut(const std::string& path, std::size_t cut_after, bool honour_range) {
  std::lock_guard lk(mu_);
  FakeUpdateReply reply;
  reply.cut_after = cut_after;
  // The reply starts with an empty body; handle fills it with the file's bytes, so with no file at
  // the path an empty body is sent.
  queued_[path].push_back(Scripted{std::move(reply), true, honour_range});
}

std::vector<FakeUpdateRequest> FakeUpdateServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeUpdateServer::handle(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  // The library would cut the body to the requested range on its own; this
  // server answers ranges itself, so that it can also ignore them or send
  // wrong ones as the tests script.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string range = req.get_header_value("Range");
  std::lock_guard lk(mu_);
  // Every request is recorded, including those answered 404.
  requests_.push_back({req.path, range});
  auto file = files_.find(req.path);
  auto queue = queued_.find(req.path);
  std::optional<Scripted> scripted;
  if (queue != queued_.end() && !queue->second.empty()) {
    scripted = std::move(queue->second.front());
    queue->second.pop_front();
  } else if (auto fixed = fixed_.find(req.path); fixed != fixed_.end()) {
    // The fixed reply is copied rather than moved, so it stays for later requests.
    scripted = Scripted{fixed->second, false, true};
  } else if (file != files_.end()) {
    scripted = Scripted{{}, true, true};
  }
  if (!scripted) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  if (scripted->from_file && file != files_.end()) {
    const auto& content = file->second;
    auto start = scripted->honour_range ? range_start(range) : 0;
    // Offset 0 sends the whole file with the scripted status. With a 10-byte file and "bytes=4-",
    // the answer is 206 with "bytes 4-9/10" and the last 6 bytes. An offset at or past the end
    // keeps the status and sends an empty body.
    if (start > 0 && start < content.size()) {
      scripted->reply.status = 206;
      scripted->reply.headers["Content-Range"] = "bytes " + std::to_string(start) + "-" +
                                                 std::to_string(content.size() - 1) + "/" +
                                                 std::to_string(content.size());
    }
    // For a queue_cut entry, cut_after then applies to this range-sliced body, not to the whole
    // file.
    scripted->reply.body = content.substr(std::min(start, content.size()));
  }
  send(res, scripted->reply);
}

}  // namespace lumidrel::fakes
