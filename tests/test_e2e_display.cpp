// The real program and its display: started where no display can be reached, it says so in one
// line and ends with a non-zero code; when its display goes away under it (the session ends, the
// X server dies), it ends at once with a non-zero code, after what of the clean-up needs no display
// (a download that is not complete is removed), without running static destructors under its
// threads (a sanitizer would report that).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "support/e2e_driver.h"
#include "support/http_test_server.h"
#include "support/sanitizers.h"
#include "tools/notice_cipher.h"

using namespace omb;
using namespace omb::test;
using namespace omb::test::e2e;
namespace fs = std::filesystem;

namespace {

constexpr char kMainTitle[] = "图文编辑器";
constexpr char kUpdateTitle[] = "自动更新";
constexpr char kUpdatePath[] = "/update/Ombrisk.exe";

// A display number that nothing serves: no socket of an X server for it.
std::string UnusedDisplay() {
  for (int n = 917; n < 1017; ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) return ":" + number;
  }
  return ":1017";
}

TEST(E2eNoDisplay, SaysInOneLineWhichDisplayItCouldNotReachAndEndsWithAnError) {
  TempDir root("ombrisk-e2e-nodisplay");
  ASSERT_FALSE(root.path().empty());
  fs::create_directories(root / "xdg-runtime");
  ::chmod((root / "xdg-runtime").c_str(), 0700);
  const std::string unused = UnusedDisplay();
  struct Case {
    const char* what;
    std::optional<std::string> display, wayland, platform;
    std::string tried;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "none set: neither DISPLAY nor WAYLAND_DISPLAY"},
      {"an X display that nothing serves", unused, std::nullopt, std::nullopt,
       "DISPLAY=" + unused + ", WAYLAND_DISPLAY not set"},
      {"a Wayland display that nothing serves", std::nullopt, std::string("wayland-ombrisk-none"),
       std::string("wayland"), "QT_QPA_PLATFORM=wayland, DISPLAY not set, WAYLAND_DISPLAY=wayland-ombrisk-none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> env = EnvironmentWith({
        {"DISPLAY", c.display},
        {"WAYLAND_DISPLAY", c.wayland},
        {"QT_QPA_PLATFORM", c.platform},
        {"OMBRISK_SERVER_HOST", "127.0.0.1:9"},
        {"HOME", root.path()},
        {"XDG_RUNTIME_DIR", root / "xdg-runtime"},
        {"XDG_SESSION_TYPE", std::nullopt},
    });
    const std::string output = root / "output.txt";
    std::error_code ec;
    fs::remove(output, ec);
    SpawnOptions options;
    options.env = env;
    options.outputFile = output;
    Child program(Spawn({OMBRISK_PROGRAM}, options));
    ASSERT_GT(program.pid(), 0);
    const auto status = program.Wait(30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << DescribeStatus(status) << "\n" << ReadFile(output);
    // That line alone: nothing of Qt's plugins.
    EXPECT_EQ(ReadFile(output), "ombrisk: cannot reach a display (" + c.tried + ")\n");
  }
}

// How the display goes away.
enum class Under {
  OpenDialogAtStart,  // the open dialog of the start, before the main window shows
  MainWindow,         // the main window, idle
  Download,           // the update window and its download running
};

struct DisplayCase {
  const char* name;
  Under under;
};

const DisplayCase kDisplayCases[] = {
    {"WhileTheOpenDialogShowsAtStart", Under::OpenDialogAtStart},
    {"WhileTheMainWindowIdles", Under::MainWindow},
    {"WhileAnUpdateDownloads", Under::Download},
};

class E2eDisplayGone : public ::testing::TestWithParam<DisplayCase> {
 protected:
  void SetUp() override {
    if (kThreadSanitizer) GTEST_SKIP() << "the real program's Qt threads cannot be checked by ThreadSanitizer";
    display_ = std::make_unique<VirtualDisplay>(1024, 768);
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(server_.ok());
    ASSERT_FALSE(root_.path().empty());
    desktop_ = std::make_unique<Desktop>(display_->display());
  }

  void Serve() {
    server_.Serve("/Fennrow.asp", {.body = "1234"});
    const std::string notice = "[最新版本]2.0.0[尾1][更新内容]修正了一些问题[尾2][下载地址]" +
                               server_.Url(kUpdatePath) + "[尾3]";
    server_.Serve("/UploadFiles/001.html",
                  {.body = tools::EncipherToHex(FromUtf8(notice), Text()), .contentType = "text/html"});
    // Slow: the download is still running when the display goes.
    server_.Serve(kUpdatePath, {.body = std::string(1 << 20, 'u'), .bytesPerSecond = 4000});
  }

  void StartProgram() {
    runDir_ = root_ / "run";
    fs::create_directory(runDir_);
    const std::string program = runDir_ + "/ombrisk";
    std::error_code ec;
    fs::copy_file(OMBRISK_PROGRAM, program, ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    SpawnOptions options;
    options.env = ProgramEnvironment(display_->display(), server_.port(), std::nullopt, root_.path());
    options.cwd = root_.path();
    options.outputFile = root_ / "program-output.txt";
    child_ = std::make_unique<Child>(Spawn({program}, options));
    ASSERT_GT(child_->pid(), 0);
  }

  std::string Output() const { return "\n--- program output ---\n" + ReadFile(root_ / "program-output.txt"); }
  bool Running() const { return IsRunning(child_->pid()); }

  // The visible window with a title other than the main window's: the open dialog.
  std::string WaitForOpenDialog() {
    std::string dialog;
    WaitUntil(
        [&] {
          for (const auto& id : desktop_->FindWindows(".")) {
            const std::string name = desktop_->WindowName(id);
            if (!name.empty() && name != kMainTitle) dialog = id;
          }
          return !dialog.empty() || !Running();
        },
        30s);
    return dialog;
  }

  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<Desktop> desktop_;
  HttpTestServer server_;
  TempDir root_{"ombrisk-e2e-display"};
  std::string runDir_;
  std::unique_ptr<Child> child_;
};

TEST_P(E2eDisplayGone, EndsAtOnceWithAnErrorAndRemovesAnIncompleteDownload) {
  const DisplayCase& c = GetParam();
  Serve();
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const std::string dialog = WaitForOpenDialog();
  ASSERT_FALSE(dialog.empty()) << "no open dialog" << Output();
  if (c.under != Under::OpenDialogAtStart) {
    ASSERT_TRUE(desktop_->PressKeyIn(dialog, "Escape"));
    const std::string main = desktop_->WaitForWindow(std::string("^") + kMainTitle + "$", 20s);
    ASSERT_FALSE(main.empty()) << "the main window did not show" << Output();
    if (c.under == Under::Download) {
      const auto g = desktop_->Geometry(main);
      ASSERT_TRUE(g.has_value());
      ASSERT_TRUE(WaitUntil(
          [&] {
            const int x = g->x + 227, y = g->y + 12;
            desktop_->MovePointer({{x, y}, {x + 3, y + 2}, {x + 6, y + 4}});
            return !desktop_->WaitForWindow(kUpdateTitle, 0ms).empty() || !Running();
          },
          20s))
          << "no update window" << Output();
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(runDir_ + "/Ombrisk.exe"); }, 10s))
          << "the download created no file" << Output();
      std::this_thread::sleep_for(500ms);
    } else {
      // The counter thread is waiting through its first 30 seconds now.
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_TRUE(Running()) << "the program ended early" << Output();

  // The X server dies.
  desktop_.reset();
  const auto gone = std::chrono::steady_clock::now();
  display_.reset();
  const auto status = child_->Wait(20s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone);
  const std::string output = Output();
  ASSERT_TRUE(status.has_value()) << "the program did not end" << output;
  std::printf("the program ended %lld ms after its display went\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << DescribeStatus(status) << output;
  // It ends within a second by itself; the rest is room for a loaded machine.
  EXPECT_LT(took, 10s) << output;
  for (const char* report : {"runtime error", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer"})
    EXPECT_EQ(output.find(report), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(runDir_ + "/Ombrisk.exe")) << "the incomplete download was left behind" << output;
  const std::vector<std::string> left = ListDirectory(runDir_);
  EXPECT_EQ(left, std::vector<std::string>{"ombrisk"}) << output;
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eDisplayGone, ::testing::ValuesIn(kDisplayCases),
                         [](const ::testing::TestParamInfo<DisplayCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
