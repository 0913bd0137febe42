// PicBox: a thin black border, button-face background and the picture stretched over the client
// area; an animated GIF plays.
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include "platform/picture/picture.h"
#include "platform/runtime/control_types.h"

namespace omb::controls {
namespace {

// The client area: the picture and the box's child windows (the overlays), clipped to it.
class PicBoxClient : public QWidget {
 public:
  PicBoxClient(const Control& owner, QWidget* parent) : QWidget(parent), owner_(owner) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    frameTimer_.setSingleShot(true);
    QObject::connect(&frameTimer_, &QTimer::timeout, this, [this] { NextFrame(); });
  }

  void SetPicture(std::shared_ptr<const Picture> picture) {
    picture_ = std::move(picture);
    frame_ = 0;
    played_ = 0;
    cache_.Clear();
    frameTimer_.stop();
    if (picture_ && picture_->frames.size() > 1) ScheduleFrame();
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    if (picture_ && !picture_->frames.empty() && width() > 0 && height() > 0) {
      const QImage& frame = picture_->frames[frame_];
      if (frame.hasAlphaChannel()) p.fillRect(event->rect(), ButtonFaceColor());
      p.drawImage(0, 0, cache_.Get(frame, size()));
    } else {
      p.fillRect(event->rect(), ButtonFaceColor());
    }
  }
  void mousePressEvent(QMouseEvent* e) override { RaisePress(owner_, e); }
  void mouseDoubleClickEvent(QMouseEvent*) override {}

 private:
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

// The box's window: a thin black border around the client area.
class PicBoxWidget : public QWidget {
 public:
  PicBoxWidget(const Control& owner, QWidget* parent)
      : QWidget(parent), client(new PicBoxClient(owner, this)), owner_(owner) {}
  PicBoxClient* client;

 protected:
  void resizeEvent(QResizeEvent*) override { client->setGeometry(rect().adjusted(1, 1, -1, -1)); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(Qt::black);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
  void mousePressEvent(QMouseEvent* e) override { RaisePress(owner_, e); }
  void mouseDoubleClickEvent(QMouseEvent*) override {}

 private:
  const Control& owner_;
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
    QSize useful;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) useful = screen->size();
    widget_->client->SetPicture(DecodePicture(bytes_, useful));
  }

  PicBoxWidget* widget_;
  Bytes bytes_;
};

}  // namespace

std::unique_ptr<Control> MakePicBox(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<PicBox>(form, record, parent);
}

}  // namespace omb::controls
