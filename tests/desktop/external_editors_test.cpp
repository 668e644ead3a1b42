// Finding and starting Photoshop and CorelDRAW in a fake Wine prefix tree,
// with fake `wine`, `winepath` and native editors that record what they got.
#include "desktop/external_editors.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "desktop/client_settings.hpp"
#include "platform/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::TempDir;

// Creates the parent folders and writes with the given mode, so a fake program is executable in
// one step.
void touch(const fs::path& p, const std::string& content = "x", unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  core::write_file_atomic(p, content, mode);
}

// Lays out a fake Wine prefix, a folder of desktop entries, a bin folder for the search path and a
// fake process list, all under one TempDir.
class EditorTree : public ::testing::Test {
 protected:
  fs::path prefix() const { return tmp.path() / "wine"; }
  fs::path adobe() const { return prefix() / "drive_c" / "Program Files" / "Adobe"; }
  fs::path bin() const { return tmp.path() / "bin"; }
  fs::path record() const { return tmp.path() / "record.txt"; }
  fs::path settings() const { return tmp.path() / CLIENT_SETTINGS_FILE; }
  // The four values handed over are the prefix, the entry folder, a colon-separated search path
  // whose second folder does not exist, and the root of the fake process list.
  EditorSearchPlaces places() const {
    // Processes are listed from a fake tree: tests running beside us may
    // have their own fake CorelDRAW.
    return {{prefix()},
            {tmp.path() / "apps"},
            bin().string() + ":" + (tmp.path() / "nowhere").string(),
            tmp.path() / "proc"};
  }
  // A desktop entry as Wine writes one: prefix in env, Windows path escaped
  // once for the string value and once for the command line.
  void entry_naming(const std::string& windows_path) {
    std::string escaped;
    // Each backslash becomes four, one level of escaping for the entry's string value and one for
    // the Exec command line, which desktop_entry_exec_words then undoes.
    for (char c : windows_path) escaped += c == '\\' ? std::string("\\\\\\\\") : std::string(1, c);
    touch(tmp.path() / "apps" / "wine" / "Programs" / "ps.desktop",
          "[Desktop Entry]\nName=Photoshop\nExec=env WINEPREFIX=\"" + prefix().string() + "\" wine \"" + escaped +
              "\"\nType=Application\n");
  }
  // A program that writes its arguments and WINEPREFIX, one a line.
  void recorder(const std::string& name) {
    // The script writes to a .tmp file and then renames it, so recorded() never reads a
    // half-written record.
    touch(bin() / name,
          "#!/bin/sh\n{ printf 'prefix=%s\\n' \"$WINEPREFIX\"; printf '%s\\n' \"$@\"; } > '" + record().string() +
              ".tmp' && mv '" + record().string() + ".tmp' '" + record().string() + "'\n",
          0755);
  }
  std::string recorded() {
    // eventually polls because the editor runs as a separate process and may not have written yet.
    // value_or("") lets a missing record fail the comparison instead of throwing.
    EXPECT_TRUE(eventually([&] { return fs::exists(record()); }));
    return core::try_read_file(record()).value_or("");
  }
  TempDir tmp;
};

// Two versioned folders hold the executable, and bin holds a native photoshop program. A folder
// with a non-matching name and a folder without the executable must not count. other.desktop runs
// no wine command and adds nothing.
TEST_F(EditorTree, PhotoshopFromEntryIsListedOnceAtItsFirstPositionThenDiskThenPath) {
  touch(adobe() / "Adobe Photoshop 2023" / PHOTOSHOP_EXE);
  touch(adobe() / "Adobe Photoshop 2024" / PHOTOSHOP_EXE);
  touch(adobe() / "Adobe Bridge 2024" / PHOTOSHOP_EXE);    // not a Photoshop folder
  touch(adobe() / "Adobe Photoshop 2022" / "readme.txt");  // no executable
  touch(bin() / "photoshop", "#!/bin/sh\n", 0755);
  // Named with other letter case: the same file once case-folded.
  entry_naming("C:\\PROGRAM FILES\\Adobe\\Adobe Photoshop 2024\\Photoshop.exe");
  touch(tmp.path() / "apps" / "other.desktop", "[Desktop Entry]\nExec=gimp %f\n");
  // The folded spelling names no file here (case matters on this disk), so
  // the entry is dropped and the disk order holds.
  const std::vector<fs::path> disk_order{adobe() / "Adobe Photoshop 2023" / PHOTOSHOP_EXE,
                                         adobe() / "Adobe Photoshop 2024" / PHOTOSHOP_EXE, bin() / "photoshop"};
  EXPECT_EQ(detect_photoshop_paths(places()), disk_order);

  // With the exact case the entry names a real file. That file moves to the front and is not
  // listed a second time in the disk order.
  entry_naming("C:\\Program Files\\Adobe\\Adobe Photoshop 2024\\Photoshop.exe");
  const std::vector<fs::path> entry_first{adobe() / "Adobe Photoshop 2024" / PHOTOSHOP_EXE,
                                          adobe() / "Adobe Photoshop 2023" / PHOTOSHOP_EXE, bin() / "photoshop"};
  EXPECT_EQ(detect_photoshop_paths(places()), entry_first);
}

// Suites under Program Files (x86)/Corel are taken in name order, and within one version the
// Programs64 executable comes before the Programs one.
TEST_F(EditorTree, CorelVersionsInNameOrderWith64BitProgramsFirst) {
  const fs::path corel = prefix() / "drive_c" / "Program Files (x86)" / "Corel";
  touch(corel / "Suite B" / "24" / "Programs" / COREL_EXE);
  touch(corel / "Suite A" / "23" / "Programs" / COREL_EXE);
  touch(corel / "Suite A" / "23" / "Programs64" / COREL_EXE);
  EXPECT_EQ(detect_corel_paths(places()), (std::vector<fs::path>{corel / "Suite A" / "23" / "Programs64" / COREL_EXE,
                                                                 corel / "Suite A" / "23" / "Programs" / COREL_EXE,
                                                                 corel / "Suite B" / "24" / "Programs" / COREL_EXE}));
  EXPECT_TRUE(detect_photoshop_paths(places()).empty());
}

TEST(DesktopEntryExec, WordsUnescapedAndUnquoted) {
  struct Case {
    const char* exec;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {R"(env WINEPREFIX="/h/.wine" wine C:\\\\Program\\ Files\\\\PS\\\\Photoshop.exe)",
       {"env", "WINEPREFIX=/h/.wine", "wine", R"(C:\Program Files\PS\Photoshop.exe)"}},
      {R"(wine "C:\\\\a b\\\\CorelDrw.exe" %f)", {"wine", R"(C:\a b\CorelDrw.exe)", "%f"}},
      {R"(  "say \\"hi\\""  "" x)", {"say \"hi\"", "", "x"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_entry_exec_words(c.exec), c.words) << c.exec;
}

// A cached path that names a deleted file is not trusted. A fresh search runs, and its result is
// written back to photoshop_path_cache in the settings file.
TEST_F(EditorTree, StoredCacheNamingADeletedFileIsIgnoredAndRefreshed) {
  touch(adobe() / "Adobe Photoshop 2024" / PHOTOSHOP_EXE);
  const std::string found = (adobe() / "Adobe Photoshop 2024" / PHOTOSHOP_EXE).string();
  save_client_settings(settings(), {{"photoshop_path_cache", (tmp.path() / "gone.exe").string()}});
  EditorPathCache cache(places());
  EXPECT_EQ(cache.detect_photoshop_path(settings()), found);
  EXPECT_EQ(load_client_settings(settings())["photoshop_path_cache"], found);

  // The in-process value answers without looking at the disk again.
  fs::remove(found);
  EXPECT_EQ(cache.detect_photoshop_path(settings()), found);
  // Invalidated, the stored value names a deleted file too: nothing found.
  cache.invalidate_photoshop_cache();
  EXPECT_EQ(cache.detect_photoshop_path(settings()), "");
}

// The explicit path is trimmed of spaces before the check. When it names no file, the call fails
// with that path in the message and does not fall back to the install it could detect, so the fake
// wine never runs.
TEST_F(EditorTree, ExplicitPathThatIsGoneFailsAndIsNotReplaced) {
  touch(adobe() / "Adobe Photoshop 2024" / PHOTOSHOP_EXE);
  recorder("wine");
  touch(tmp.path() / "img.png");
  EditorPathCache cache(places());
  const std::string gone = (tmp.path() / "old" / PHOTOSHOP_EXE).string();
  try {
    open_in_photoshop(tmp.path() / "img.png", " " + gone + " ", settings(), cache);
    FAIL() << "no failure";
  } catch (const core::InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "打不开 Photoshop：路径不存在：" + gone + "。请在「设置 → PS 路径设置」里检查或重新指定路径");
  }
  EXPECT_FALSE(fs::exists(record()));
}

// The image is checked before any search, so a missing image gives its own message even though no
// editor would be found either.
TEST_F(EditorTree, MissingImageAndNothingFoundHaveTheirMessages) {
  EditorPathCache cache(places());
  touch(tmp.path() / "img.png");
  struct Case {
    fs::path image;
    const char* message;
  };
  const Case cases[] = {{tmp.path() / "none.png", "图片文件不存在"},
                        {tmp.path() / "img.png", "未找到 Photoshop，请在「设置 → PS 路径设置」里手动指定"}};
  for (const auto& c : cases) {
    try {
      open_in_photoshop(c.image, "", settings(), cache);
      ADD_FAILURE() << c.message;
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// An .exe is started as wine <exe> <image>, with WINEPREFIX set to the prefix the exe lies under.
// The image path is converted by running winepath -w under that prefix. The fake winepath writes
// noise to stderr, so only its stdout line may be used.
TEST_F(EditorTree, ExeStartsThroughWineWithTheImageInWindowsForm) {
  const fs::path exe = adobe() / "Adobe Photoshop 2024" / PHOTOSHOP_EXE;
  touch(exe);
  touch(tmp.path() / "my img.png");
  recorder("wine");
  // Answers as winepath does (noise on stderr first), recording its call.
  touch(bin() / "winepath",
        "#!/bin/sh\necho 'fixme: noise' >&2\necho \"$WINEPREFIX|$*\" > '" + (tmp.path() / "winepath.txt").string() +
            "'\nprintf 'Z:%s\\n' \"$2\" | tr / '\\\\'\n",
        0755);
  EditorPathCache cache(places());
  EXPECT_EQ(open_in_photoshop(tmp.path() / "my img.png", "", settings(), cache), exe.string());
  // Z: plus the Unix path with every slash turned into a backslash, as the fake winepath prints
  // it.
  std::string win_image = "Z:" + (tmp.path() / "my img.png").string();
  std::replace(win_image.begin(), win_image.end(), '/', '\\');
  EXPECT_EQ(recorded(), "prefix=" + prefix().string() + "\n" + exe.string() + "\n" + win_image + "\n");
  EXPECT_EQ(core::read_file(tmp.path() / "winepath.txt"),
            prefix().string() + "|-w " + (tmp.path() / "my img.png").string() + "\n");
}

// A native program on the search path is run without wine. WINEPREFIX is empty in the record, and
// the only argument is the Unix image path.
TEST_F(EditorTree, NativeEditorStartsDirectlyWithTheImageAsOnlyArgument) {
  recorder("photoshop");
  touch(tmp.path() / "img.png");
  EditorPathCache cache(places());
  EXPECT_EQ(open_in_photoshop(tmp.path() / "img.png", "", settings(), cache), (bin() / "photoshop").string());
  EXPECT_EQ(recorded(), "prefix=\n" + (tmp.path() / "img.png").string() + "\n");
}

TEST_F(EditorTree, EditorThatCannotStartGivesTheStartFailure) {
  // The file exists but lacks the execute bit. The existence check passes and the launch itself
  // fails.
  touch(bin() / "photoshop", "not a program", 0644);  // exists, not executable
  touch(tmp.path() / "img.png");
  EditorPathCache cache(places());
  try {
    open_in_photoshop(tmp.path() / "img.png", (bin() / "photoshop").string(), settings(), cache);
    FAIL() << "no failure";
  } catch (const core::InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("打不开 Photoshop：启动失败："), std::string::npos) << e.what();
  }
}

// A process named as CorelDRAW under Wine, in our fake prefix.
class RunningCorelTree : public EditorTree {
 protected:
  // A copy of /bin/sleep named as COREL_EXE runs for 60 seconds with WINEPREFIX set to the fake
  // prefix. It is killed when the fixture ends.
  void SetUp() override {
    fs::copy_file("/bin/sleep", tmp.path() / COREL_EXE);
    platform::ChildOptions options;
    options.executable = tmp.path() / COREL_EXE;
    options.args = {"60"};
    options.extra_env["WINEPREFIX"] = prefix().string();
    options.kill_on_destroy = true;
    corel = platform::ChildProcess::spawn(options);
    // The same process as our fake process list shows it.
    const fs::path entry = tmp.path() / "proc" / std::to_string(corel->pid());
    // comm holds the process name, and environ holds NUL-separated variables, as /proc presents
    // them. Pid 1 is an unrelated process that the search must pass over.
    touch(entry / "comm", "CorelDrw.exe\n");
    touch(entry / "environ",
          "HOME=/h" + std::string(1, '\0') + "WINEPREFIX=" + prefix().string() + std::string(1, '\0'));
    touch(tmp.path() / "proc" / "1" / "comm", "systemd\n");
    // This winepath only converts and records nothing.
    touch(bin() / "winepath", "#!/bin/sh\nprintf 'Z:%s\\n' \"$2\" | tr / '\\\\'\n", 0755);
    touch(tmp.path() / "img.png");
  }
  // A fake `wine` that records its call and answers with body.
  void wine_answering(const std::string& body) {
    // The call is recorded before anything is printed. A noise line then goes to stderr before the
    // body runs, so the failure tests can see which output the message uses.
    touch(bin() / "wine",
          "#!/bin/sh\n{ printf 'prefix=%s\\n' \"$WINEPREFIX\"; printf '%s\\n' \"$@\"; } > '" + record().string() +
              "'\necho 'fixme:ole: noise' >&2\n" + body,
          0755);
  }
  // Reproduces the fake winepath's conversion, for building expected arguments.
  static std::string windows(const fs::path& p) {
    std::string s = "Z:" + p.string();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  }
  std::unique_ptr<platform::ChildProcess> corel;
};

TEST_F(RunningCorelTree, ImageGoesIntoTheRunningCorelThroughItsPrefixCscript) {
  bool listed = false;
  // This lookup reads the real /proc, so the spawned process, named by its copied file, must be
  // listed with the prefix from its environment.
  for (const auto& running : running_corel_processes("/proc"))
    if (running.pid == corel->pid()) listed = running.prefix == prefix();
  EXPECT_TRUE(listed);

  // A configured path is passed over while CorelDRAW runs.
  wine_answering("echo OK:3:4\n");
  const fs::path scripts = tmp.path() / "scripts";
  fs::create_directories(scripts);
  EditorPathCache cache(places());
  // With the editor running, the configured path is ignored. cscript //nologo runs the import
  // script that open_in_corel writes into scripts, with both paths in Windows form. An OK answer
  // returns COREL_RUNNING.
  EXPECT_EQ(open_in_corel(tmp.path() / "img.png", (bin() / "coreldrw").string(), settings(), cache, scripts),
            COREL_RUNNING);
  EXPECT_EQ(core::read_file(record()), "prefix=" + prefix().string() + "\ncscript\n//nologo\n" +
                                           windows(scripts / COREL_IMPORT_SCRIPT) + "\n" +
                                           windows(tmp.path() / "img.png") + "\n");
  const std::string script = core::read_file(scripts / COREL_IMPORT_SCRIPT);
  // The script must use CRLF line ends.
  EXPECT_NE(script.find("GetObject(, \"CorelDRAW.Application\")\r\n"), std::string::npos);
  EXPECT_EQ(script.find_first_of("\x80"), std::string::npos);
}

TEST_F(RunningCorelTree, ImportFailuresCarryTheScriptAnswer) {
  struct Case {
    const char* wine_body;
    const char* detail;
  };
  const Case cases[] = {
      {"echo ERR:attach:no server\nexit 3\n", "ERR:attach:no server"},
      {"exit 7\n", "fixme:ole: noise"},  // only Wine's own note: its last line
      {"echo OK:1:1\nexit 1\n", "OK:1:1"},
  };
  // One cache serves every case, and wine_answering rewrites the fake wine before each call.
  EditorPathCache cache(places());
  // Each case exits non-zero. The message detail is the last printed line, taken from stderr when
  // stdout is empty. An OK line does not turn a non-zero exit into success.
  for (const auto& c : cases) {
    wine_answering(c.wine_body);
    try {
      open_in_corel(tmp.path() / "img.png", "", settings(), cache, tmp.path());
      ADD_FAILURE() << c.wine_body;
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("导入到已打开的 CorelDRAW 失败：") + c.detail);
    }
  }
}

TEST_F(EditorTree, CorelNotRunningStartsTheConfiguredOne) {
  // Only pid 1 is in the fake process list, so the editor counts as not running. The configured
  // native program is started directly with the image, and its path is returned.
  touch(tmp.path() / "proc" / "1" / "comm", "systemd\n");
  recorder("cdr-editor");
  touch(tmp.path() / "img.png");
  EditorPathCache cache(places());
  EXPECT_EQ(open_in_corel(tmp.path() / "img.png", (bin() / "cdr-editor").string(), settings(), cache, tmp.path()),
            (bin() / "cdr-editor").string());
  EXPECT_EQ(recorded(), "prefix=\n" + (tmp.path() / "img.png").string() + "\n");
}

}  // namespace
}  // namespace lumidrel::desktop
