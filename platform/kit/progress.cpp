// ProgressbarEx: a track picture with an animated fill over the part done.
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "platform/kit/kit_parts.h"

namespace omb::kit {
namespace {

// Time between two frames of the fill's animation.
constexpr int kFrameMs = 50;

// Draws the track picture and, over the part done, one frame of the fill; while it is shown, a
// timer steps through the fill frames.
class ProgressWidget : public QWidget {
 public:
  explicit ProgressWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    timer_.setInterval(kFrameMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      if (fill.empty()) return;
      // The frame index wraps around the frame count: with 3 frames it runs 0, 1, 2, 0 and so on.
      frame_ = (frame_ + 1) % int(fill.size());
      update();
    });
  }

  QImage track;
  std::vector<QImage> fill;
  std::int64_t position = 0;
  std::int64_t maximum = 100;

  int frame() const { return frame_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    DrawSkin(p, rect(), track);
    // Nothing is filled when there are no fill frames, when the maximum is 0 (which also avoids
    // dividing by zero) or when the position is 0.
    if (fill.empty() || maximum <= 0 || position <= 0) return;
    // In doubles: a position near the 64-bit limit must not overflow. The part done is counted in
    // the bar's device pixels, so that it grows by single pixels on a screen of any ratio.
    const double part = double(std::min(position, maximum)) / double(maximum);
    const DevicePixels px(p);
    const QRect bar = px.Area(rect());
    // Example: a bar 200 device pixels wide, position 30, maximum 120 gives part 0.25, so done is
    // 50; the min keeps done within the bar.
    const int done = int(std::min(double(bar.width()), double(bar.width()) * part));
    // The modulo keeps the index inside the fill frames whatever frame_ holds.
    const QImage& picture = fill[std::size_t(frame_) % fill.size()];
    if (done <= 0 || picture.isNull()) return;
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The whole frame picture is scaled into the done area rather than cropped, so it stretches as
    // the bar grows; smooth transform softens that scaling.
    p.drawImage(px.ToPainter(QRect(bar.left(), bar.top(), done, bar.height())), picture);
    p.restore();
  }
  void showEvent(QShowEvent*) override {
    // The timer runs only with two or more frames, since a single frame has nothing to animate.
    if (fill.size() > 1) timer_.start();
  }
  // Stopping the timer while hidden means a hidden bar does no repaint work.
  void hideEvent(QHideEvent*) override { timer_.stop(); }

 private:
  QTimer timer_;
  int frame_ = 0;
};

class ProgressbarEx : public Control {
 public:
  ProgressbarEx(FormWindow& form, const ControlRecord& record, QWidget* parent) : Control(form, record) {
    auto* w = new ProgressWidget(parent);
    w->track = Skin(PropString(record.props, "track"));
    for (const QString& path : PropStrings(record.props, "fill")) {
      QImage frame = Skin(path);
      if (!frame.isNull()) w->fill.push_back(std::move(frame));
    }
    // A negative maximum becomes 0, and the position is then clamped into 0..maximum.
    w->maximum = std::max<std::int64_t>(0, PropInt(record.props, "maximum", 100));
    w->position = std::clamp<std::int64_t>(PropInt(record.props, "position", 0), 0, w->maximum);
    widget_ = w;
    AttachWidget(w);
  }

  Value Get(int index) const override {
    // This control reports its position through the caption index.
    if (index == kPropCaption) return widget_ ? Value(widget_->position) : Value(0);
    if (index == kPropMaximum) return widget_ ? Value(widget_->maximum) : Value(0);
    return Control::Get(index);
  }
  void Set(int index, const Value& value) override {
    if (index == kPropCaption) {
      if (!widget_) return;
      widget_->position = std::clamp<std::int64_t>(value.AsInt(), 0, widget_->maximum);
      widget_->update();
      return;
    }
    if (index == kPropMaximum) {
      if (!widget_) return;
      widget_->maximum = std::max<std::int64_t>(0, value.AsInt());
      // Lowering the maximum pulls the position down with it: a position of 80 with the maximum
      // set to 50 becomes 50.
      widget_->position = std::min(widget_->position, widget_->maximum);
      widget_->update();
      return;
    }
    Control::Set(index, value);
  }

 private:
  static constexpr int kPropMaximum = 9;
  QPointer<ProgressWidget> widget_;
};

}  // namespace

std::unique_ptr<Control> MakeProgressbar(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<ProgressbarEx>(form, record, parent);
}

}  // namespace omb::kit
