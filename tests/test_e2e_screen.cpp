// What the real program shows on the screen: the built ombrisk runs on a private Xvfb display, is
// driven like a user would drive it, and screenshots of the whole screen are checked at known points
// of each window against the colours that window must show there (its skin picture, the loaded
// picture, text over a known background, the progress bar's fill).
//
// A window that stays black, shows the wrong picture, loses its texts or whose bar stops moving
// fails here; so does a window that does not meet the window system as it must, with or without a
// window manager (openbox) on the display.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "support/e2e_driver.h"
#include "support/hanging_resolver.h"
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

// The picture: four quadrants of distinct colours, small, so the box must stretch it.
const QColor kTopLeft(220, 30, 30), kTopRight(30, 200, 60), kBottomLeft(40, 60, 220), kBottomRight(230, 210, 40);
constexpr int kPictureWidth = 100, kPictureHeight = 80;

// The main window's picture box (its place in the window, border included).
const QRect kBox(24, 248, 552, 392);

// The update window's controls.
const QRect kNotesLabel(2, 29, 368, 118);
const QRect kVersionLabel(112, 153, 144, 16);
const QRect kProgressLabel(56, 176, 256, 24);
const QRect kBar(32, 205, 320, 16);

QImage Skin(const std::string& name) {
  return QImage(QString::fromStdString(std::string(OMBRISK_SOURCE_DIR) + "/forms/skins/" + name))
      .convertToFormat(QImage::Format_RGB32);
}

// A skin picture as a form shows it: stretched over the whole window.
QImage SkinOver(const std::string& name, QSize size) {
  return Skin(name).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

bool Near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string Describe(QColor c) {
  std::ostringstream s;
  s << "rgb(" << c.red() << "," << c.green() << "," << c.blue() << ")";
  return s.str();
}

// What follows the marker in the text, up to the end of its line; "" when the marker is not there.
std::string After(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  const auto from = at + marker.size();
  return text.substr(from, text.find('\n', from) - from);
}

// A screenshot, read back, with the window's place on it.
class Shot {
 public:
  Shot(QImage screen, WindowGeometry window) : screen_(std::move(screen)), window_(window) {}
  bool ok() const { return !screen_.isNull(); }
  // The colour at a point of the window (window coordinates).
  QColor At(int x, int y) const { return screen_.pixelColor(window_.x + x, window_.y + y); }
  QColor At(QPoint p) const { return At(p.x(), p.y()); }

  // How many pixels of the rectangle (window coordinates) differ clearly from the picture that
  // lies under them (given in window coordinates too).
  int CountDiffering(const QRect& r, const QImage& under, int threshold = 80) const {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (!Near(At(x, y), under.pixelColor(x, y), threshold)) ++n;
    return n;
  }

  // How many pixels of the rectangle are dark (all channels below the limit).
  int CountDark(const QRect& r, int limit = 80) const {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c = At(x, y);
        if (c.red() < limit && c.green() < limit && c.blue() < limit) ++n;
      }
    return n;
  }

  // The length of the progress bar's fill: the columns from its left end, along its middle row,
  // that show the fill's bright blue-green rather than the dark track.
  int BarFill(const QRect& bar) const {
    const int y = bar.center().y();
    int x = bar.left();
    for (; x <= bar.right(); ++x) {
      const QColor c = At(x, y);
      const int hi = std::max({c.red(), c.green(), c.blue()});
      const int lo = std::min({c.red(), c.green(), c.blue()});
      if (!(std::max(c.green(), c.blue()) >= 110 && hi - lo >= 50)) break;
    }
    return x - bar.left();
  }

 private:
  QImage screen_;
  WindowGeometry window_;
};

class E2eScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = std::make_unique<VirtualDisplay>(1024, 768); }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (kThreadSanitizer) GTEST_SKIP() << "the real program's Qt threads cannot be checked by ThreadSanitizer";
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(server_.ok());
    ASSERT_FALSE(root_.path().empty());
    desktop_ = std::make_unique<Desktop>(display_->display());
    ASSERT_TRUE(desktop_->AllWindows().empty()) << "a window is still open on the display";
  }

  // The pages, and an update served slowly enough that the bar is seen moving for many seconds.
  void Serve() {
    server_.Serve("/Fennrow.asp", {.body = "1234"});
    const std::string notice = "[最新版本]2.0.0[尾1][更新内容]修正了一些问题[尾2][下载地址]" +
                               server_.Url(kUpdatePath) + "[尾3]";
    server_.Serve("/UploadFiles/001.html",
                  {.body = tools::EncipherToHex(FromUtf8(notice), Text()), .contentType = "text/html"});
    server_.Serve(kUpdatePath, {.body = std::string(1 << 20, 'u'), .bytesPerSecond = 4000});
  }

  void WritePicture() {
    QImage picture(kPictureWidth, kPictureHeight, QImage::Format_RGB32);
    for (int y = 0; y < kPictureHeight; ++y)
      for (int x = 0; x < kPictureWidth; ++x) {
        const bool right = x >= kPictureWidth / 2, bottom = y >= kPictureHeight / 2;
        picture.setPixelColor(x, y, bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft));
      }
    picturePath_ = root_ / "picture.bmp";
    ASSERT_TRUE(picture.save(QString::fromStdString(picturePath_), "BMP"));
  }

  void StartProgram() {
    const std::string runDir = root_ / "run";
    fs::create_directory(runDir);
    const std::string program = runDir + "/ombrisk";
    std::error_code ec;
    fs::copy_file(OMBRISK_PROGRAM, program, ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    SpawnOptions options;
    options.env = ProgramEnvironment(display_->display(), server_.port(), std::nullopt, root_.path());
    if (!serverHost_.empty()) {
      for (auto& entry : options.env)
        if (entry.rfind("OMBRISK_SERVER_HOST=", 0) == 0) entry = "OMBRISK_SERVER_HOST=" + serverHost_;
    }
    options.cwd = root_.path();
    options.outputFile = root_ / "program-output.txt";
    child_ = std::make_unique<Child>(Spawn({program}, options));
    ASSERT_GT(child_->pid(), 0);
  }

  std::string Output() const { return "\n--- program output ---\n" + ReadFile(root_ / "program-output.txt"); }
  // How the program ended, when it has.
  std::string Ended() { return "the program ended: " + DescribeStatus(child_->Wait(5s)) + Output(); }
  bool Running() const { return IsRunning(child_->pid()); }

  std::optional<Shot> TakeShot(const std::string& window, const std::string& name) {
    const auto g = desktop_->Geometry(window);
    if (!g) return std::nullopt;
    const std::string path = root_ / (name + ".png");
    if (!desktop_->Screenshot(path)) return std::nullopt;
    if (const char* dir = std::getenv("OMBRISK_E2E_SCREENSHOT_DIR"); dir && *dir) {
      std::error_code ec;
      fs::copy_file(path, std::string(dir) + "/" + name + ".png", fs::copy_options::overwrite_existing, ec);
    }
    Shot shot(QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32), *g);
    if (!shot.ok()) return std::nullopt;
    return shot;
  }

  // Starts the program with the picture and works its open dialog as a user does: the picture's
  // path typed in and confirmed. The main window once it shows, and its place.
  void StartWithPicture(std::string& main, WindowGeometry& mainGeometry) {
    ASSERT_NO_FATAL_FAILURE(StartAndPickThePicture());
    main = desktop_->WaitForWindow(std::string("^") + kMainTitle + "$", 20s);
    ASSERT_FALSE(main.empty()) << "the main window did not show" << Output();
    const auto g = desktop_->Geometry(main);
    ASSERT_TRUE(g && g->width == 681 && g->height == 659);
    mainGeometry = *g;
  }

  // Starts the program and picks the picture in its open dialog.
  void StartAndPickThePicture() {
    ASSERT_NO_FATAL_FAILURE(WritePicture());
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    std::string dialog;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& id : desktop_->FindWindows(".")) {
            const std::string name = desktop_->WindowName(id);
            if (!name.empty() && name != kMainTitle) dialog = id;
          }
          return !dialog.empty() || !Running();
        },
        30s))
        << "no open dialog" << Output();
    ASSERT_FALSE(dialog.empty()) << Ended();
    ASSERT_TRUE(desktop_->TypeIn(dialog, picturePath_));
    ASSERT_TRUE(desktop_->PressKeyIn(dialog, "Return"));
  }

  // SIGTERM to the program: it must end by itself, the normal way (exit code 0), within the limit.
  void TerminateAndExpectTheEnd(std::chrono::milliseconds limit) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
    const auto status = child_->Wait(limit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ASSERT_TRUE(status.has_value()) << "the program did not end within " << limit.count() << " ms" << Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeStatus(status) << Output();
    std::printf("the program ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
  }

  // The second window, opened with its button ("精美插画") on the main window.
  void OpenSecondWindow(const std::string& main, const WindowGeometry& mainGeometry, std::string& second) {
    ASSERT_TRUE(desktop_->ClickAt(mainGeometry.x + 539 + 48, mainGeometry.y + 194 + 12));
    second = WaitForWindowOfSize(380, 406, main, 10s);
    ASSERT_FALSE(second.empty()) << "the second window did not show" << Output();
  }

  // The update window, opened by moving the pointer over the main window's title strip.
  void OpenUpdateWindow(const WindowGeometry& mainGeometry, std::string& update) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          const int x = mainGeometry.x + 227, y = mainGeometry.y + 12;
          desktop_->MovePointer({{x, y}, {x + 3, y + 2}, {x + 6, y + 4}});
          update = desktop_->WaitForWindow(kUpdateTitle, 0ms);
          return !update.empty() || !Running();
        },
        20s))
        << "no update window" << Output();
    ASSERT_FALSE(update.empty()) << Ended();
  }

  // Closes the main window with Esc; the program then ends by itself, with exit code 0.
  void CloseMainAndExpectTheEnd(const std::string& main) {
    ASSERT_TRUE(desktop_->PressKeyIn(main, "Escape"));
    const auto status = child_->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not end" << Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeStatus(status) << Output();
  }

  // The visible window of that size that is not the main window, or "".
  std::string WaitForWindowOfSize(int width, int height, const std::string& besides, std::chrono::milliseconds limit) {
    std::string found;
    WaitUntil(
        [&] {
          for (const auto& id : desktop_->AllWindows()) {
            if (id == besides) continue;
            const auto g = desktop_->Geometry(id);
            if (g && g->width == width && g->height == height) found = id;
          }
          return !found.empty();
        },
        limit);
    return found;
  }

  static std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<Desktop> desktop_;
  HttpTestServer server_;
  TempDir root_{"ombrisk-e2e-screen"};
  std::string picturePath_;
  std::unique_ptr<Child> child_;
  std::string serverHost_;  // the program's server when not this one at 127.0.0.1
};

std::unique_ptr<VirtualDisplay> E2eScreen::display_;

TEST_F(E2eScreen, EveryWindowShowsWhatItMust) {
  Serve();
  std::string main;
  WindowGeometry mainGeometry;
  ASSERT_NO_FATAL_FAILURE(StartWithPicture(main, mainGeometry));

  // --- The main window: its frame picture, and the picture stretched over the box.
  {
    std::this_thread::sleep_for(500ms);
    const auto shot = TakeShot(main, "main-window");
    ASSERT_TRUE(shot) << "no screenshot";
    const QImage frame = SkinOver("main_frame_bg.png", QSize(681, 659));
    // The title strip between the caption and the buttons, the face beside and below the box.
    for (const QPoint p : {QPoint(300, 10), QPoint(200, 240), QPoint(640, 300), QPoint(660, 650), QPoint(10, 500)})
      EXPECT_TRUE(Near(shot->At(p), frame.pixelColor(p), 12))
          << "the main window at (" << p.x() << "," << p.y() << ") shows " << Describe(shot->At(p))
          << ", its frame picture " << Describe(frame.pixelColor(p));
    // Each quadrant of the picture near the box's corners (just inside the border) and where no
    // overlay's text lies: the picture fills the box, whatever its own size.
    struct Point {
      double fx, fy;
      QColor colour;
    };
    const Point points[] = {{0.02, 0.02, kTopLeft},     {0.15, 0.15, kTopLeft},     {0.98, 0.02, kTopRight},
                            {0.85, 0.15, kTopRight},    {0.02, 0.98, kBottomLeft},  {0.15, 0.85, kBottomLeft},
                            {0.98, 0.98, kBottomRight}, {0.85, 0.85, kBottomRight}};
    for (const Point& p : points) {
      const int x = kBox.left() + int(p.fx * kBox.width()), y = kBox.top() + int(p.fy * kBox.height());
      EXPECT_TRUE(Near(shot->At(x, y), p.colour, 16))
          << "the picture at (" << x << "," << y << ") of the window shows " << Describe(shot->At(x, y))
          << ", not " << Describe(p.colour);
    }
    // The overlays' texts in black over the picture.
    EXPECT_GT(shot->CountDark(QRect(kBox.left() + 150, kBox.top() + 15, 250, 56)), 200) << "no text of overlay 1";
  }

  // --- The second window: its picture, a drawing on a light backdrop, and its close button.
  {
    std::string second;
    ASSERT_NO_FATAL_FAILURE(OpenSecondWindow(main, mainGeometry, second));
    std::this_thread::sleep_for(500ms);
    const auto shot = TakeShot(second, "second-window");
    ASSERT_TRUE(shot) << "no screenshot";
    const QColor backdrop(246, 245, 243);
    for (const QPoint p : {QPoint(10, 40), QPoint(30, 390), QPoint(360, 200), QPoint(350, 395), QPoint(190, 3)})
      EXPECT_TRUE(Near(shot->At(p), backdrop, 8))
          << "the second window at (" << p.x() << "," << p.y() << ") shows " << Describe(shot->At(p));
    // The drawing's black lines fill a good part of its middle.
    EXPECT_GT(shot->CountDark(QRect(60, 40, 260, 360)), 1500) << "the drawing is not shown";
    EXPECT_LT(shot->CountDark(QRect(0, 0, 380, 406)), 380 * 406 / 4) << "the second window is dark";
    // The close button's cross, dark red, at the right of the strip.
    int red = 0;
    for (int y = 2; y < 27; ++y)
      for (int x = 351; x < 376; ++x) {
        const QColor c = shot->At(x, y);
        if (c.red() > 90 && c.green() < 60 && c.blue() < 60) ++red;
      }
    EXPECT_GT(red, 20) << "no close button";
    ASSERT_TRUE(desktop_->PressKeyIn(second, "Escape"));
    ASSERT_TRUE(WaitUntil([&] { return WaitForWindowOfSize(380, 406, main, 0ms).empty(); }, 10s));
  }

  // --- The update window: a move over the title strip opens it while the download runs slowly.
  std::string update;
  ASSERT_NO_FATAL_FAILURE(OpenUpdateWindow(mainGeometry, update));
  {
    const QImage frame = SkinOver("update_frame_bg.png", QSize(373, 250));
    std::this_thread::sleep_for(1500ms);
    const auto first = TakeShot(update, "update-window-1");
    ASSERT_TRUE(first) << "no screenshot";
    std::this_thread::sleep_for(2500ms);
    const auto second = TakeShot(update, "update-window-2");
    ASSERT_TRUE(second) << "no screenshot";

    // The background picture where no control draws.
    for (const QPoint p : {QPoint(20, 60), QPoint(350, 120), QPoint(10, 160), QPoint(360, 235), QPoint(186, 240)})
      EXPECT_TRUE(Near(first->At(p), frame.pixelColor(p), 12))
          << "the update window at (" << p.x() << "," << p.y() << ") shows " << Describe(first->At(p))
          << ", its background " << Describe(frame.pixelColor(p));
    // The caption in the strip, the notes, the version and the progress text over the picture.
    EXPECT_GT(first->CountDiffering(QRect(6, 2, 80, 24), frame), 20) << "no caption";
    EXPECT_GT(first->CountDiffering(kNotesLabel, frame), 40) << "no update notes";
    EXPECT_GT(first->CountDiffering(kVersionLabel, frame), 40) << "no version";
    EXPECT_GT(first->CountDiffering(kProgressLabel, frame), 40) << "no progress text";
    // The bar has a fill, and it grows.
    const int before = first->BarFill(kBar), after = second->BarFill(kBar);
    EXPECT_GT(before, 0) << "the bar shows no progress";
    EXPECT_GT(after, before) << "the bar did not grow";
    EXPECT_LT(after, kBar.width()) << "the slow download cannot be complete";
  }

  // Closing both windows ends the program; the unfinished download is dropped.
  ASSERT_TRUE(desktop_->PressKeyIn(update, "Escape"));
  ASSERT_TRUE(desktop_->WaitUntilGone(kUpdateTitle, 10s));
  CloseMainAndExpectTheEnd(main);
}

// A window that the program opens takes the keyboard: on a display without a window manager, Esc
// pressed right after the second window opened closes the second window, and the main window stays.
TEST_F(E2eScreen, AnOpenedWindowTakesTheKeyboardSoEscClosesItAndNotTheMainWindow) {
  Serve();
  std::string main;
  WindowGeometry mainGeometry;
  ASSERT_NO_FATAL_FAILURE(StartWithPicture(main, mainGeometry));
  // The main window itself has the keyboard once it shows.
  EXPECT_TRUE(WaitUntil([&] { return desktop_->FocusedWindow() == main; }, 5s))
      << "the keyboard is at " << desktop_->FocusedWindow() << ", not at the main window " << main;

  std::string second;
  ASSERT_NO_FATAL_FAILURE(OpenSecondWindow(main, mainGeometry, second));
  // The pointer still lies over the main window, where it clicked.
  EXPECT_TRUE(WaitUntil([&] { return desktop_->FocusedWindow() == second; }, 5s))
      << "the keyboard is at " << desktop_->FocusedWindow() << ", not at the second window " << second;
  ASSERT_TRUE(desktop_->PressKey("Escape"));
  EXPECT_TRUE(WaitUntil([&] { return WaitForWindowOfSize(380, 406, main, 0ms).empty(); }, 10s))
      << "Esc did not close the second window";
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(Running()) << Ended();
  EXPECT_EQ(desktop_->FindWindows(std::string("^") + kMainTitle + "$"), std::vector<std::string>{main});
  CloseMainAndExpectTheEnd(main);
}

// A form whose caption is empty has an empty window name: the second window is not named after
// the program, neither in the name that task bars show nor in the old one.
TEST_F(E2eScreen, AWindowWithAnEmptyCaptionHasAnEmptyName) {
  Serve();
  std::string main;
  WindowGeometry mainGeometry;
  ASSERT_NO_FATAL_FAILURE(StartWithPicture(main, mainGeometry));
  std::string second;
  ASSERT_NO_FATAL_FAILURE(OpenSecondWindow(main, mainGeometry, second));
  // Each name property is there and holds nothing (xprop prints an empty value as nothing at all).
  const std::string names = desktop_->Properties(second, {"_NET_WM_NAME", "WM_NAME"});
  std::istringstream lines(names);
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find('('), equals = line.find(" = ");
    if (open != std::string::npos && equals != std::string::npos) values[line.substr(0, open)] = line.substr(equals + 3);
  }
  EXPECT_EQ(values.count("_NET_WM_NAME"), 1u) << names;
  EXPECT_EQ(values["_NET_WM_NAME"], "") << names;
  EXPECT_EQ(values.count("WM_NAME"), 1u) << names;
  EXPECT_EQ(values["WM_NAME"], "") << names;
  EXPECT_EQ(desktop_->WindowName(second), "");
  // The main window's caption is its name.
  EXPECT_EQ(desktop_->WindowName(main), kMainTitle);
  ASSERT_TRUE(desktop_->PressKeyIn(second, "Escape"));
  ASSERT_TRUE(WaitUntil([&] { return WaitForWindowOfSize(380, 406, main, 0ms).empty(); }, 10s));
  CloseMainAndExpectTheEnd(main);
}

// Under a window manager the modal update window stays in front: a click on the main window, which
// the update window has disabled, does not bring the main window over it, and the keyboard stays
// with the update window.
TEST_F(E2eScreen, TheUpdateWindowStaysInFrontOfTheMainWindowUnderAWindowManager) {
  WindowManager manager(display_->display(), root_ / "window-manager");
  ASSERT_TRUE(manager.ok()) << "openbox did not start on the display";
  Serve();
  std::string main;
  WindowGeometry mainGeometry;
  ASSERT_NO_FATAL_FAILURE(StartWithPicture(main, mainGeometry));
  std::string update;
  ASSERT_NO_FATAL_FAILURE(OpenUpdateWindow(mainGeometry, update));
  const auto updateGeometry = desktop_->Geometry(update);
  ASSERT_TRUE(updateGeometry && updateGeometry->width == 373 && updateGeometry->height == 250);
  // The window manager is told that it is modal, and for the whole program: it belongs to the
  // program's group of windows (transient for the group's leader, no window of its own).
  const std::string hints = desktop_->Properties(update, {"_NET_WM_STATE", "WM_TRANSIENT_FOR"});
  const std::string mainHints = desktop_->Properties(main, {"WM_HINTS"});
  EXPECT_NE(hints.find("_NET_WM_STATE_MODAL"), std::string::npos) << hints;
  const std::string transientFor = After(hints, "WM_TRANSIENT_FOR(WINDOW): window id # ");
  EXPECT_FALSE(transientFor.empty()) << hints;
  EXPECT_EQ(transientFor, After(mainHints, "window id # of group leader: ")) << hints << mainHints;

  // The middle of the update window: its notes over the background picture, which stay as they are
  // while the download runs.
  const QRect middle(373 / 2 - 60, 250 / 2 - 40, 120, 50);
  std::this_thread::sleep_for(1000ms);
  const auto before = TakeShot(update, "update-in-front-1");
  ASSERT_TRUE(before) << "no screenshot";
  const QImage frame = SkinOver("update_frame_bg.png", QSize(373, 250));
  ASSERT_LT(before->CountDiffering(middle, frame), middle.width() * middle.height() / 2)
      << "the update window does not show at first";

  // A click on the main window beside the update window, on its face right of the picture box.
  const QPoint click(mainGeometry.x + 640, mainGeometry.y + 300);
  ASSERT_FALSE(QRect(updateGeometry->x, updateGeometry->y, 373, 250).contains(click));
  ASSERT_TRUE(desktop_->ClickAt(click.x(), click.y()));
  std::this_thread::sleep_for(1000ms);
  const auto after = TakeShot(update, "update-in-front-2");
  ASSERT_TRUE(after) << "no screenshot";
  int changed = 0;
  for (int y = middle.top(); y <= middle.bottom(); ++y)
    for (int x = middle.left(); x <= middle.right(); ++x) changed += !Near(before->At(x, y), after->At(x, y), 8);
  EXPECT_EQ(changed, 0) << "the middle of the update window changed after the click on the main window";

  // The keyboard is the update window's: Esc closes it; the main window is usable again.
  ASSERT_TRUE(desktop_->PressKey("Escape"));
  EXPECT_TRUE(desktop_->WaitUntilGone(kUpdateTitle, 10s)) << "Esc did not reach the update window";
  ASSERT_TRUE(Running()) << Ended();
  CloseMainAndExpectTheEnd(main);
}

}  // namespace

// SIGTERM while the save dialog is open (and while the replace prompt inside it is): the program
// ends the normal way, with exit code 0, however deep in the dialog's own loop the signal finds it.
TEST_F(E2eScreen, SigtermWithTheSaveDialogOpenEndsTheNormalWay) {
  Serve();
  std::string main;
  WindowGeometry mainGeometry;
  ASSERT_NO_FATAL_FAILURE(StartWithPicture(main, mainGeometry));
  // "保存图片"
  ASSERT_TRUE(desktop_->ClickAt(mainGeometry.x + 528 + 56, mainGeometry.y + 37 + 16));
  std::string dialog;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& id : desktop_->FindWindows("."))
          if (id != main && !desktop_->WindowName(id).empty()) dialog = id;
        return !dialog.empty() || !Running();
      },
      20s))
      << "no save dialog" << Output();
  ASSERT_FALSE(dialog.empty()) << Ended();
  ASSERT_TRUE(TakeShot(dialog, "save-dialog-before-sigterm"));
  ASSERT_NO_FATAL_FAILURE(TerminateAndExpectTheEnd(10s));
  EXPECT_TRUE(desktop_->AllWindows().empty()) << "a window is left on the display";
}

// SIGTERM while both start-up page reads wait on a server that takes the request and never
// answers: the program ends at once (not after the reads' 15 seconds each), and the main window
// never shows.
TEST_F(E2eScreen, SigtermDuringTheStartUpPageReadsEndsAtOnce) {
  server_.Serve("/Fennrow.asp", {.body = "1", .stallBeforeHeaders = true});
  server_.Serve("/UploadFiles/001.html", {.body = "1", .stallBeforeHeaders = true});
  ASSERT_NO_FATAL_FAILURE(StartAndPickThePicture());
  ASSERT_TRUE(WaitUntil([&] { return !server_.RequestsFor("/Fennrow.asp").empty() || !Running(); }, 20s))
      << "the count was never asked for" << Output();
  ASSERT_TRUE(Running()) << Ended();
  std::this_thread::sleep_for(300ms);
  // Far below the 15 s that the read would wait by itself; the end itself takes a fraction of a
  // second (printed), the rest of the limit is room for a loaded machine.
  ASSERT_NO_FATAL_FAILURE(TerminateAndExpectTheEnd(5s));
  EXPECT_TRUE(server_.RequestsFor("/UploadFiles/001.html").empty()) << "the notice was asked for after the end";
  EXPECT_TRUE(desktop_->FindWindows(std::string("^") + kMainTitle + "$").empty());
}

// SIGTERM while the start-up page read waits for the name of the server, which the system's
// resolver never answers: the program ends at once, not when the lookup or the read would end.
TEST_F(E2eScreen, SigtermDuringALookupThatIsNeverAnsweredEndsAtOnce) {
  HangingResolver resolver;
  if (!resolver.available()) GTEST_SKIP() << resolver.why();
  serverHost_ = std::string(HangingResolver::kHangingName) + ":" + std::to_string(server_.port());
  ASSERT_TRUE(resolver.RunInside([&] {
    ASSERT_NO_FATAL_FAILURE(StartAndPickThePicture());
    ASSERT_TRUE(WaitUntil([&] { return resolver.Questions() > 0 || !Running(); }, 20s))
        << "the server's name was never asked for" << Output();
    ASSERT_TRUE(Running()) << Ended();
    std::this_thread::sleep_for(300ms);
    // The end itself takes a fraction of a second (printed); the rest is room for a loaded machine.
    ASSERT_NO_FATAL_FAILURE(TerminateAndExpectTheEnd(5s));
  })) << resolver.why();
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(desktop_->FindWindows(std::string("^") + kMainTitle + "$").empty());
}
