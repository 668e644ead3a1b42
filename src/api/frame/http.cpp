/*
 * Implements the library-free request and reply values: a case-insensitive order for header names,
 * lookups over the header and query multimaps, and the two ways a Response carries its body.
 * Setting either body form clears the other, so a reply never holds both a string body and a
 * provider.
 */
#include "api/frame/http.hpp"

#include <algorithm>
#include <cctype>

namespace lumidrel::api {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // Each byte is converted to unsigned char before std::tolower. Passing a negative char to
  // tolower would be undefined.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

namespace {

std::string first_value(const Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  // An empty string stands for an absent header; has_header is the way to tell absent from present
  // but empty.
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

bool Request::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }

std::string Request::header(const std::string& name) const { return first_value(headers, name); }

std::vector<std::string> Request::header_values(const std::string& name) const {
  std::vector<std::string> out;
  // A multimap keeps equivalent keys in insertion order, so the values come out in the order they
  // were added, whatever the case of each name.
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// Judged exactly as the server judges whether to parse the parts.
bool Request::is_multipart() const { return header("Content-Type").rfind("multipart/form-data", 0) == 0; }

bool Response::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }

std::string Response::header(const std::string& name) const { return first_value(headers, name); }

void Response::set_header(const std::string& name, const std::string& value) {
  // Erasing first removes every value under the name in any case, so setting "content-type"
  // replaces an earlier "Content-Type".
  headers.erase(name);
  headers.emplace(name, value);
}

void Response::add_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  // Clearing the provider makes the string the body that is sent, and the length always follows
  // its size.
  provider = nullptr;
  content_length = body.size();
  set_header("Content-Type", content_type);
}

void Response::set_content_provider(std::size_t length, const std::string& content_type, ContentProvider content) {
  // The length is stored as given and is not checked against the bytes the provider writes.
  body.clear();
  provider = std::move(content);
  content_length = length;
  set_header("Content-Type", content_type);
}

}  // namespace lumidrel::api
