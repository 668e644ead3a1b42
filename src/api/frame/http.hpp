#pragma once
// A request and its reply as our routes see them: plain values of our own, so
// that route code and tests never depend on the HTTP library. The server unit
// fills a Request from the connection and writes the Response back; tests
// build both in memory.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumidrel::api {

// Header names compare without regard to case, as HTTP has it.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using QueryParams = std::multimap<std::string, std::string>;

// Receives a body piece by piece; answering false stops the reading.
using ChunkSink = std::function<bool(const char* data, std::size_t length)>;

// The header of one part of a multipart form.
struct MultipartHeader {
  std::string name;
  std::string filename;
  std::string content_type;
};
// Called as each part begins; answering false stops the reading.
using PartSink = std::function<bool(const MultipartHeader& part)>;

// A body that is still arriving. Each body is read once, by one of the two.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Hands the raw body to `sink`. False when the body could not be read to its
  // end: `sink` stopped it or the connection failed.
  virtual bool read(const ChunkSink& sink) = 0;
  // Reads a multipart form: `part` at the start of each part, then `data` with
  // that part's bytes. False as read() is, and for a malformed form.
  virtual bool read_multipart(const PartSink& part, const ChunkSink& data) = 0;
};

struct Request {
  std::string method;
  std::string path;  // already percent-decoded, without the query
  Headers headers;
  QueryParams query;
  std::string remote_addr;
  // The whole body, when it arrived before routing; otherwise `stream`
  // delivers it as it comes.
  std::string body;
  BodyStream* stream = nullptr;

  bool has_header(const std::string& name) const;
  // The first value of a header, "" when absent.
  std::string header(const std::string& name) const;
  // Every value of a header, in the order they came.
  std::vector<std::string> header_values(const std::string& name) const;
  // The first value of a query parameter, nullopt when absent.
  std::optional<std::string> query_value(const std::string& name) const;
  bool is_multipart() const;
};

// Writes [offset, offset + length) of a streamed reply into `sink`; false
// ends the reply early (the file went away, the client left).
using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, const ChunkSink& sink)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A streamed body of `content_length` bytes, used instead of `body`.
  ContentProvider provider;
  std::size_t content_length = 0;

  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;
  // Replaces any earlier value of the header.
  void set_header(const std::string& name, const std::string& value);
  // Adds a value beside earlier ones (Set-Cookie may come more than once).
  void add_header(const std::string& name, const std::string& value);
  void set_content(std::string content, const std::string& content_type);
  void set_content_provider(std::size_t length, const std::string& content_type, ContentProvider content);
};

}  // namespace lumidrel::api
