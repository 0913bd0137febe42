// TerminateProcessByName and ShellExecuteFile against real processes: copies of /bin/sleep under
// chosen names, copies of this test binary, windows on a private Xvfb display, and small shell
// scripts that leave a mark file behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/process.h"
#include "platform/text/text.h"
#include "support/e2e_driver.h"

extern char** environ;

using namespace omb;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// --- small helpers

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ombrisk-process-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  chmod(path.c_str(), mode);
}

bool CopyExecutable(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec && chmod(to.c_str(), 0755) == 0;
}

std::string SelfExecutable() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

std::string ExecutableOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct SpawnOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  bool ignoreTerm = false;   // start with SIGTERM ignored (inherited across exec)
  int fd3 = -1;              // made the child's descriptor 3
  bool quiet = false;        // stdout and stderr to /dev/null
};

// Starts argv[0] (looked up in PATH when it has no slash). -1 when fork failed.
pid_t Spawn(const std::vector<std::string>& args, const SpawnOptions& options = {}) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (auto& [k, v] : options.env) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) envStrings.push_back(entry);
  }
  for (auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  std::vector<std::string> argCopy = args;
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);

  pid_t pid = fork();
  if (pid == 0) {
    if (options.ignoreTerm) signal(SIGTERM, SIG_IGN);
    if (options.fd3 >= 0) dup2(options.fd3, 3);
    if (options.quiet && devNull >= 0) {
      dup2(devNull, 1);
      dup2(devNull, 2);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (devNull >= 0) close(devNull);
  return pid;
}

// The child's wait status, or nothing when it did not end in time (it is then killed).
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit = 30s) {
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (ended) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// Names carry this process's id, so that test runs side by side never end each other's children.
std::string Tagged(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '#') out += std::to_string(getpid());
    else out += c;
  }
  return out;
}

bool EndedBy(const std::optional<int>& status, int sig) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

// Stops and collects a child left running by a failed check.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// --- helper modes of this binary, run in child processes only

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Shows a top-level window titled $OMBRISK_TEST_WINDOW_TITLE and waits to be ended.
TEST(ProcessChild, DISABLED_ShowWindow) {
  QWidget window;
  window.setWindowTitle(QString::fromUtf8(Env("OMBRISK_TEST_WINDOW_TITLE")));
  window.resize(200, 100);
  window.show();
  // Exposed means the display server has handled the map request, and with it every earlier
  // request of ours, the title and process properties among them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(window.windowHandle() && window.windowHandle()->isExposed()) &&
         std::chrono::steady_clock::now() < deadline)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  WriteAll(Env("OMBRISK_TEST_READY"), std::to_string(window.winId()), 0644);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Once $OMBRISK_TEST_GO exists, asks to end every process named like this one's executable and
// writes the outcome to $OMBRISK_TEST_RESULT.
TEST(ProcessChild, DISABLED_TerminateOwnName) {
  const std::string go = Env("OMBRISK_TEST_GO");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(go); }));
  const std::string own = fs::path(SelfExecutable()).filename().string();
  bool ended = TerminateProcessByName(FromUtf8(own));
  WriteAll(Env("OMBRISK_TEST_RESULT"), ended ? "ended" : "none", 0644);
}

// --- TerminateProcessByName through /proc

struct NameCase {
  const char* fileName;  // UTF-8 name of the running executable
  const char* asked;     // UTF-8 name handed to TerminateProcessByName
  bool ends;
};

TEST(Process, TerminatesTheProcessWhoseExecutableHasTheName) {
  const std::vector<NameCase> cases = {
      {"Ombrisk#.exe", "Ombrisk#.exe", true},
      {"Ombrisk#.exe", "ombrisk#.EXE", true},
      {"Ombrisk#.exe", "OMBRISK#.EXE", true},
      {"图片叠加器#.exe", "图片叠加器#.exe", true},
      {"Ombrisk#-Updater-Helper.exe", "ombrisk#-updater-helper.exe", true},  // longer than comm
      {"Ombrisk#x", "Ombrisk#", false},  // only the beginning of the name
      {"Ombrisk#.exe", "Ombrisk#", false},
      {"Ombrisk#.exe", "Ombrisk#.exe ", false},
  };
  for (const NameCase& c : cases) {
    const std::string fileName = Tagged(c.fileName), asked = Tagged(c.asked);
    SCOPED_TRACE(fileName + " asked as " + asked);
    TempDir dir;
    const std::string exe = dir / fileName;
    ASSERT_TRUE(CopyExecutable("/bin/sleep", exe));
    ChildGuard child{Spawn({exe, "60"})};
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return ExecutableOf(child.pid) == exe; }));

    EXPECT_EQ(TerminateProcessByName(FromUtf8(asked)), c.ends);
    if (c.ends) {
      EXPECT_TRUE(EndedBy(WaitExit(child.pid), SIGTERM));
    } else {
      EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0) << "ended by a name that differs";
    }
  }
}

TEST(Process, KillsAProcessThatIgnoresTheRequestToEnd) {
  TempDir dir;
  const std::string exe = dir / Tagged("Stubborn#.exe");
  ASSERT_TRUE(CopyExecutable("/bin/sleep", exe));
  SpawnOptions options;
  options.ignoreTerm = true;
  ChildGuard child{Spawn({exe, "60"}, options)};
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitFor([&] { return ExecutableOf(child.pid) == exe; }));
  EXPECT_TRUE(TerminateProcessByName(FromUtf8(Tagged("stubborn#.exe"))));
  EXPECT_TRUE(EndedBy(WaitExit(child.pid), SIGKILL));
}

TEST(Process, NoSuchProcessGivesFalse) {
  const std::string name = "ombrisk-nothing-runs-as-this-" + std::to_string(getpid()) + ".exe";
  EXPECT_FALSE(TerminateProcessByName(FromUtf8(name)));
  EXPECT_FALSE(TerminateProcessByName(Text()));
}

// A copy of this test binary asks to end its own name: it survives, and another process of that
// name is the one ended when there is one.
TEST(Process, NeverEndsTheCallingProcess) {
  for (bool another : {false, true}) {
    SCOPED_TRACE(another ? "another process shares the name" : "alone with the name");
    TempDir dir;
    const std::string name = "ombrisk-self-" + std::to_string(getpid()) + ".exe";
    const std::string self = dir / name;
    ASSERT_TRUE(CopyExecutable(SelfExecutable(), self));
    SpawnOptions options;
    options.env = {{"OMBRISK_TEST_GO", dir / "go"},
                   {"OMBRISK_TEST_RESULT", dir / "result"},
                   {"QT_QPA_PLATFORM", "offscreen"}};
    options.quiet = true;
    ChildGuard caller{Spawn({self, "--gtest_filter=ProcessChild.DISABLED_TerminateOwnName",
                             "--gtest_also_run_disabled_tests"},
                            options)};
    ASSERT_GT(caller.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return ExecutableOf(caller.pid) == self; }));

    // Started after the caller, so normally with a higher process id: the caller comes first in
    // the scan and has to be passed over.
    ChildGuard other;
    if (another) {
      fs::create_directory(dir / "other");
      const std::string otherExe = dir / ("other/" + name);
      ASSERT_TRUE(CopyExecutable("/bin/sleep", otherExe));
      other.pid = Spawn({otherExe, "60"});
      ASSERT_GT(other.pid, 0);
      ASSERT_TRUE(WaitFor([&] { return ExecutableOf(other.pid) == otherExe; }));
    }
    WriteAll(dir / "go", "go", 0644);

    auto status = WaitExit(caller.pid, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the caller did not survive";
    EXPECT_EQ(ReadAll(dir / "result"), another ? "ended" : "none");
    if (another) {
      EXPECT_TRUE(EndedBy(WaitExit(other.pid), SIGTERM));
    }
  }
}

// --- TerminateProcessByName through X11 windows


class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~ScopedDisplay() {
    if (old_) setenv("DISPLAY", old_->c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

struct WindowCase {
  const char* title;  // UTF-8
  const char* wrongName;
  bool otherHost;     // the window says its client runs on another machine
};

TEST(Process, TerminatesTheProcessOfAWindowWithTheTitle) {
  test::e2e::VirtualDisplay server(640, 480);
  if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  ScopedDisplay display(server.display());
  const std::vector<WindowCase> cases = {
      {"Ombrisk#.exe", "ombrisk#.exe", false},  // titles compare exactly, case too
      {"图片叠加器# - 编辑", "图片叠加器#", false},
      {"Ombrisk#.exe", "Ombrisk#.exe - editor", false},
      {"Ombrisk#.exe", "Ombrisk#", true},
  };
  for (const WindowCase& c : cases) {
    const std::string title = Tagged(c.title), wrongName = Tagged(c.wrongName);
    SCOPED_TRACE(title);
    TempDir dir;
    SpawnOptions options;
    options.env = {{"QT_QPA_PLATFORM", "xcb"},
                   {"DISPLAY", server.display()},
                   {"OMBRISK_TEST_WINDOW_TITLE", title},
                   {"OMBRISK_TEST_READY", dir / "ready"}};
    options.quiet = true;
    ChildGuard window{Spawn({SelfExecutable(), "--gtest_filter=ProcessChild.DISABLED_ShowWindow",
                             "--gtest_also_run_disabled_tests"},
                            options)};
    ASSERT_GT(window.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "ready"); }, 30s));

    // The window's process runs this test binary, so no executable name matches: only the
    // window can lead to it.
    EXPECT_FALSE(TerminateProcessByName(FromUtf8(wrongName)));
    EXPECT_EQ(waitpid(window.pid, nullptr, WNOHANG), 0) << "ended by a title that differs";
    if (c.otherHost) {
      const std::string id = ReadAll(dir / "ready");
      auto xprop = Spawn({"xprop", "-display", server.display(), "-id", id, "-f",
                          "WM_CLIENT_MACHINE", "8s", "-set", "WM_CLIENT_MACHINE",
                          "some-other-host.invalid"});
      auto status = WaitExit(xprop);
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        GTEST_SKIP() << "xprop could not mark the window";
      // Its process id would name some unrelated process here.
      EXPECT_FALSE(TerminateProcessByName(FromUtf8(title)));
      EXPECT_EQ(waitpid(window.pid, nullptr, WNOHANG), 0) << "ended though on another host";
      continue;
    }
    EXPECT_TRUE(TerminateProcessByName(FromUtf8(title)));
    EXPECT_TRUE(EndedBy(WaitExit(window.pid), SIGTERM));
  }
}

// --- ShellExecuteFile

// Writes what the started program saw into the file "mark" of its current directory.
const char kReportingScript[] =
    "#!/bin/sh\n"
    "{\n"
    "  echo \"args=$#\"\n"
    "  echo \"arg0=$0\"\n"
    "  echo \"stdin=$(readlink /proc/self/fd/0)\"\n"
    "  if [ -e /proc/self/fd/77 ]; then echo fd77=open; else echo fd77=closed; fi\n"
    "  echo \"stat=$(cat /proc/$$/stat)\"\n"
    "} > mark.part\n"
    "mv mark.part mark\n";

class ShellExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    fs::create_directory(dir_ / "work");
    ASSERT_EQ(chdir((dir_ / "work").c_str()), 0);
  }
  void TearDown() override { (void)!chdir(oldCwd_.c_str()); }

  std::string Mark() { return dir_ / "work/mark"; }

  TempDir dir_;
  std::string oldCwd_;
};

struct ScriptCase {
  const char* where;  // UTF-8 path relative to the temp dir, or starting with "./" relative to work/
  mode_t mode;
};

std::string Field(const std::string& report, const std::string& key) {
  auto at = report.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return report.substr(at, report.find('\n', at) - at);
}

// Field n (1-based) of /proc/<pid>/stat, counted after the command name.
long StatField(const std::string& stat, int n) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::string rest = stat.substr(close + 2);
  int field = 3;
  std::size_t pos = 0;
  while (field < n) {
    pos = rest.find(' ', pos);
    if (pos == std::string::npos) return -1;
    ++pos;
    ++field;
  }
  return std::atol(rest.c_str() + pos);
}

TEST_F(ShellExecuteTest, StartsTheFileDetachedWithNoArguments) {
  const std::vector<ScriptCase> cases = {
      {"plain.sh", 0644},
      {"owner-only.sh", 0600},
      {"a dir; touch injected/run me; touch injected2 && echo $HOME.sh", 0640},
      {"中文 目录/启动 脚本.sh", 0644},
      {"./relative.sh", 0644},
      {"already executable.sh", 0750},
  };
  int fd = open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the started file
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 77), 77);
  close(fd);
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.where);
    std::string rel = c.where;
    std::string path = rel.rfind("./", 0) == 0 ? rel : dir_ / rel;
    std::string onDisk = rel.rfind("./", 0) == 0 ? dir_ / ("work/" + rel.substr(2)) : path;
    fs::create_directories(fs::path(onDisk).parent_path());
    WriteAll(onDisk, kReportingScript, c.mode);
    fs::remove(Mark());

    ASSERT_TRUE(ShellExecuteFile(FromUtf8(path)));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(Mark()); }));
    const std::string report = ReadAll(Mark());
    EXPECT_EQ(Field(report, "args"), "0");
    EXPECT_EQ(Field(report, "arg0"), path);
    EXPECT_EQ(Field(report, "stdin"), "/dev/null");
    EXPECT_EQ(Field(report, "fd77"), "closed");
    const std::string procStat = Field(report, "stat");
    EXPECT_NE(StatField(procStat, 4), static_cast<long>(getpid())) << "not detached from us";
    EXPECT_NE(StatField(procStat, 6), static_cast<long>(getsid(0))) << "still in our session";

    struct stat st {};
    ASSERT_EQ(stat(onDisk.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode | 0111);

    std::error_code ec;
    for (auto& entry : fs::recursive_directory_iterator(dir_.path(), ec)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name != "injected" && name != "injected2") << "a shell ran: " << entry.path();
    }
  }
  close(77);
}

TEST_F(ShellExecuteTest, FalseWhenTheFileCannotBeStarted) {
  WriteAll(dir_ / "not-a-program.txt", "just some words, no interpreter line\n", 0644);
  fs::create_directory(dir_ / "a-directory");
  struct Case {
    const char* what;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"missing file", dir_ / "missing.sh"},
      {"empty path", ""},
      {"a directory", dir_ / "a-directory"},
      {"not a program", dir_ / "not-a-program.txt"},
      {"interpreter missing", ""},
  };
  WriteAll(dir_ / "bad-interpreter.sh", "#!/no/such/interpreter\n", 0644);
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "interpreter missing") c.path = dir_ / "bad-interpreter.sh";
    EXPECT_FALSE(ShellExecuteFile(FromUtf8(c.path)));
  }
  EXPECT_FALSE(fs::exists(Mark()));
}

TEST_F(ShellExecuteTest, StartsTheOpenedFileWhateverItsNameNamesLater) {
  const std::string name = dir_ / "Ombrisk.exe";
  const auto script = [](const char* which) {
    return std::string("#!/bin/sh\n{ echo \"which=") + which +
           "\"; echo \"stdin=$(readlink /proc/self/fd/0)\"; } > mark.part\nmv mark.part mark\n";
  };
  WriteAll(name, script("opened"), 0644);
  const OpenedFile opened = OpenedFile::OpenNoFollow(FromUtf8(name));
  ASSERT_TRUE(opened.valid());
  WriteAll(dir_ / "planted", script("planted"), 0755);
  ASSERT_EQ(std::rename((dir_ / "planted").c_str(), name.c_str()), 0);

  ASSERT_TRUE(ShellExecuteFile(opened));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Mark()); }));
  const std::string report = ReadAll(Mark());
  EXPECT_EQ(Field(report, "which"), "opened") << report;
  EXPECT_EQ(Field(report, "stdin"), "/dev/null");
  struct stat st {};
  ASSERT_EQ(fstat(opened.descriptor(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the opened file was not made executable";

  // A binary program is started from its descriptor too.
  const std::string binary = dir_ / "true";
  ASSERT_TRUE(CopyExecutable("/bin/true", binary));
  const OpenedFile program = OpenedFile::OpenNoFollow(FromUtf8(binary));
  WriteAll(dir_ / "words", "just some words\n", 0755);
  ASSERT_EQ(std::rename((dir_ / "words").c_str(), binary.c_str()), 0);
  EXPECT_TRUE(ShellExecuteFile(program));

  // What cannot be started.
  WriteAll(dir_ / "not-a-program.txt", "just some words, no interpreter line\n", 0644);
  EXPECT_FALSE(ShellExecuteFile(OpenedFile::OpenNoFollow(FromUtf8(dir_ / "not-a-program.txt"))));
  EXPECT_FALSE(ShellExecuteFile(OpenedFile()));
}

}  // namespace
