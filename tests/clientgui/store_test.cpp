/*
 * Tests Store, the per-user directory holding profile.json, settings.json, runtime.json and
 * gui.log. Each StoreTest builds a Store on a fresh temporary root. The tests check that saves go
 * through a temporary file and a rename and leave owner-only files, that loads either tolerate bad
 * content or report it in set ways, and that no error message carries a token. Separate tests
 * cover how NewStore chooses and creates its directory, concurrent writers, a writer killed
 * through testhooks::beforeRename, and how setupLogFile trims the log and takes over the standard
 * log.
 */
#include "clientgui/store.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vc::gui::Link;
using vc::gui::Settings;
using vc::gui::Store;

namespace {

// Returns the whole file as bytes; a missing file gives an empty string because the stream simply
// fails.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Returns the permission bits together with setuid, setgid and sticky. If stat fails, it records a
// test failure and returns 0 from the zeroed struct.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in dir that look like temporary files of the writer.
std::vector<std::string> tempFiles(const fs::path& dir) {
  // Any name containing .tmp counts, which covers the settings.json.tmp prefix seen in the
  // killed-writer test.
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos) out.push_back(name);
  }
  return out;
}

// A valid link whose token contains SECRET, so the failure tests can search messages for it.
Link sampleLink() {
  return Link{"c1", "h1", "https://sig.example.com", "127.0.0.1:27777", "proxy", "SECRET-TOKEN", 8};
}

// The Store lives under root/data, so removing root in TearDown also removes what NewStore
// created. beforeRename is global, so it is reset here to keep one test's hook out of the next.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vc-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    auto [s, err] = vc::gui::NewStore((root / "data").string());
    ASSERT_FALSE(err) << err.message();
    store = s;
    dir = store.Dir();
  }
  void TearDown() override {
    vc::gui::testhooks::beforeRename = nullptr;
    fs::remove_all(root);
  }
  fs::path root, dir;
  Store store;
};

// A new store directory is mode 0700 and empty. A missing profile means no link and no error,
// missing settings give AutoConnect off and AutoProxy on, and none of these loads creates a file.
TEST_F(StoreTest, CleanStart) {
  EXPECT_EQ(modeOf(dir), 0700u);
  auto [link, err] = store.LoadProfile();
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(link.has_value());
  EXPECT_EQ(store.LoadSettings(), (Settings{.AutoConnect = false, .AutoProxy = true}));
  EXPECT_FALSE(store.LoadRuntime().has_value());
  EXPECT_TRUE(fs::is_empty(dir));
}

// NewStore creates every missing parent with mode 0700 and drops the trailing slash, as the path()
// result shows.
TEST(NewStore, CreatesMissingParentsOwnerOnly) {
  std::string tmpl = (fs::temp_directory_path() / "vc-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  fs::path want = root / "a" / "b" / "VarnelCore";
  auto [s, err] = vc::gui::NewStore(want.string() + "/");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(modeOf(root / "a"), 0700u);
  EXPECT_EQ(modeOf(want), 0700u);
  EXPECT_EQ(s.path("profile.json"), (want / "profile.json").string());

  // A file in the way of the directory.
  writeFile(root / "file", "x");
  // root/file is a regular file, so a directory cannot be made below it; the message gives the
  // full path followed by the platform's reason.
  auto [s2, err2] = vc::gui::NewStore((root / "file" / "VarnelCore").string());
  EXPECT_TRUE(err2.message().starts_with("cannot create " + (root / "file" / "VarnelCore").string() + ": "))
      << err2.message();
  fs::remove_all(root);
}

// The empty argument selects the default directory: XDG_CONFIG_HOME/VarnelCore, else
// HOME/.config/VarnelCore, else an error that DefaultStoreDir reports identically.
TEST(NewStore, DefaultDirectory) {
  std::string tmpl = (fs::temp_directory_path() / "vc-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  const char* oldXDG = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  // The values are copied because setenv may invalidate pointers returned by getenv; they are
  // restored at the end.
  std::string savedXDG = oldXDG ? oldXDG : "", savedHome = oldHome ? oldHome : "";

  ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  auto [s1, e1] = vc::gui::NewStore("");
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(s1.Dir(), (root / "xdg" / "VarnelCore").string());
  EXPECT_TRUE(fs::is_directory(root / "xdg" / "VarnelCore"));

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (root / "home").c_str(), 1);
  auto [s2, e2] = vc::gui::NewStore("");
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(s2.Dir(), (root / "home" / ".config" / "VarnelCore").string());

  ::unsetenv("HOME");
  auto [s3, e3] = vc::gui::NewStore("");
  EXPECT_TRUE(e3.message().starts_with("cannot find the user config directory: ")) << e3.message();
  auto [d, e4] = vc::gui::DefaultStoreDir();
  EXPECT_EQ(e4.message(), e3.message());

  if (oldXDG) ::setenv("XDG_CONFIG_HOME", savedXDG.c_str(), 1);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
  fs::remove_all(root);
}

// A valid object reads absent keys as false, and unknown keys are ignored; null reads like {}.
// Broken JSON, an empty file, an array or a value of the wrong type makes the whole file fall back
// to false and true.
TEST_F(StoreTest, SettingsFiles) {
  struct Case {
    std::string content;
    Settings want;
  };
  const Case cases[] = {
      {"{}", {false, false}},
      {"{broken", {false, true}},
      {"", {false, true}},
      {R"({"auto_connect": true})", {true, false}},
      {R"({"auto_connect": true, "auto_proxy": true, "other": [1]})", {true, true}},
      {R"({"auto_connect": true, "auto_proxy": "yes"})", {false, true}},
      {R"([true, true])", {false, true}},
      {"null", {false, false}},
  };
  for (const auto& c : cases) {
    writeFile(dir / "settings.json", c.content);
    EXPECT_EQ(store.LoadSettings(), c.want) << c.content;
  }

  // Saved settings are indented by two spaces, end in a newline, and the file is mode 0600.
  ASSERT_FALSE(store.SaveSettings({.AutoConnect = true, .AutoProxy = false}));
  EXPECT_EQ(readFile(dir / "settings.json"), "{\n  \"auto_connect\": true,\n  \"auto_proxy\": false\n}\n");
  EXPECT_EQ(modeOf(dir / "settings.json"), 0600u);
  EXPECT_EQ(store.LoadSettings(), (Settings{true, false}));
}

// The profile nests the Link under a link key, with fields in declaration order and the token
// stored in plain text in the 0600 file.
TEST_F(StoreTest, ProfileRoundTrip) {
  Link l = sampleLink();
  ASSERT_FALSE(store.SaveProfile(l));
  EXPECT_EQ(modeOf(dir / "profile.json"), 0600u);
  EXPECT_EQ(readFile(dir / "profile.json"),
            "{\n  \"link\": {\n    \"client_id\": \"c1\",\n    \"host_id\": \"h1\",\n"
            "    \"sig_url\": \"https://sig.example.com\",\n    \"listen\": \"127.0.0.1:27777\",\n"
            "    \"mode\": \"proxy\",\n    \"token\": \"SECRET-TOKEN\",\n    \"count\": 8\n  }\n}\n");
  auto [back, err] = store.LoadProfile();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, l);
}

// Loading normalises the link: it trims blanks, strips trailing slashes and fills an empty listen,
// an empty mode and a zero count with defaults. Unknown keys are ignored, and the file keeps its
// original bytes.
TEST_F(StoreTest, ProfileIsNormalisedOnLoadButNotRewritten) {
  const std::string content = R"({"link": {"client_id": " c1 ", "host_id": "h1", "sig_url": "https://s//",)"
                              R"( "token": "t", "count": 0, "future_key": {}}})";
  writeFile(dir / "profile.json", content);
  auto [back, err] = store.LoadProfile();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Link{"c1", "h1", "https://s", "127.0.0.1:27777", "proxy", "t", 8}));
  EXPECT_EQ(readFile(dir / "profile.json"), content);
}

// An empty object, a null link or a null document means no profile and no error. Broken JSON,
// trailing text, a wrong type or a link given as a string is reported after a profile.json:
// prefix. A link that parses but fails validation gets its own prefix. No message may quote the
// token.
TEST_F(StoreTest, ProfileFailures) {
  struct Case {
    std::string content;
    std::string message;  // empty: no link and no error; a prefix when it ends in "*"
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"link": null})", ""},
      {"null", ""},
      {R"({"link": {"client_id": "c1", "token": "SECRET-TOKEN)", "profile.json: *"},
      {R"({"link": {"token": "SECRET-TOKEN"}} trailing)", "profile.json: *"},
      {R"({"link": {"count": "8", "token": "SECRET-TOKEN"}})", "profile.json: *"},
      {R"({"link": "varnelcore://connect?t=SECRET-TOKEN"})", "profile.json: *"},
      {R"({"link": {"client_id": "c1", "host_id": "h1", "sig_url": "https://s", "listen": "0.0.0.0:27777",)"
       R"( "token": "SECRET-TOKEN"}})",
       "the saved profile is not usable: the local proxy address \"0.0.0.0:27777\" is not a loopback address: "
       "the proxy must not be reachable from the network"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "profile.json", c.content);
    auto [link, err] = store.LoadProfile();
    EXPECT_FALSE(link.has_value()) << c.content;
    std::string msg = c.message;
    if (!msg.empty() && msg.back() == '*') {
      msg.pop_back();
      EXPECT_TRUE(err.message().starts_with(msg)) << err.message();
      EXPECT_GT(err.message().size(), msg.size());
    } else {
      EXPECT_EQ(err.message(), msg) << c.content;
    }
    EXPECT_EQ(err.message().find("SECRET"), std::string::npos) << "the token leaks: " << err.message();
  }
}

TEST_F(StoreTest, Runtime) {
  // The runtime file holds a pid, the address and a token, and is written 0600 like the other
  // files.
  ASSERT_FALSE(store.SaveRuntime(4242, "127.0.0.1:50123", "api-token"));
  EXPECT_EQ(modeOf(dir / "runtime.json"), 0600u);
  EXPECT_EQ(readFile(dir / "runtime.json"),
            "{\n  \"pid\": 4242,\n  \"addr\": \"127.0.0.1:50123\",\n  \"token\": \"api-token\"\n}\n");
  auto rt = store.LoadRuntime();
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(*rt, (vc::gui::runtimeInfo{4242, "127.0.0.1:50123", "api-token"}));

  // Both addr and token are needed; the pid plays no part.
  writeFile(dir / "runtime.json", R"({"pid": 1, "addr": "127.0.0.1:1", "token": ""})");
  EXPECT_FALSE(store.LoadRuntime().has_value());
  writeFile(dir / "runtime.json", R"({"addr": "127.0.0.1:1", "token": "x"})");
  EXPECT_TRUE(store.LoadRuntime().has_value());
  // A pid of the wrong JSON type makes the whole file unreadable, even though its value is never
  // checked.
  writeFile(dir / "runtime.json", R"({"pid": "7", "addr": "127.0.0.1:1", "token": "x"})");
  EXPECT_FALSE(store.LoadRuntime().has_value());

  // ClearRuntime returns nothing and is quiet when the file is already gone.
  store.ClearRuntime();
  EXPECT_FALSE(fs::exists(dir / "runtime.json"));
  store.ClearRuntime();  // nothing to delete: no complaint
}

// readJSONFile tells absence from failure: a missing file gives found false with no error, while a
// directory in the file's place gives an error.
TEST_F(StoreTest, ReadJSONFile) {
  Settings s;
  auto [found, err] = vc::gui::readJSONFile((dir / "missing.json").string(), s);
  EXPECT_FALSE(found);
  EXPECT_FALSE(err);

  // Another read failure reports the platform's error.
  fs::create_directory(dir / "adir.json");
  auto [found2, err2] = vc::gui::readJSONFile((dir / "adir.json").string(), s);
  EXPECT_FALSE(found2);
  EXPECT_TRUE(err2);
}

TEST_F(StoreTest, SavesReplaceOwnerOnlyAndLeaveNoTemporaryFile) {
  // An older file with looser permissions is replaced by an owner-only one.
  writeFile(dir / "profile.json", "old");
  ::chmod((dir / "profile.json").c_str(), 0644);
  ASSERT_FALSE(store.SaveProfile(sampleLink()));
  EXPECT_EQ(modeOf(dir / "profile.json"), 0600u);
  ASSERT_FALSE(store.SaveSettings({true, true}));
  ASSERT_FALSE(store.SaveRuntime(1, "127.0.0.1:1", "t"));
  EXPECT_TRUE(tempFiles(dir).empty());

  // A failed rename: the target is a non-empty directory.
  fs::remove(dir / "settings.json");
  // The non-empty directory cannot be replaced by a rename, so the save fails after writing its
  // temporary file.
  fs::create_directory(dir / "settings.json");
  writeFile(dir / "settings.json" / "x", "x");
  vc::Error err = store.SaveSettings({true, false});
  EXPECT_TRUE(err);
  // The temporary file is removed when the rename fails.
  EXPECT_TRUE(tempFiles(dir).empty());

  // An encoding failure (text that is not UTF-8) writes nothing at all.
  Link bad = sampleLink();
  bad.ClientID = "\xff";
  std::string before = readFile(dir / "profile.json");
  // The invalid UTF-8 makes the save fail before any file is created, so the old profile stays
  // byte for byte.
  EXPECT_TRUE(store.SaveProfile(bad));
  EXPECT_EQ(readFile(dir / "profile.json"), before);
  EXPECT_TRUE(tempFiles(dir).empty());

  // The directory is gone: creating the temporary file fails.
  fs::remove_all(dir);
  EXPECT_TRUE(store.SaveSettings({true, false}));
}

// Four threads each save 25 times on one Store, and every save must succeed. The last rename
// overall must be some thread's final save, whose pid ends in 24, and no temporary file may
// remain.
TEST_F(StoreTest, ConcurrentWritersLastRenameWins) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) EXPECT_FALSE(store.SaveRuntime(t * 100 + i, "127.0.0.1:1", "tok"));
    });
  }
  for (auto& th : threads) th.join();
  auto rt = store.LoadRuntime();
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->pid % 100, 24);
  EXPECT_TRUE(tempFiles(dir).empty());
}

// The writer is killed after the temporary file is complete and before the rename: the
// target keeps its old content.
TEST_F(StoreTest, KilledWriterLeavesTheOldFile) {
  ASSERT_FALSE(store.SaveSettings({.AutoConnect = false, .AutoProxy = true}));
  const std::string old = readFile(dir / "settings.json");

  // The child sends the temporary file's path through the pipe. Receiving it tells the parent the
  // file is complete and the rename is next.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A static local can be used inside the hook lambda without capturing anything.
    static int out;
    out = pipefd[1];
    vc::gui::testhooks::beforeRename = [](const std::string& tmp) {
      std::string msg = tmp + "\n";
      (void)!::write(out, msg.data(), msg.size());
      for (int i = 0; i < 600; i++) ::sleep(1);  // until killed
    };
    (void)store.SaveSettings({.AutoConnect = true, .AutoProxy = false});
    ::_exit(3);  // not reached when the kill comes in time
  }
  ::close(pipefd[1]);
  std::string tmp;
  char c;
  while (::read(pipefd[0], &c, 1) == 1 && c != '\n') tmp += c;
  ::close(pipefd[0]);
  // An empty path means the pipe closed without a line: the child ended or failed before the hook
  // ran.
  ASSERT_FALSE(tmp.empty()) << "the writer did not reach the rename";
  // SIGKILL leaves the writer no chance to rename or clean up, so the test sees the state a crash
  // at this point would leave.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(readFile(dir / "settings.json"), old);
  EXPECT_EQ(store.LoadSettings(), (Settings{false, true}));
  // The new content sat complete in the temporary file, owner-only.
  EXPECT_EQ(fs::path(tmp).parent_path(), dir);
  EXPECT_TRUE(fs::path(tmp).filename().string().starts_with("settings.json.tmp"));
  EXPECT_EQ(readFile(tmp), "{\n  \"auto_connect\": true,\n  \"auto_proxy\": false\n}\n");
  EXPECT_EQ(modeOf(tmp), 0600u);
}

// Reuses StoreTest's fixture unchanged; the name only groups the log tests.
class LogFileTest : public StoreTest {};

// At start, a gui.log larger than 4 MiB is emptied and one of 4 MiB or less is kept, and writes
// append. For example, 4 MiB plus one byte leaves just the 5-byte line, while exactly 4 MiB leaves
// 4 MiB plus 5 bytes.
TEST_F(LogFileTest, SizeRuleAtStart) {
  const int64_t MiB = 1 << 20;
  struct Case {
    int64_t size;
    int64_t keep;  // bytes left before the new line
  };
  const Case cases[] = {{5 * MiB, 0}, {4 * MiB + 1, 0}, {4 * MiB, 4 * MiB}, {100, 100}};
  for (const auto& c : cases) {
    fs::path p = dir / "gui.log";
    fs::remove(p);
    {
      std::ofstream out(p, std::ios::binary);
      out << std::string(size_t(c.size), 'a');
    }
    auto f = vc::gui::setupLogFile(store);
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(f->write("line\n"));
    EXPECT_EQ(int64_t(fs::file_size(p)), c.keep + 5) << c.size;
    std::string content = readFile(p);
    EXPECT_TRUE(content.ends_with(std::string(c.keep > 0 ? "a" : "") + "line\n")) << c.size;
  }
}

// setupLogFile also sends the standard log to the file, and stdLog lines get a date and time
// prefix. Lines written through the returned writer get no prefix.
TEST_F(LogFileTest, CreatedOwnerOnlyAndStandardLogGoesThere) {
  auto f = vc::gui::setupLogFile(store);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(modeOf(dir / "gui.log"), 0600u);
  vc::gui::stdLog("http: accept error");
  ASSERT_FALSE(f->write("ring line\n"));
  std::string content = readFile(dir / "gui.log");
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: accept error\nring line\n)")))
      << content;
}

// A gui.log that cannot be opened as a file gives nullptr, not an error value.
TEST_F(LogFileTest, NoWriterWhenTheFileCannotBeOpened) {
  fs::create_directory(dir / "gui.log");
  EXPECT_EQ(vc::gui::setupLogFile(store), nullptr);
}

}  // namespace
