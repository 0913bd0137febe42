// The real program on a desktop as people have it: on a private Xvfb display of 1024 x 768, with
// and without a window manager (openbox), driven with xdotool like a user.
//
// The keyboard: typed text reaches edit box 1 after a click on its label and after the save dialog
// was cancelled (seen as its overlay's text growing on the picture). The window's place: at scale
// factors that make the main window taller or wider than the screen, it opens with its top left
// corner inside the screen's available area (below a panel), centred where it fits.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e_driver.h"
#include "support/http_test_server.h"
#include "support/sanitizers.h"

using namespace omb::test;
using namespace omb::test::e2e;
namespace fs = std::filesystem;

namespace {

constexpr char kMainTitle[] = "图文编辑器";

// Places in the main window, in the form's units.
const QRect kEdit1(80, 32, 296, 24);
const QRect kLabel1(31, 32, 48, 24);
const QRect kSaveButton(528, 37, 112, 32);
// Overlay 1 as the window shows it: inside the picture box's border, clipped by the box.
const QRect kOverlay1(24 + 1 + 7, 248 + 1 + 15, 544, 56);

class E2eDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = std::make_unique<VirtualDisplay>(1024, 768); }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (kThreadSanitizer) GTEST_SKIP() << "the real program's Qt threads cannot be checked by ThreadSanitizer";
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(server_.ok());
    server_.Serve("/Fennrow.asp", {.body = "12"});
    desktop_ = std::make_unique<Desktop>(display_->display());
    ASSERT_TRUE(desktop_->AllWindows().empty()) << "a window is still open on the display";
  }
  void TearDown() override {
    if (child_ && IsRunning(child_->pid())) {
      desktop_->PressKeyIn(main_, "Escape");
      child_->Wait(10s);
    }
    child_.reset();
    manager_.reset();
  }

  // openbox, with a strip of that height kept free at the top of the screen, as a panel keeps it.
  void StartWindowManager(int panelHeight) {
    const std::string home = root_ / "window-manager";
    fs::create_directories(home + "/.config/openbox");
    ASSERT_TRUE(WriteFile(home + "/.config/openbox/rc.xml",
                          "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                          "<margins><top>" + std::to_string(panelHeight) +
                              "</top><bottom>0</bottom><left>0</left><right>0</right></margins>\n"
                              "</openbox_config>\n"));
    manager_ = std::make_unique<WindowManager>(display_->display(), home);
    ASSERT_TRUE(manager_->ok()) << "openbox did not start on the display";
  }

  // Starts the program (at the scale factor, when given), picks a picture in its open dialog and
  // waits for the main window.
  void Start(const std::string& scale = "") {
    QImage picture(100, 80, QImage::Format_RGB32);
    picture.fill(QColor(90, 160, 230));
    const std::string picturePath = root_ / "picture.bmp";
    ASSERT_TRUE(picture.save(QString::fromStdString(picturePath), "BMP"));
    const std::string runDir = root_ / "run";
    fs::create_directories(runDir);
    const std::string program = runDir + "/ombrisk";
    std::error_code ec;
    fs::copy_file(OMBRISK_PROGRAM, program, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    SpawnOptions options;
    options.env = ProgramEnvironment(display_->display(), server_.port(), std::nullopt, root_.path());
    if (!scale.empty()) options.env.push_back("QT_SCALE_FACTOR=" + scale);
    options.cwd = root_.path();
    options.outputFile = root_ / "program-output.txt";
    child_ = std::make_unique<Child>(Spawn({program}, options));
    ASSERT_GT(child_->pid(), 0);
    std::string dialog;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& id : desktop_->FindWindows("."))
            if (!desktop_->WindowName(id).empty() && desktop_->WindowName(id) != kMainTitle) dialog = id;
          return !dialog.empty() || !IsRunning(child_->pid());
        },
        30s))
        << "no open dialog" << Output();
    ASSERT_FALSE(dialog.empty()) << Output();
    ASSERT_TRUE(desktop_->TypeIn(dialog, picturePath));
    ASSERT_TRUE(desktop_->PressKeyIn(dialog, "Return"));
    main_ = desktop_->WaitForWindow(std::string("^") + kMainTitle + "$", 20s);
    ASSERT_FALSE(main_.empty()) << "the main window did not show" << Output();
    const auto g = desktop_->Geometry(main_);
    ASSERT_TRUE(g);
    mainGeometry_ = *g;
  }

  std::string Output() const { return "\n--- program output ---\n" + ReadFile(root_ / "program-output.txt"); }

  // Clicks the middle of a place of the main window (scale 1).
  void Click(const QRect& r) {
    ASSERT_TRUE(desktop_->ClickAt(mainGeometry_.x + r.center().x(), mainGeometry_.y + r.center().y()));
  }

  // Types at the keyboard, wherever its input goes now.
  void Type(const std::string& keys) {
    for (char c : keys) ASSERT_TRUE(desktop_->PressKey(std::string(1, c)));
  }

  // How many dark pixels overlay 1 shows now: its text, black over the light blue picture.
  int OverlayText() {
    const std::string path = root_ / "shot.png";
    if (!desktop_->Screenshot(path)) return -1;
    const QImage screen = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
    const QRect r = kOverlay1.translated(mainGeometry_.x, mainGeometry_.y).intersected(screen.rect());
    int dark = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c = screen.pixelColor(x, y);
        dark += c.red() < 80 && c.green() < 80 && c.blue() < 80;
      }
    return dark;
  }

  // The text typed at the keyboard reaches edit box 1: its overlay's text grows by it.
  void ExpectTypingReachesTheEditBox(const char* after) {
    std::this_thread::sleep_for(300ms);
    const int before = OverlayText();
    ASSERT_GT(before, 0);
    Type("www");
    int now = before;
    EXPECT_TRUE(WaitUntil([&] { return (now = OverlayText()) > before + 200; }, 5s))
        << "after " << after << ", the text typed did not reach the edit box: its overlay shows " << now
        << " dark pixels, " << before << " before";
  }

  // Both cases on one run of the program: a click on the label "文字1:", and the save dialog
  // opened and cancelled with Esc.
  void TypeClickAndCancel() {
    Click(kEdit1);
    // The box emptied first, so that the overlay's line stays narrower than the overlay.
    ASSERT_TRUE(desktop_->PressKey("ctrl+a"));
    ASSERT_TRUE(desktop_->PressKey("BackSpace"));
    Type("ab");
    ASSERT_NO_FATAL_FAILURE(ExpectTypingReachesTheEditBox("a click into the edit box"));

    Click(kLabel1);
    ASSERT_NO_FATAL_FAILURE(ExpectTypingReachesTheEditBox("a click on the label"));

    Click(kSaveButton);
    std::string dialog;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& id : desktop_->FindWindows("."))
            if (id != main_ && !desktop_->WindowName(id).empty()) dialog = id;
          return !dialog.empty();
        },
        20s))
        << "no save dialog" << Output();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(desktop_->PressKey("Escape"));  // the dialog has the keyboard
    ASSERT_TRUE(WaitUntil([&] { return desktop_->FindWindows(".").size() == 1; }, 10s)) << "Esc did not close the dialog";
    ASSERT_NO_FATAL_FAILURE(ExpectTypingReachesTheEditBox("the save dialog was cancelled"));
  }

  static std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<WindowManager> manager_;
  HttpTestServer server_;
  TempDir root_{"ombrisk-e2e-desktop"};
  std::unique_ptr<Child> child_;
  std::string main_;
  WindowGeometry mainGeometry_;
};

std::unique_ptr<VirtualDisplay> E2eDesktop::display_;

TEST_F(E2eDesktop, TypingReachesTheEditBoxAfterAClickOnItsLabelAndACancelledDialogUnderAWindowManager) {
  ASSERT_NO_FATAL_FAILURE(StartWindowManager(0));
  ASSERT_NO_FATAL_FAILURE(Start());
  TypeClickAndCancel();
}

TEST_F(E2eDesktop, TypingReachesTheEditBoxAfterAClickOnItsLabelAndACancelledDialogWithoutAWindowManager) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TypeClickAndCancel();
}

// At 1.25 the main window (851 x 824 pixels) is taller than the area below a 40-pixel panel, at 2
// (1362 x 1318) wider and taller: it opens at the area's top, centred across where it fits, with
// the start of its title strip on the screen.
TEST_F(E2eDesktop, AWindowLargerThanTheScreenKeepsItsTitleStripInsideTheAvailableArea) {
  ASSERT_NO_FATAL_FAILURE(StartWindowManager(40));
  struct Case {
    const char* scale;
    int width, height;  // the main window in the screen's pixels
    int x;              // where its left edge must be
  };
  for (const Case& c : {Case{"1.25", 851, 824, (1024 - 851) / 2}, Case{"2", 1362, 1318, 0}}) {
    SCOPED_TRACE(c.scale);
    ASSERT_NO_FATAL_FAILURE(Start(c.scale));
    EXPECT_NEAR(mainGeometry_.width, c.width, 1);
    EXPECT_NEAR(mainGeometry_.height, c.height, 1);
    EXPECT_NEAR(mainGeometry_.x, c.x, 2) << "the main window is at " << mainGeometry_.x << "," << mainGeometry_.y;
    EXPECT_EQ(mainGeometry_.y, 40) << "the main window is at " << mainGeometry_.x << "," << mainGeometry_.y;
    ASSERT_TRUE(desktop_->PressKeyIn(main_, "Escape"));
    const auto status = child_->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not end" << Output();
    child_.reset();
  }
}

}  // namespace
