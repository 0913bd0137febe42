// Where the three windows open on screens of several sizes and scale factors: centred on the
// screen's available area, and a window larger than that area with its top left corner (the start
// of its title strip) inside it; every window keeps its size in the form's units. Each case runs
// in a child process whose application starts on a screen of the case's size, at its scale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/runtime_fixture.h"

using namespace omb;
using namespace omb::test;

namespace {

// Sets an environment variable for the children started from here, and puts it back at the end.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Placed {
  int x = 0, y = 0, width = 0, height = 0;
};

// In the child: opens the three forms (the update window modal, as the program opens it) and
// prints each one's place, and the screen's available area, in the form's units; then ends.
[[noreturn]] void OpenTheFormsAndTellWhere() {
  UseRealForms();
  InitRuntime();
  const auto nothing = [](const EventArgs&) {};
  RegisterHandlers(std::vector<HandlerBinding>{{"OnMainWindowCreated", nothing},
                                               {"OnSecondWindowCreated", nothing},
                                               {"OnUpdateWindowCreated", nothing},
                                               {"OnUpdateTimer", nothing}});
  LoadForm(Form::MainWindow, false);
  LoadForm(Form::SecondWindow, false);
  QTimer::singleShot(0, [] {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    std::fprintf(stderr, "AREA %d %d %d %d\n", area.x(), area.y(), area.width(), area.height());
    for (Form form : {Form::MainWindow, Form::SecondWindow, Form::UpdateWindow}) {
      const QRect g = FormWindowOf(form)->frameGeometry();
      std::fprintf(stderr, "FORM%d %d %d %d %d\n", static_cast<int>(form), g.x(), g.y(), g.width(), g.height());
    }
    std::fflush(stderr);
    std::_Exit(0);
  });
  LoadForm(Form::UpdateWindow, true);
  std::_Exit(1);
}

// "KEY a b c d" from the child's output.
std::optional<Placed> Find(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    Placed p;
    if (words >> word && word == key && words >> p.x >> p.y >> p.width >> p.height) return p;
  }
  return std::nullopt;
}

}  // namespace

TEST(WindowPlace, EveryWindowIsCentredOnTheAvailableAreaAndKeepsItsTopLeftCornerInside) {
  struct Case {
    int width, height;   // the screen, in its own pixels
    const char* scale;   // QT_SCALE_FACTOR; nullptr: none
    std::optional<QPoint> main = std::nullopt;  // where the main window must be, when known
  };
  const Case cases[] = {
      {1024, 768, nullptr, QPoint(171, 54)},
      // Taller than the screen: at the top, the title strip on the screen.
      {1024, 768, "1.25", QPoint(69, 0)},
      {1024, 768, "1.5"},
      // Wider too: at the top left corner.
      {1024, 768, "2", QPoint(0, 0)},
      {1366, 768, "1.25"},
      {800, 600, nullptr, QPoint(59, 0)},
      {1920, 1080, "2"},
      {3840, 2160, "1.5"},
  };
  // Every child first (a death test's child runs this test up to its own case, so nothing may
  // stop the loop before), then the checks.
  const bool child = std::getenv("OMBRISK_PLACE_CHILD") != nullptr;
  const std::string config = ::testing::TempDir() + "window-place-screen-" + std::to_string(getpid()) + ".json";
  std::vector<std::string> outputs;
  for (const Case& c : cases) {
    if (!child) {
      std::ofstream out(config);
      out << R"({"screens":[{"name":"s","x":0,"y":0,"width":)" << c.width << R"(,"height":)" << c.height
          << "}]}";
    }
    EnvVar marker("OMBRISK_PLACE_CHILD", "1");
    EnvVar platform("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    EnvVar scale("QT_SCALE_FACTOR", c.scale ? std::optional<std::string>(c.scale) : std::nullopt);
    std::string output;
    EXPECT_EXIT(OpenTheFormsAndTellWhere(), ::testing::ExitedWithCode(0),
                ::testing::Truly([&](const std::string& s) {
                  output = s;
                  return true;
                }));
    outputs.push_back(output);
  }
  if (!child) std::remove(config.c_str());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& output = outputs[i];
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " at scale " +
                             (c.scale ? c.scale : "1");
    SCOPED_TRACE(what);
    const auto area = Find(output, "AREA");
    ASSERT_TRUE(area) << output;
    // The area in the form's units: the screen's pixels over the whole scale.
    const double factor = c.scale ? std::atof(c.scale) : 1.0;
    EXPECT_NEAR(area->width, c.width / factor, 1.0) << output;
    EXPECT_NEAR(area->height, c.height / factor, 1.0) << output;
    if (c.main) {
      const auto placed = Find(output, "FORM0");
      ASSERT_TRUE(placed) << output;
      EXPECT_EQ(QPoint(placed->x, placed->y), *c.main) << output;
    }
    const std::pair<int, QSize> forms[] = {{0, QSize(681, 659)}, {1, QSize(380, 406)}, {2, QSize(373, 250)}};
    for (const auto& [index, size] : forms) {
      SCOPED_TRACE("form " + std::to_string(index));
      const auto placed = Find(output, "FORM" + std::to_string(index));
      ASSERT_TRUE(placed) << output;
      EXPECT_EQ(QSize(placed->width, placed->height), size);
      // Centred where it fits; else at the area's start in that direction.
      const int x = area->x + std::max(0, (area->width - size.width()) / 2);
      const int y = area->y + std::max(0, (area->height - size.height()) / 2);
      EXPECT_EQ(placed->x, x) << output;
      EXPECT_EQ(placed->y, y) << output;
      EXPECT_GE(placed->x, area->x);
      EXPECT_GE(placed->y, area->y);
    }
  }
}
