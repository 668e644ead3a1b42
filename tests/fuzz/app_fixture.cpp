#include "fuzz/app_fixture.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "security/passwords.hpp"
#include "storage/accounts_repository.hpp"
#include "storage/remember_store.hpp"
#include "support/env_map.hpp"

namespace lumidrel::fuzzing {

namespace fs = std::filesystem;

namespace {

fs::path make_base_dir() {
  std::string pattern = (fs::temp_directory_path() / "lumidrel-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) finding("cannot create a temporary base folder");
  return pattern;
}

FuzzApp* the_app = nullptr;

void remove_base_dir() {
  if (the_app == nullptr) return;
  std::error_code ignored;
  fs::remove_all(the_app->base_dir, ignored);
}

// The stored hash form with one PBKDF2 round: signing in stays as cheap as
// any other request, where the real hash costs 100000 rounds.
std::string cheap_password_hash(const std::string& password) {
  const std::string salt = "fuzz-salt-16byte";
  return "1:" + core::base64_encode(salt) + ":" +
         core::base64_encode(security::pbkdf2_hmac_sha256(password, salt, 1, security::PASSWORD_KEY_BYTES));
}

void write_resources(const fs::path& base) {
  // The real page is a resource of the installation; a small template with
  // every placeholder takes its place.
  fs::create_directories(base / "templates");
  core::write_file_atomic(base / "templates" / "index.html",
                          "<html><title>{{ app_name }}</title>{{version}} {{ static_version }} {{ nonce }} {{ none "
                          "}}</html>");
  fs::create_directories(base / "static" / "js");
  fs::create_directories(base / "static" / "css");
  core::write_file_atomic(base / "static" / "js" / "main.js", "console.log(1);\n");
  core::write_file_atomic(base / "static" / "css" / "style.css", "body{}\n");
  // GBK text, so the tutorial goes through its conversion.
  core::write_file_atomic(base / std::string(config::TUTORIAL_FILE_NAME), "\xca\xb9\xd3\xc3\xbd\xcc\xb3\xcc\n");
}

}  // namespace

const std::string& tiny_png() {
  static const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02"
      "\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x13\x49\x44\x41\x54\x78\xda\x63\x38\xc1\x20\x07\x41\x0c\x27\xb8"
      "\xe4\x20\x08\x00\x3a\x8e\x05\x83\x5a\x82\xca\x87\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      76);
  return png;
}

FuzzApp& fuzz_app(int port) {
  if (the_app != nullptr) return *the_app;
  // Lives until the process ends: libFuzzer leaves through exit(), and the
  // application's threads must not be joined from an exit handler.
  the_app = new FuzzApp();
  FuzzApp& app = *the_app;
  app.base_dir = make_base_dir();
  std::atexit(remove_base_dir);
  write_resources(app.base_dir);

  testing::EnvMap env{
      {"ADMIN_SERVER_URL", ""},  // present and empty: no administration server at all
      {"LUMIDREL_PORT", std::to_string(port)},
      {"XDG_DATA_HOME", (app.base_dir / "data").string()},
  };
  try {
    app.ctx = app::common_start(env, app.base_dir);
  } catch (const std::exception& e) {
    finding(std::string("the application does not start: ") + e.what());
  }
  auto& ctx = *app.ctx;
  ctx.api->set_rate_limit_check(
      [](const std::string&, int, const std::string&) -> std::optional<int> { return std::nullopt; });
  ctx.api->set_unhandled_error_hook([&app](api::RequestContext&, const std::exception& e) {
    app.last_unhandled = e.what();
    return std::string("fuzz");
  });

  const storage::AccountsRepository accounts(ctx.db);
  accounts.add_user({FUZZ_ACCOUNT, cheap_password_hash(FUZZ_PASSWORD), "active"});
  accounts.add_user({FROZEN_ACCOUNT, cheap_password_hash(FUZZ_PASSWORD), "frozen"});
  storage::upsert_remembered_account(ctx.paths.base_file(config::REMEMBER_FILE_NAME), FUZZ_ACCOUNT,
                                     ctx.fernet->encrypt(FUZZ_PASSWORD));
  core::write_file_atomic(ctx.paths.upload_dir / STORED_IMAGE, tiny_png());

  app.signed_in_cookie = std::string(api::SESSION_COOKIE_NAME) + "=" +
                         ctx.api->session_codec().encode(
                             {{"logged_in", true}, {"user_account", FUZZ_ACCOUNT}, {"_id", "0123456789abcdef"}});
  return app;
}

void prune_uploads(const FuzzApp& app) {
  // No worker runs here: the batches the fuzzer queued are dropped.
  while (app.ctx->process_queue.take(std::chrono::milliseconds(0))) {
  }
  app.ctx->process_results.clear();
  std::error_code ec;
  for (fs::directory_iterator it(app.ctx->paths.upload_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == STORED_IMAGE) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace lumidrel::fuzzing
