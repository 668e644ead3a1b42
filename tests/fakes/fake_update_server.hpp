#pragma once
// A fake of the maker's update server: https on 127.0.0.1 with a certificate
// authority made for the run, serving files (Range honoured, as a real server
// does) and answers a test scripts per path, and recording what it received.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "fakes/test_certificate.hpp"

namespace lumidrel::fakes {

struct FakeUpdateReply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  // Announce the body's full length but close the connection after this
  // many bytes of it (a cut connection).
  std::optional<std::size_t> cut_after;
};

struct FakeUpdateRequest {
  std::string path;
  std::string range;  // the Range header as sent, "" when none
};

class FakeUpdateServer {
 public:
  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  bool start();
  void stop();
  int port() const { return server_.port(); }
  // "https://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  const TestCertificates& certificates() const { return certificates_; }

  // A file served at path; Range "bytes=N-" is answered with 206.
  void serve_file(const std::string& path, std::string content);
  // The answer for every request to path (for example a redirect to itself).
  void set_reply(const std::string& path, FakeUpdateReply reply);
  // Answers used once each, in order, before the file or fixed reply.
  void queue_reply(const std::string& path, FakeUpdateReply reply);
  // As queue_reply, but the file's own bytes (from the requested offset when
  // honour_range) are sent, cut after cut_after bytes.
  void queue_cut(const std::string& path, std::size_t cut_after, bool honour_range = true);

  std::vector<FakeUpdateRequest> requests() const;

 private:
  struct Scripted {
    FakeUpdateReply reply;
    bool from_file = false;
    bool honour_range = true;
  };
  void handle(const void* request, void* response);

  TestCertificates certificates_;
  LoopbackServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, FakeUpdateReply> fixed_;
  std::map<std::string, std::deque<Scripted>> queued_;
  std::vector<FakeUpdateRequest> requests_;
};

}  // namespace lumidrel::fakes
