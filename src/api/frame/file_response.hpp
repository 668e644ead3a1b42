#pragma once
// Sending a file from disk as a route's reply: streamed in pieces (a large
// image is never read whole into memory), with validators so the web view
// revalidates instead of downloading again, and byte ranges for the players
// and download managers that ask for them.
#include <filesystem>
#include <optional>
#include <string>

#include "api/frame/request_context.hpp"

namespace lumidrel::api {

struct FileReplyOptions {
  // Sent as a download under this name instead of being shown inline.
  std::optional<std::string> attachment_name{};
  // Replaces the type core::image_content_type_for would give.
  std::optional<std::string> content_type{};
  // Replaces the default "no-cache" (ask again every time).
  std::optional<std::string> cache_control{};
};

// Answers with the file: 200 with the whole file, 304 when the request's
// If-None-Match / If-Modified-Since still match it, 206 with one byte range
// when one is asked for (and If-Range, if given, still matches), 416 when
// that range lies outside the file. A file that cannot be opened as a
// regular file answers 404 "文件不存在".
void send_file(RequestContext& ctx, const std::filesystem::path& path, const FileReplyOptions& options = {});

// The Content-Disposition value that offers a download under name.
std::string attachment_disposition(const std::string& name);

}  // namespace lumidrel::api
