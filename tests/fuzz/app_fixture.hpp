#pragma once
// The whole application as the server child builds it, made once per fuzzing
// process in a fresh temporary base folder: no administration server (every
// call to it is switched off, so nothing waits on the network), rate limits
// that always admit (a fuzzer repeats one client thousands of times a second),
// and enough stored state for the routes to get past their first refusal: a
// local account with its password remembered, a frozen one, a stored image,
// the page's template and assets, and a tutorial file.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "app/context.hpp"
#include "fuzz/finding.hpp"

namespace lumidrel::fuzzing {

inline constexpr const char* FUZZ_ACCOUNT = "alice";
inline constexpr const char* FUZZ_PASSWORD = "alice-password";
inline constexpr const char* FROZEN_ACCOUNT = "frozen-bob";
// Kept in the upload folder, for the serving, download and rotation routes.
inline constexpr const char* STORED_IMAGE = "stored.png";

struct FuzzApp {
  std::filesystem::path base_dir;
  std::unique_ptr<app::AppContext> ctx;
  // "session=..." carrying a signed-in session of FUZZ_ACCOUNT.
  std::string signed_in_cookie;
  // The failure that last reached the frame's hook for unexpected errors.
  std::string last_unhandled;
};

// Builds the application on the first call; `port` is the one its Host check
// and allowed origins name. The base folder goes when the process exits.
FuzzApp& fuzz_app(int port = 5000);

// A small valid PNG (3 x 2 pixels).
const std::string& tiny_png();

// Deletes uploads other than STORED_IMAGE, so a long run does not fill the
// disk with the images it managed to upload, and drops the batch items it
// queued (no worker takes them here).
void prune_uploads(const FuzzApp& app);

}  // namespace lumidrel::fuzzing
