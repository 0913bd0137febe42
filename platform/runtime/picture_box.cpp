// PicBox: a thin black border, button-face background and the picture stretched over the client
// area in device pixels; an animated GIF plays.
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <cmath>

#include "platform/picture/picture.h"
#include "platform/runtime/control_types.h"

namespace omb::controls {
namespace {

// The client area: it holds the box's child windows (the overlays), clipped to it, and draws
// nothing itself. The box beneath draws the picture and the border together, by whole device
// pixels, so that at a fractional device pixel ratio neither covers the other.
class PicBoxClient : public QWidget {
 public:
  PicBoxClient(const Control& owner, QWidget* parent) : QWidget(parent), owner_(owner) {}

 protected:
  void mousePressEvent(QMouseEvent* e) override { RaisePress(owner_, e); }
  void mouseDoubleClickEvent(QMouseEvent*) override {}

 private:
  const Control& owner_;
};

// The box's window: a thin black border around the client area, and the picture stretched over
// the client area in device pixels.
class PicBoxWidget : public QWidget {
 public:
  PicBoxWidget(const Control& owner, QWidget* parent)
      : QWidget(parent), client(new PicBoxClient(owner, this)), owner_(owner) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    frameTimer_.setSingleShot(true);
    QObject::connect(&frameTimer_, &QTimer::timeout, this, [this] { NextFrame(); });
  }
  PicBoxClient* client;

  void SetPicture(std::shared_ptr<const Picture> picture) {
    picture_ = std::move(picture);
    frame_ = 0;
    played_ = 0;
    cache_.Clear();
    frameTimer_.stop();
    // The first frame is stretched on a worker while the window is being built and shown, so that
    // the first paint finds it ready.
    if (picture_ && !picture_->frames.empty())
      cache_.Prepare(picture_->frames[0], StretchTarget(devicePixelRatioF()));
    if (picture_ && picture_->frames.size() > 1) ScheduleFrame();
    update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { client->setGeometry(rect().adjusted(1, 1, -1, -1)); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const DevicePixels px(p);
    const int line = px.LineWidth();
    const QRect inside = px.Area(rect()).adjusted(line, line, -line, -line);
    // The picture is stretched to the client area's size in device pixels: the box's size in them,
    // rounded up, less the border. Where the box's edges fall between pixels, the last row or
    // column lies under the border; the size does not change as the box moves.
    const QSize target = StretchTarget(px.ratio());
    const QImage* stretched = nullptr;
    if (picture_ && !picture_->frames.empty() && target.width() > 0 && target.height() > 0) {
      const QImage& frame = picture_->frames[frame_];
      stretched = &cache_.Get(frame, target);
      if (stretched->isNull() || frame.hasAlphaChannel()) p.fillRect(px.ToPainter(inside), ButtonFaceColor());
      if (stretched->isNull()) stretched = nullptr;
    } else if (inside.width() > 0 && inside.height() > 0) {
      p.fillRect(px.ToPainter(inside), ButtonFaceColor());
    }
    if (stretched) p.drawImage(px.ToPainter(QRect(inside.topLeft(), stretched->size())), *stretched);
    DrawOutline(p, rect(), Qt::black);
  }
  void mousePressEvent(QMouseEvent* e) override { RaisePress(owner_, e); }
  void mouseDoubleClickEvent(QMouseEvent*) override {}

 private:
  // The size the picture is stretched to at this device pixel ratio: the box's size in device
  // pixels, rounded up, less the border (one unit in whole device pixels) on each side.
  QSize StretchTarget(qreal ratio) const {
    const int line = std::max(1, static_cast<int>(std::floor(ratio + 1e-6)));
    auto ceil = [ratio](int units) { return static_cast<int>(std::ceil(units * ratio - 1e-6)); };
    return QSize(ceil(width()) - 2 * line, ceil(height()) - 2 * line);
  }
  void ScheduleFrame() {
    const int delay = frame_ < static_cast<int>(picture_->delaysMs.size()) ? picture_->delaysMs[frame_] : 100;
    frameTimer_.start(std::max(10, delay));
  }
  void NextFrame() {
    if (!picture_ || picture_->frames.size() < 2) return;
    if (frame_ + 1 == static_cast<int>(picture_->frames.size())) {
      // The last frame stays once the animation has played as often as it says.
      if (picture_->plays > 0 && ++played_ >= picture_->plays) return;
    }
    frame_ = (frame_ + 1) % static_cast<int>(picture_->frames.size());
    update();
    ScheduleFrame();
  }

  const Control& owner_;
  std::shared_ptr<const Picture> picture_;
  int frame_ = 0;
  int played_ = 0;  // times the animation has reached its last frame's end
  StretchCache cache_;
  QTimer frameTimer_;
};

class PicBox : public Control {
 public:
  PicBox(FormWindow& form, const ControlRecord& record, QWidget* parent) : Control(form, record) {
    widget_ = new PicBoxWidget(*this, parent);
    AttachWidget(widget_);
  }
  QWidget* clientWidget() const override { return widget_->client; }
  Value Get(int index) const override {
    if (index == kPropPicture) return Value(bytes_);
    return Control::Get(index);
  }
  void Set(int index, const Value& value) override {
    if (index != kPropPicture) return Control::Set(index, value);
    SetPicture(value.AsBytes());
  }
  void Take(int index, Value&& value) override {
    if (index != kPropPicture) return Set(index, value);
    SetPicture(std::move(value).TakeBytes());
  }

 private:
  // Keeps the file's bytes (read back as the property) and shows what they decode to.
  void SetPicture(Bytes bytes) {
    bytes_ = std::move(bytes);
    // The largest size it can be shown at: the screen's, in device pixels.
    QSize useful;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const qreal ratio = screen->devicePixelRatio();
      useful = QSize(static_cast<int>(std::ceil(screen->size().width() * ratio)),
                     static_cast<int>(std::ceil(screen->size().height() * ratio)));
    }
    widget_->SetPicture(DecodePicture(bytes_, useful));
  }

  PicBoxWidget* widget_;
  Bytes bytes_;
};

}  // namespace

std::unique_ptr<Control> MakePicBox(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<PicBox>(form, record, parent);
}

}  // namespace omb::controls
