// The forms on screens of every device pixel ratio. Each case runs in a child process started with
// QT_SCALE_FACTOR set, so that the offscreen screen has that ratio; the child reads what the
// widgets draw at device pixels (QWidget::grab gives a picture at the window's ratio) and says on
// stderr what is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/editor_form.h"
#include "support/runtime_fixture.h"

using namespace omb;
using namespace omb::test;

namespace {

constexpr Form kMain = Form::MainWindow;

// Sets QT_SCALE_FACTOR for the child processes that this scope starts, and restores it.
class RatioForChildren {
 public:
  explicit RatioForChildren(double ratio) {
    if (const char* v = std::getenv("QT_SCALE_FACTOR")) saved_ = v;
    setenv("QT_SCALE_FACTOR", std::to_string(ratio).c_str(), 1);
  }
  ~RatioForChildren() {
    if (saved_) setenv("QT_SCALE_FACTOR", saved_->c_str(), 1);
    else unsetenv("QT_SCALE_FACTOR");
  }

 private:
  std::optional<std::string> saved_;
};

// In the child: what went wrong, counted and told on stderr.
int g_failures = 0;
void Fail(const char* what, int a = 0, int b = 0, int c = 0) {
  ++g_failures;
  if (g_failures <= 20) std::fprintf(stderr, "FAIL %s (%d, %d, %d)\n", what, a, b, c);
}
[[noreturn]] void EndChild() {
  std::fflush(stderr);
  std::_Exit(g_failures == 0 ? 0 : 1);
}

// The ratio the child runs at; the child stops when the screen does not have it.
double ChildRatio(QWidget* window, double wanted) {
  const double ratio = window->devicePixelRatioF();
  if (std::abs(ratio - wanted) > 1e-6) {
    std::fprintf(stderr, "FAIL ratio %g, not %g\n", ratio, wanted);
    std::_Exit(2);
  }
  return ratio;
}

int Round(double v) { return static_cast<int>(std::floor(v + 0.5)); }
int LineWidth(double ratio) { return std::max(1, static_cast<int>(std::floor(ratio + 1e-6))); }
int Ceil(int units, double ratio) { return static_cast<int>(std::ceil(units * ratio - 1e-6)); }

// The device pixels a rectangle of the form covers: its edges rounded to the nearest pixel edge.
QRect DeviceArea(const QRect& r, double ratio) {
  const int left = Round(r.x() * ratio), top = Round(r.y() * ratio);
  return QRect(left, top, Round((r.x() + r.width()) * ratio) - left, Round((r.y() + r.height()) * ratio) - top);
}

QImage Rgb(const QImage& image) { return image.convertToFormat(QImage::Format_RGB32); }

Bytes BmpBytes(const QImage& image) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.convertToFormat(QImage::Format_RGB32).save(&buffer, "BMP");
  return Bytes(data.begin(), data.end());
}

QWidget* Widget(Form form, const char* name) {
  Control* c = FindControl(form, name);
  return c ? c->widget() : nullptr;
}

void Place(const char* name, const QRect& r) {
  WriteProperty(kMain, name, kPropLeft, r.x());
  WriteProperty(kMain, name, kPropTop, r.y());
  WriteProperty(kMain, name, kPropWidth, r.width());
  WriteProperty(kMain, name, kPropHeight, r.height());
}

QWidget* LoadEditorAt() {
  LoadEditorForm();
  QWidget* window = FormWindowOf(kMain);
  if (!window || !QTest::qWaitForWindowExposed(window)) std::_Exit(3);
  return window;
}

// --- the picture keeps its pixels

// Columns of one pixel in the upper half, rows of one pixel in the lower half, black and white.
QImage Stripes(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x) {
      const bool black = y < size.height() / 2 ? x % 2 == 0 : y % 2 == 0;
      image.setPixel(x, y, black ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
  return image;
}

// A stripe picture of the box's client area's size in device pixels shows pixel for pixel.
void StripesKeepTheirPixels(double wanted) {
  QWidget* window = LoadEditorAt();
  const double ratio = ChildRatio(window, wanted);
  const int line = LineWidth(ratio);
  const QSize target(Ceil(552, ratio) - 2 * line, Ceil(392, ratio) - 2 * line);
  const QImage stripes = Stripes(target);
  WriteProperty(kMain, "图片框1", kPropPicture, Value(BmpBytes(stripes)));
  QCoreApplication::processEvents();
  const QImage shown = Rgb(window->grab().toImage());
  const QRect inside = DeviceArea(QRect(24, 248, 552, 392), ratio).adjusted(line, line, -line, -line);
  int wrong = 0;
  for (int y = 0; y < inside.height(); ++y)
    for (int x = 0; x < inside.width(); ++x)
      if (shown.pixel(inside.left() + x, inside.top() + y) != stripes.pixel(x, y)) {
        if (wrong == 0) Fail("stripe pixel", x, y);
        ++wrong;
      }
  if (wrong) Fail("stripe pixels wrong in all", wrong);
  EndChild();
}

// --- outlines keep their edges

// Every pixel of the outermost ring of the rectangle's device area is black, and the pixels just
// inside the line (one unit in whole device pixels) are the inside's colour.
void CheckOutline(const QImage& image, const QRect& r, double ratio, QRgb inside, const char* what) {
  const QRect a = DeviceArea(r, ratio);
  const int line = LineWidth(ratio);
  const QRgb black = qRgb(0, 0, 0);
  int missing = 0;
  for (int x = a.left(); x <= a.right(); ++x) {
    missing += image.pixel(x, a.top()) != black;
    missing += image.pixel(x, a.bottom()) != black;
  }
  for (int y = a.top(); y <= a.bottom(); ++y) {
    missing += image.pixel(a.left(), y) != black;
    missing += image.pixel(a.right(), y) != black;
  }
  if (missing) Fail(what, r.x(), r.y(), missing);
  const QPoint centre = a.center();
  const QPoint inner[] = {{a.left() + line, centre.y()},
                          {a.right() - line, centre.y()},
                          {centre.x(), a.top() + line},
                          {centre.x(), a.bottom() - line}};
  for (const QPoint& p : inner)
    if (image.pixel(p) != inside) Fail("not the inside's colour just within the line", p.x(), p.y(), r.x());
}

void OutlinesKeepAllEdges(double wanted) {
  QWidget* window = LoadEditorAt();
  const double ratio = ChildRatio(window, wanted);
  const QRgb face = qRgb(240, 240, 240);
  const QRect boxes[] = {{24, 248, 552, 392}, {25, 249, 472, 344}, {27, 251, 471, 343}, {26, 250, 473, 345}};
  // Clear of the boxes: the box lies over the handles.
  const QRect handles[] = {{451, 131, 8, 8}, {452, 130, 8, 8}, {453, 133, 8, 8}, {600, 101, 8, 8}};
  for (int i = 0; i < 4; ++i) {
    Place("图片框1", boxes[i]);
    Place("外形框1", handles[i]);
    QCoreApplication::processEvents();
    const QImage shown = Rgb(window->grab().toImage());
    CheckOutline(shown, boxes[i], ratio, face, "picture box border edge pixels missing");
    CheckOutline(shown, handles[i], ratio, face, "handle outline edge pixels missing");
  }
  EndChild();
}

// --- the snapshot stays at the form's units

void SnapshotKeepsTheFormsUnits(double wanted) {
  QWidget* window = LoadEditorAt();
  ChildRatio(window, wanted);
  Place("图片框1", QRect(24, 248, 101, 50));
  QCoreApplication::processEvents();
  const Bytes bmp = SnapshotWindow(GetWindowHandle(kMain, "图片框1"));
  auto u32 = [&](std::size_t at) {
    return bmp.size() < at + 4 ? 0u
                               : std::uint32_t(bmp[at]) | std::uint32_t(bmp[at + 1]) << 8 |
                                     std::uint32_t(bmp[at + 2]) << 16 | std::uint32_t(bmp[at + 3]) << 24;
  };
  if (u32(18) != 101 || u32(22) != 50) Fail("snapshot size", int(u32(18)), int(u32(22)));
  if (u32(2) != 54 + 50 * 304 || bmp.size() != 54 + 50 * 304) Fail("snapshot file size", int(u32(2)), int(bmp.size()));
  // The top-left pixel (the last row of the file) is the black border.
  const std::size_t topLeft = 54 + 49 * 304;
  if (bmp.size() > topLeft + 2 && (bmp[topLeft] | bmp[topLeft + 1] | bmp[topLeft + 2]) != 0)
    Fail("snapshot border pixel not black");
  EndChild();
}

// --- skins from their own pixels

QJsonObject ControlJson(const char* type, const char* name, QRect place, QJsonObject props) {
  props.insert("type", type);
  props.insert("name", QString::fromUtf8(name));
  props.insert("parent", "");
  props.insert("left", place.x());
  props.insert("top", place.y());
  props.insert("width", place.width());
  props.insert("height", place.height());
  props.insert("visible", true);
  props.insert("events", QJsonObject());
  return props;
}

QWidget* LoadKitForm(const QJsonObject& control, int width, int height) {
  UseSimpleForms();
  const std::string json = QJsonDocument(QJsonArray{control}).toJson(QJsonDocument::Compact).toStdString();
  SetFormDataOverrideForTests(kMain, FormJson("MainWindow", width, height, json, "{}"));
  InitRuntime();
  if (!LoadForm(kMain, false)) std::_Exit(3);
  QWidget* window = FormWindowOf(kMain);
  if (!window || !QTest::qWaitForWindowExposed(window)) std::_Exit(3);
  return window;
}

// How many pixels of two pictures differ by more than 12 levels in a channel, over a rectangle of
// both.
int Differing(const QImage& a, const QImage& b, const QRect& r) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      n += std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) > 12;
    }
  return n;
}

struct SkinCase {
  const char* name;
  QJsonObject control;
  QSize form;
  // The part of the window compared (form units), and the picture the skin gives there when made
  // straight from its source at the given size in device pixels.
  QRect compared;
  std::function<QImage(QSize device)> direct;
};

QImage SmoothOver(QSize device, QColor under, const QImage& skin, const QRect& place) {
  QImage image(device, QImage::Format_RGB32);
  image.fill(under);
  QPainter p(&image);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(place, skin);
  return image;
}

std::vector<SkinCase> SkinCases() {
  std::vector<SkinCase> cases;
  const QImage button = LoadSkin(":/forms/skins/button2_0.png");
  cases.push_back({"ButtonEx 175x30 skin at 96x24",
                   ControlJson("ButtonEx", "button", QRect(20, 20, 96, 24),
                               {{"skin", QJsonArray{"skins/button2_0.png", "skins/button2_1.png", "skins/button2_2.png"}}}),
                   QSize(200, 100), QRect(20, 20, 96, 24), [button](QSize device) {
                     const double r = device.width() / 200.0;
                     return SmoothOver(device, QColor(240, 240, 240), button, DeviceArea(QRect(20, 20, 96, 24), r));
                   }});
  const QImage drawing = LoadSkin(":/forms/skins/second_frame.png");
  cases.push_back({"second window's 640x960 drawing",
                   ControlJson("WindowEx", "frame", QRect(0, 24, 380, 250),
                               {{"mode", 2}, {"background", "skins/second_frame.png"}}),
                   QSize(380, 406), QRect(0, 40, 380, 366), [drawing](QSize device) {
                     QImage image(device, QImage::Format_RGB32);
                     image.fill(QColor(246, 245, 243));
                     const int w = std::max(1, int(640.0 * device.height() / 960 + 0.5));
                     QPainter(&image).drawImage(
                         QPoint((device.width() - w) / 2, 0),
                         drawing.scaled(QSize(w, device.height()), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
                     return image;
                   }});
  const QImage photo = LoadSkin(":/forms/skins/update_frame_bg.png");
  cases.push_back({"update window's 1920x1080 background",
                   ControlJson("WindowEx", "frame", QRect(-8, -16, 380, 250),
                               {{"mode", 0}, {"background", "skins/update_frame_bg.png"}}),
                   QSize(373, 250), QRect(0, 40, 373, 130), [photo](QSize device) {
                     return photo.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(
                         QImage::Format_RGB32);
                   }});
  return cases;
}

// At the screen's ratio the skin is drawn from its own pixels at device size: close to the
// picture made straight from the source, and (above ratio 1) nothing like the drawing at the
// form's units enlarged, smoothly or pixel by pixel.
void SkinsComeFromTheirSource(double wanted, int index) {
  SkinCase c = SkinCases()[std::size_t(index)];
  QWidget* window = LoadKitForm(c.control, c.form.width(), c.form.height());
  const double ratio = ChildRatio(window, wanted);
  QCoreApplication::processEvents();
  const QImage shown = Rgb(window->grab().toImage());
  QImage units(window->size(), QImage::Format_RGB32);
  window->render(&units);
  const QImage direct = c.direct(shown.size());
  const QRect compared = DeviceArea(c.compared, ratio).intersected(shown.rect());
  const int fromSource = Differing(shown, direct, compared);
  std::fprintf(stderr, "%s at %g: pixels off the source's %d", c.name, ratio, fromSource);
  if (fromSource > 0) Fail("not drawn as from the source");
  if (ratio > 1) {
    const QImage nearest = units.scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    const QImage smooth = units.scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const int fromNearest = Differing(shown, nearest, compared);
    const int fromSmooth = Differing(shown, smooth, compared);
    std::fprintf(stderr, ", off the form-size drawing enlarged %d (nearest) %d (smooth)", fromNearest, fromSmooth);
    if (fromNearest < 10 || fromSmooth < 10) Fail("drawn like the form-size drawing enlarged");
  }
  std::fprintf(stderr, "\n");
  EndChild();
}

class HiDpi : public ::testing::TestWithParam<double> {};

TEST_P(HiDpi, AStripePictureShowsPixelForPixelInTheBox) {
  const RatioForChildren ratio(GetParam());
  EXPECT_EXIT(StripesKeepTheirPixels(GetParam()), ::testing::ExitedWithCode(0), "");
}

TEST_P(HiDpi, TheBoxBorderAndTheHandlesKeepAllFourEdges) {
  const RatioForChildren ratio(GetParam());
  EXPECT_EXIT(OutlinesKeepAllEdges(GetParam()), ::testing::ExitedWithCode(0), "");
}

TEST_P(HiDpi, TheSavedPictureKeepsTheBoxSizeInTheFormsUnits) {
  const RatioForChildren ratio(GetParam());
  EXPECT_EXIT(SnapshotKeepsTheFormsUnits(GetParam()), ::testing::ExitedWithCode(0), "");
}

TEST_P(HiDpi, SkinsLargerThanTheirPlaceAreDrawnFromTheirOwnPixels) {
  const RatioForChildren ratio(GetParam());
  for (int i = 0; i < int(SkinCases().size()); ++i) {
    SCOPED_TRACE(SkinCases()[std::size_t(i)].name);
    EXPECT_EXIT(SkinsComeFromTheirSource(GetParam(), i), ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Ratios, HiDpi, ::testing::Values(1.0, 1.25, 1.5, 2.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return "x" + std::to_string(int(info.param * 100));
                         });

}  // namespace
