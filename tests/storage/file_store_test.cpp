/*
 * Checks that FileStore maps a caller's file name to a path under its resolved root. It refuses
 * names that leave the root through syntax (absolute paths, drive letters, parent segments, NUL
 * bytes) or through symbolic links, and it reports a missing file as not found rather than as
 * unsafe. Each failure carries an error kind that routes can map to 400 or 404. It also checks
 * that allocate_name builds random hex names with a normalised extension.
 */
#include "storage/file_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "support/temp_dir.hpp"

namespace lumidrel::storage {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Compared with resolved paths, so the temporary folder is resolved too.
    base = fs::canonical(dir.path());
    // The root holds one real file, sub/x.png, and outside is a sibling folder that the escape
    // attempts aim at.
    root = base / "uploads";
    outside = base / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    std::ofstream(root / "sub" / "x.png") << "png";
    std::ofstream(outside / "secret.txt") << "secret";
  }
  testing::TempDir dir;
  fs::path base, root, outside;
};

// Gives the UnsafeFileNameError message, or "accepted" when path_for_new returns. Any other
// exception propagates and fails the test.
std::string refusal(const FileStore& store, const std::string& name) {
  try {
    store.path_for_new(name);
  } catch (const UnsafeFileNameError& e) {
    return e.what();
  }
  return "accepted";
}

TEST_F(FileStoreTest, RefusesNamesThatEscapeTheRoot) {
  FileStore store(root);
  // The single message expected for every syntactic escape, whether the name is absolute,
  // drive-relative, holds a parent segment or holds an embedded NUL.
  const std::string escaping = "文件名不能包含绝对路径或上级目录";
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"a/../b", escaping},  // refused even though it would stay inside
      {"..\\x", escaping},
      {"sub\\..\\..\\outside\\secret.txt", escaping},
      {"/x", escaping},
      {"\\x", escaping},
      {"C:\\x", escaping},
      {"c:x", escaping},
      {"", "文件名不能为空"},
      {"  \t", "文件名不能为空"},
      {std::string("a\0b", 3), escaping},
      {"sub/x.png", "accepted"},
      {"sub\\x.png", "accepted"},
      {"new/deeper/file.png", "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(store, c.name), c.expected) << c.name;
  // A backslash counts as a separator, so "sub\\x.png" joins as root/sub/x.png.
  EXPECT_EQ(store.path_for_new("sub\\x.png"), root / "sub" / "x.png");
}

// An escape through a link gives a different message from a syntactic one, because the check runs
// on the resolved target.
TEST_F(FileStoreTest, SymbolicLinksAreResolvedBeforeTheContainmentCheck) {
  // out_dir and evil.png lead outside the root, while alias.png points at a file inside it.
  fs::create_directory_symlink(outside, root / "out_dir");
  fs::create_symlink(outside / "secret.txt", root / "evil.png");
  fs::create_symlink(root / "sub" / "x.png", root / "alias.png");
  FileStore store(root);
  EXPECT_EQ(refusal(store, "out_dir/secret.txt"), "文件路径超出存储目录");
  EXPECT_EQ(refusal(store, "evil.png"), "文件路径超出存储目录");
  EXPECT_THROW(store.existing_path("evil.png"), UnsafeFileNameError);
  // A link that stays inside resolves to its target.
  EXPECT_EQ(store.existing_path("alias.png"), root / "sub" / "x.png");
}

TEST_F(FileStoreTest, RootGivenThroughALinkIsResolved) {
  fs::create_directory_symlink(root, base / "link_to_uploads");
  // The root has a trailing slash and the URL prefix has doubled slashes. Both are normalised: the
  // root to its resolved target and the prefix to "/files".
  FileStore store(base / "link_to_uploads/", "//files//");
  EXPECT_EQ(store.root(), root);
  auto f = store.stored_file("sub/x.png");
  EXPECT_EQ(f.name, "sub/x.png");
  EXPECT_EQ(f.path, root / "sub" / "x.png");
  EXPECT_EQ(f.url, "/files/sub/x.png");
  // Without a prefix, the URL begins with /uploads.
  EXPECT_EQ(FileStore(root).stored_file("sub/x.png").url, "/uploads/sub/x.png");
}

TEST_F(FileStoreTest, MissingSafeNameIsNotFoundNotUnsafe) {
  FileStore store(root);
  // FileStoreError is caught first, so this test also fails if StoredFileNotFound derives from
  // FileStoreError.
  try {
    store.existing_path("absent.png");
    FAIL() << "no error";
  } catch (const FileStoreError&) {
    FAIL() << "reported as an unsafe name";
  } catch (const StoredFileNotFound& e) {
    EXPECT_EQ(e.name(), "absent.png");
    EXPECT_EQ(e.kind(), core::ErrorKind::NotFound);
  }
  EXPECT_THROW(store.stored_file("absent.png"), StoredFileNotFound);
}

// Routes that answer any invalid value as a 400 of their own catch a refused
// name by its kind; a missing file is of the other kind and keeps its 404.
TEST_F(FileStoreTest, FailuresCarryTheirKind) {
  // The invalid_value and status columns must match the kind of exception caught. An exception of
  // neither type escapes the loop and fails the test.
  FileStore store(root);
  struct Case {
    const char* what;
    std::function<void()> call;
    bool invalid_value;
    int status;
    std::string message;
  } cases[] = {
      {"escaping name", [&] { store.existing_path("../outside/secret.txt"); }, true, 400,
       "文件名不能包含绝对路径或上级目录"},
      {"blank name", [&] { store.path_for_new(" "); }, true, 400, "文件名不能为空"},
      {"bad extension", [] { FileStore::allocate_name("p/ng"); }, true, 400, "扩展名无效"},
      {"missing file", [&] { store.stored_file("absent.png"); }, false, 404, "文件不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const core::InvalidValueError& e) {
      EXPECT_TRUE(c.invalid_value);
      EXPECT_EQ(e.kind(), core::ErrorKind::InvalidValue);
      EXPECT_EQ(c.status, 400);
      EXPECT_EQ(e.what(), c.message);
    } catch (const core::NotFoundError& e) {
      EXPECT_FALSE(c.invalid_value);
      EXPECT_EQ(e.kind(), core::ErrorKind::NotFound);
      EXPECT_EQ(c.status, 404);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(FileStoreTest, PathForNewCreatesTheRoot) {
  FileStore store(base / "later" / "uploads");
  auto p = store.path_for_new("a.png");
  EXPECT_TRUE(fs::is_directory(base / "later" / "uploads"));
  EXPECT_EQ(p, base / "later" / "uploads" / "a.png");
  EXPECT_FALSE(fs::exists(p));
}

// The extension is lowercased and stripped of leading dots, an optional prefix comes first, and 32
// random hex digits form the stem. For example, "..webp" with "processed_" gives
// processed_<hex>.webp.
TEST(FileStoreNames, AllocateName) {
  EXPECT_TRUE(std::regex_match(FileStore::allocate_name(".PNG"), std::regex("[0-9a-f]{32}\\.png")));
  EXPECT_TRUE(
      std::regex_match(FileStore::allocate_name("..webp", "processed_"), std::regex("processed_[0-9a-f]{32}\\.webp")));
  EXPECT_NE(FileStore::allocate_name("png"), FileStore::allocate_name("png"));
  // Extensions that are empty, only a dot, or hold a separator or a colon are all refused with the
  // same message.
  for (std::string bad : {"", ".", "p/ng", "p\\ng", "c:png"}) {
    try {
      FileStore::allocate_name(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const UnsafeFileNameError& e) {
      EXPECT_STREQ(e.what(), "扩展名无效") << bad;
    }
  }
}

}  // namespace
}  // namespace lumidrel::storage
