// The real program on a real Wayland compositor: weston, with its X11 back end, on a private Xvfb
// display; the program runs on Qt's Wayland platform. What weston shows is read from screenshots
// of the X display (weston's output window covers it); the pointer and keys go in through xdotool
// on the X display, which weston passes on to its seat. The windows' places on the screen are the
// compositor's: they are found on the screenshots.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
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

constexpr char kUpdatePath[] = "/update/Ombrisk.exe";
constexpr int kScreenWidth = 1024, kScreenHeight = 768;

const QColor kBackground((Compositor::kBackground >> 16) & 0xFF, (Compositor::kBackground >> 8) & 0xFF,
                         Compositor::kBackground & 0xFF);
// The picture: one colour, small, so the box must stretch it.
const QColor kPicture(40, 160, 90);
// The second window's backdrop.
const QColor kBackdrop(246, 245, 243);

// Places in the main window (681 x 659).
const QSize kMainSize(681, 659);
const QPoint kSecondButton(539 + 48, 194 + 12);   // "精美插画"
const QPoint kMainClose(664, 14);                 // the title strip's close button
const QPoint kStrip(300, 12);                     // the title strip, clear of its buttons
const QPoint kFace(640, 300);                     // the face right of the picture box
const QRect kBox(24, 248, 552, 392);              // the picture box, border included
const QPoint kPicker6(440, 204);                  // the sixth colour picker ("颜色选择器6")
const int kPicker6Bottom = 216;
const QColor kStripColour(0, 183, 238);           // the main window's title strip and top part

bool Near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string Describe(QColor c) {
  std::ostringstream s;
  s << "rgb(" << c.red() << "," << c.green() << "," << c.blue() << ")";
  return s.str();
}

std::string Describe(const std::optional<QRect>& r) {
  if (!r) return "none";
  std::ostringstream s;
  s << r->width() << "x" << r->height() << " at " << r->x() << "," << r->y();
  return s.str();
}

// The rectangle spanned by the rows that hold at least minRun pixels for which the predicate holds
// and the columns that hold at least minColumnRun of them (minRun when not given); nothing when
// there are none.
std::optional<QRect> Span(const QImage& image, const std::function<bool(int x, int y)>& pred, int minRun,
                          int minColumnRun = -1) {
  if (minColumnRun < 0) minColumnRun = minRun;
  std::vector<int> rows(std::size_t(image.height()), 0), columns(std::size_t(image.width()), 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (pred(x, y)) ++rows[std::size_t(y)], ++columns[std::size_t(x)];
  int top = -1, bottom = -1, left = -1, right = -1;
  for (int y = 0; y < image.height(); ++y)
    if (rows[std::size_t(y)] >= minRun) (top < 0 ? top : bottom) = y, bottom = y;
  for (int x = 0; x < image.width(); ++x)
    if (columns[std::size_t(x)] >= minColumnRun) (left < 0 ? left : right) = x, right = x;
  if (top < 0 || left < 0) return std::nullopt;
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

class E2eWayland : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Compositor::Installed()) display_ = std::make_unique<VirtualDisplay>(kScreenWidth, kScreenHeight);
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (!Compositor::Installed()) GTEST_SKIP() << "weston is not installed";
    if (kThreadSanitizer) GTEST_SKIP() << "the real program's Qt threads cannot be checked by ThreadSanitizer";
    ASSERT_TRUE(display_ && !display_->display().empty()) << "Xvfb could not be started";
    ASSERT_TRUE(server_.ok());
    ASSERT_FALSE(root_.path().empty());
    desktop_ = std::make_unique<Desktop>(display_->display());
    compositor_ = std::make_unique<Compositor>(display_->display(), root_.path(), kScreenWidth, kScreenHeight);
    ASSERT_TRUE(compositor_->ok()) << "weston did not start\n" << compositor_->Log();
    // The pointer inside weston's output, where its keys go too.
    ASSERT_TRUE(desktop_->MovePointer({{kScreenWidth - 2, kScreenHeight - 2}}));
  }

  void TearDown() override {
    child_.reset();
    compositor_.reset();
  }

  // The pages, with an update of a newer version served slowly.
  void Serve() {
    server_.Serve("/Fennrow.asp", {.body = "1234"});
    const std::string notice =
        "[最新版本]2.0.0[尾1][更新内容]修正了一些问题[尾2][下载地址]" + server_.Url(kUpdatePath) + "[尾3]";
    server_.Serve("/UploadFiles/001.html",
                  {.body = tools::EncipherToHex(FromUtf8(notice), Text()), .contentType = "text/html"});
    server_.Serve(kUpdatePath, {.body = std::string(1 << 20, 'u'), .bytesPerSecond = 4000});
  }

  void StartProgram(const std::vector<std::string>& extraEnv = {}) {
    QImage picture(100, 80, QImage::Format_RGB32);
    picture.fill(kPicture);
    picturePath_ = root_ / "picture.bmp";
    ASSERT_TRUE(picture.save(QString::fromStdString(picturePath_), "BMP"));
    const std::string runDir = root_ / "run";
    fs::create_directory(runDir);
    const std::string program = runDir + "/ombrisk";
    std::error_code ec;
    fs::copy_file(OMBRISK_PROGRAM, program, ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    SpawnOptions options;
    options.env = WaylandProgramEnvironment(*compositor_, server_.port(), std::nullopt, root_.path());
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    options.cwd = root_.path();
    options.outputFile = root_ / "program-output.txt";
    child_ = std::make_unique<Child>(Spawn({program}, options));
    ASSERT_GT(child_->pid(), 0);
  }

  std::string Output() const { return "\n--- program output ---\n" + ReadFile(root_ / "program-output.txt"); }
  bool Running() const { return IsRunning(child_->pid()); }
  std::string Ended() { return "the program ended: " + DescribeStatus(child_->Wait(5s)) + Output(); }

  QImage Grab(const std::string& name) {
    const std::string path = root_ / (name + ".png");
    if (!desktop_->Screenshot(path)) return QImage();
    if (const char* dir = std::getenv("OMBRISK_E2E_SCREENSHOT_DIR"); dir && *dir) {
      std::error_code ec;
      fs::copy_file(path, std::string(dir) + "/wayland-" + name + ".png", fs::copy_options::overwrite_existing, ec);
    }
    return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
  }

  // Waits until a screenshot shows what the predicate looks for; its last answer.
  std::optional<QRect> WaitForOnScreen(const std::string& name, const std::function<std::optional<QRect>(const QImage&)>& find,
                                       std::chrono::milliseconds limit) {
    std::optional<QRect> found;
    WaitUntil(
        [&] {
          const QImage shot = Grab(name);
          found = shot.isNull() ? std::nullopt : find(shot);
          return found.has_value() || !Running();
        },
        limit);
    return found;
  }

  // The main window: the desktop's colour is missing over a rectangle of its size.
  static std::optional<QRect> FindMain(const QImage& shot) {
    const auto r = Span(shot, [&](int x, int y) { return !Near(shot.pixelColor(x, y), kBackground, 6); }, 400);
    if (r && std::abs(r->width() - kMainSize.width()) <= 2 && std::abs(r->height() - kMainSize.height()) <= 2)
      return QRect(r->topLeft(), kMainSize);
    return std::nullopt;
  }

  // The second window: its backdrop over a rectangle of its size.
  static std::optional<QRect> FindSecond(const QImage& shot) {
    const auto r = Span(shot, [&](int x, int y) { return shot.pixelColor(x, y) == kBackdrop; }, 150);
    if (r && std::abs(r->width() - 380) <= 2 && std::abs(r->height() - 406) <= 2) return r;
    return std::nullopt;
  }

  // Starts the program, picks the picture in its open dialog (it has the keyboard: its name field
  // the focus) and waits for the main window.
  void StartWithPicture(QRect& main, const std::vector<std::string>& extraEnv = {}) {
    ASSERT_NO_FATAL_FAILURE(StartProgram(extraEnv));
    // The open dialog: something on the desktop, not the main window.
    const auto dialog = WaitForOnScreen(
        "open-dialog",
        [&](const QImage& shot) {
          return Span(shot, [&](int x, int y) { return !Near(shot.pixelColor(x, y), kBackground, 6); }, 200);
        },
        60s);
    ASSERT_TRUE(dialog) << "no open dialog; " << (Running() ? "still running" : Ended()) << Output();
    // On a loaded machine the dialog may show before its name field takes keys: the name is typed
    // again (over whatever reached the field) until the main window shows.
    std::optional<QRect> found;
    for (int attempt = 0; attempt < 4 && !found && Running(); ++attempt) {
      std::this_thread::sleep_for(1000ms);
      if (attempt > 0) ASSERT_TRUE(desktop_->PressKey("ctrl+a"));
      ASSERT_TRUE(TypeText(picturePath_));
      ASSERT_TRUE(desktop_->PressKey("Return"));
      found = WaitForOnScreen("main-window", FindMain, 15s);
    }
    ASSERT_TRUE(found) << "the main window did not show; " << (Running() ? "still running" : Ended()) << Output();
    main = *found;
  }

  bool TypeText(const std::string& text) {
    return RunCommand({"xdotool", "type", "--delay", "15", text}, EnvironmentWith({{"DISPLAY", display_->display()}}), 30s)
        .ok();
  }

  bool ClickIn(const QRect& window, QPoint at) { return desktop_->ClickAt(window.x() + at.x(), window.y() + at.y()); }

  // Esc to the active window, then the program's end with exit code 0.
  void ExpectEndAfter(const std::function<void()>& lastClose) {
    lastClose();
    const auto status = child_->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not end" << Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeStatus(status) << Output();
  }

  static std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<Compositor> compositor_;
  HttpTestServer server_;
  TempDir root_{"ombrisk-e2e-wayland"};
  std::string picturePath_;
  std::unique_ptr<Child> child_;
};

std::unique_ptr<VirtualDisplay> E2eWayland::display_;

// The start (the open dialog, the picture), a drag of the picture box, the second window in front
// of the main window and brought back to the front by its button, its empty title, and the end
// rule: closing the main window leaves the second window open, closing that ends the program.
TEST_F(E2eWayland, StartMainAndSecondWindows) {
  Serve();
  QRect main;
  // Every request of the program to the compositor on its output: the windows' titles.
  ASSERT_NO_FATAL_FAILURE(StartWithPicture(main, {"WAYLAND_DEBUG=client"}));
  {
    const QImage shot = Grab("main-shown");
    const QPoint inBox = main.topLeft() + kBox.topLeft() + QPoint(30, kBox.height() - 30);
    EXPECT_TRUE(Near(shot.pixelColor(inBox), kPicture, 16)) << Describe(shot.pixelColor(inBox));
  }

  // A drag of the picture box by 40 pixels to the right: no grab asked for, the box follows.
  const QPoint from = main.topLeft() + kBox.topLeft() + QPoint(30, kBox.height() - 30);
  ASSERT_TRUE(desktop_->Drag({{from.x(), from.y()}, {from.x() + 10, from.y()}, {from.x() + 25, from.y()},
                              {from.x() + 40, from.y()}}));
  std::this_thread::sleep_for(500ms);
  {
    const QImage shot = Grab("box-dragged");
    const QPoint leftEdge = main.topLeft() + kBox.topLeft() + QPoint(20, kBox.height() / 2);
    EXPECT_FALSE(Near(shot.pixelColor(leftEdge), kPicture, 16))
        << "the box did not follow the drag: " << Describe(shot.pixelColor(leftEdge));
    const QPoint moved = main.topLeft() + kBox.topLeft() + QPoint(kBox.width() + 20, kBox.height() - 30);
    EXPECT_TRUE(Near(shot.pixelColor(moved), kPicture, 16)) << Describe(shot.pixelColor(moved));
  }
  EXPECT_EQ(Output().find("grabbing the mouse"), std::string::npos) << Output();

  // The second window, in front of the main window.
  ASSERT_TRUE(ClickIn(main, kSecondButton));
  auto second = WaitForOnScreen("second-shown", FindSecond, 20s);
  ASSERT_TRUE(second) << "the second window did not show" << Output();
  // A click on the main window beside it leaves it in front.
  QPoint beside = main.topLeft() + kFace;
  if (second->contains(beside)) beside = main.topLeft() + QPoint(20, 20);
  ASSERT_FALSE(second->contains(beside));
  ASSERT_TRUE(desktop_->ClickAt(beside.x(), beside.y()));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Describe(FindSecond(Grab("second-after-main-click"))), Describe(second))
      << "the second window did not stay in front of the main window";
  // Its button again: still one second window, in front.
  if (!second->contains(main.topLeft() + kSecondButton)) {
    ASSERT_TRUE(ClickIn(main, kSecondButton));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(Describe(FindSecond(Grab("second-after-button"))), Describe(second));
  }

  // The titles the compositor was given: the main window's caption, and nothing for the second
  // window, whose caption is empty (not the program's name).
  const std::string output = Output();
  EXPECT_NE(output.find("set_title(\"图文编辑器\")"), std::string::npos) << "the main window's title";
  EXPECT_EQ(output.find("set_title(\"ombrisk\")"), std::string::npos) << "a window is named after the program";

  // Closing the main window leaves the second window and the program.
  ASSERT_TRUE(ClickIn(main, kMainClose));
  EXPECT_TRUE(WaitUntil([&] { return !FindMain(Grab("main-closed")); }, 10s)) << "the main window stayed";
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(Running()) << Ended();
  second = FindSecond(Grab("second-alone"));
  ASSERT_TRUE(second) << "the second window closed with the main window";
  // Its close button ends the program.
  ExpectEndAfter([&] { desktop_->ClickAt(second->x() + 363, second->y() + 14); });
}

// The modal update window stays in front of the main window when the main window is clicked, and
// keeps the keyboard.
TEST_F(E2eWayland, TheUpdateWindowStaysInFrontAfterAClickOnTheMainWindow) {
  Serve();
  QRect main;
  ASSERT_NO_FATAL_FAILURE(StartWithPicture(main));
  std::this_thread::sleep_for(500ms);
  const QImage alone = Grab("main-alone");
  // A move over the title strip opens the update window: a rectangle of its size differs now.
  const auto findUpdate = [&](const QImage& shot) -> std::optional<QRect> {
    const auto r = Span(shot, [&](int x, int y) { return !Near(shot.pixelColor(x, y), alone.pixelColor(x, y), 24); }, 150);
    if (r && std::abs(r->width() - 373) <= 3 && std::abs(r->height() - 250) <= 3) return r;
    return std::nullopt;
  };
  std::optional<QRect> update;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const QPoint at = main.topLeft() + kStrip;
        desktop_->MovePointer({{at.x(), at.y()}, {at.x() + 3, at.y() + 2}, {at.x() + 6, at.y() + 4}});
        std::this_thread::sleep_for(300ms);
        update = findUpdate(Grab("update-shown"));
        return update.has_value() || !Running();
      },
      30s))
      << "no update window" << Output();
  ASSERT_TRUE(update) << Ended();

  // Its middle (the notes over its background picture), before and after a click on the main window.
  const QRect middle(update->center() - QPoint(60, 40), QSize(120, 50));
  const QImage before = Grab("update-before-click");
  QPoint click = main.topLeft() + kFace;
  if (update->contains(click)) click = main.topLeft() + QPoint(20, main.height() - 20);
  ASSERT_FALSE(update->contains(click));
  ASSERT_TRUE(desktop_->ClickAt(click.x(), click.y()));
  std::this_thread::sleep_for(1000ms);
  const QImage after = Grab("update-after-click");
  int changed = 0;
  for (int y = middle.top(); y <= middle.bottom(); ++y)
    for (int x = middle.left(); x <= middle.right(); ++x) changed += !Near(before.pixelColor(x, y), after.pixelColor(x, y), 8);
  EXPECT_EQ(changed, 0) << "the update window went behind the main window";

  // The keyboard is still the update window's: Esc closes it, and the main window stays.
  ASSERT_TRUE(desktop_->PressKey("Escape"));
  EXPECT_TRUE(WaitUntil([&] { return !findUpdate(Grab("update-closed")); }, 10s)) << "Esc did not close it";
  ASSERT_TRUE(Running()) << Ended();
  ExpectEndAfter([&] { ClickIn(main, kMainClose); });
}

// The colour pop-up is anchored to its picker: it opens right under it, the release of the press
// that opened it picks nothing even over an entry, and a click on an entry picks it. Near the bottom
// of the screen it never covers the picker. (Whether it then stays on the screen is the
// compositor's part: weston places a pop-up where it is anchored and moves none onto the screen;
// where it lands is printed.)
TEST_F(E2eWayland, TheColourPopupIsAnchoredToItsPicker) {
  // No update announced: a move over the title strip opens nothing.
  server_.Serve("/Fennrow.asp", {.body = "1234"});
  QRect main;
  ASSERT_NO_FATAL_FAILURE(StartWithPicture(main));
  const QColor kRed(255, 0, 0);
  const auto findPopup = [&](const QImage& shot) {
    // Its light face with the grid of swatches.
    // (Its rows through the gaps between the swatches; in a column a few pixels, as it may run off.)
    // Right of the edit boxes, which are white too.
    return Span(shot, [&](int x, int y) { return x >= main.left() + 380 && shot.pixelColor(x, y) == QColor(250, 250, 250); },
                60, 3);
  };
  // Press on the sixth picker, drag onto the pop-up's red swatch and release there.
  const QPoint picker = main.topLeft() + kPicker6;
  ASSERT_TRUE(RunCommand({"xdotool", "mousemove", "--sync", std::to_string(picker.x()), std::to_string(picker.y()),
                          "sleep", "0.2", "mousedown", "1"},
                         EnvironmentWith({{"DISPLAY", display_->display()}}), 10s)
                  .ok());
  auto popup = WaitForOnScreen("popup-open", findPopup, 10s);
  ASSERT_TRUE(popup) << "no pop-up" << Output();
  // Right under the picker, its left edge at the picker's.
  EXPECT_NEAR(popup->top(), main.top() + kPicker6Bottom, 3) << Describe(popup);
  const QImage open = Grab("popup-open");
  std::optional<QRect> red = Span(open, [&](int x, int y) { return open.pixelColor(x, y) == kRed && popup->contains(x, y); }, 10);
  ASSERT_TRUE(red) << "no red swatch";
  ASSERT_TRUE(RunCommand({"xdotool", "mousemove", std::to_string(red->center().x()), std::to_string(red->center().y()),
                          "sleep", "0.2", "mouseup", "1"},
                         EnvironmentWith({{"DISPLAY", display_->display()}}), 10s)
                  .ok());
  std::this_thread::sleep_for(800ms);
  const QImage afterRelease = Grab("popup-after-release");
  EXPECT_TRUE(findPopup(afterRelease)) << "the opening release closed the pop-up";
  // The sixth overlay's text is still black: nothing was picked.
  const QRect overlay6(main.left() + kBox.left() + 200, main.top() + kBox.top() + 310, 150, 30);
  const auto redText = [&](const QImage& shot) {
    int n = 0;
    for (int y = overlay6.top(); y <= overlay6.bottom(); ++y)
      for (int x = overlay6.left(); x <= overlay6.right(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        n += c.red() > 200 && c.green() < 60 && c.blue() < 60;
      }
    return n;
  };
  EXPECT_EQ(redText(afterRelease), 0) << "the release of the opening press picked an entry";
  // A click on the swatch picks it (from a step aside: xdotool waits for a move that goes nowhere).
  ASSERT_TRUE(desktop_->MovePointer({{red->center().x() + 3, red->center().y() + 3}}));
  ASSERT_TRUE(desktop_->ClickAt(red->center().x(), red->center().y()));
  EXPECT_TRUE(WaitUntil([&] { return redText(Grab("popup-picked")) > 20; }, 10s)) << "the click picked nothing";

  // The main window moved down by its title strip until the picker lies 40 pixels above the
  // screen's bottom edge; the pop-up opened there.
  const int down = kScreenHeight - 40 - (main.top() + kPicker6Bottom);
  const QPoint strip = main.topLeft() + kStrip;
  ASSERT_TRUE(desktop_->Drag({{strip.x(), strip.y()}, {strip.x(), strip.y() + down / 3},
                              {strip.x(), strip.y() + 2 * down / 3}, {strip.x(), strip.y() + down}}));
  std::this_thread::sleep_for(800ms);
  const QImage moved = Grab("main-moved");
  // The window's top: the first row that is mostly the title strip's colour.
  int movedTop = -1;
  for (int y = 0; y < moved.height() && movedTop < 0; ++y) {
    int n = 0;
    for (int x = main.left(); x <= main.right(); ++x) n += Near(moved.pixelColor(x, y), kStripColour, 6);
    if (n > main.width() / 2) movedTop = y;
  }
  ASSERT_GE(movedTop, 0) << "the title strip is not on the screen";
  EXPECT_GT(movedTop, main.top()) << "the window did not move down";
  const QPoint low = QPoint(main.left() + kPicker6.x(), movedTop + kPicker6.y());
  ASSERT_TRUE(desktop_->ClickAt(low.x(), low.y()));
  popup = WaitForOnScreen("popup-low", findPopup, 10s);
  ASSERT_TRUE(popup) << "no pop-up near the bottom" << Output();
  std::printf("the pop-up near the bottom: %s\n", Describe(popup).c_str());
  // Never over the picker: below it or above it.
  EXPECT_TRUE(popup->top() >= low.y() + 8 || popup->bottom() <= low.y() - 8) << Describe(popup);
  ASSERT_TRUE(desktop_->PressKey("Escape"));
  ASSERT_TRUE(Running()) << Ended();
}

}  // namespace
