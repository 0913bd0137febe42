// ButtonEx: a push button drawn from three skin pictures (normal, pointer over, pressed) with its
// caption centred over them.
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "platform/kit/kit_parts.h"

namespace omb::kit {
namespace {

// The drawn button. It keeps hover and pressed state from mouse events and calls clicked when a
// left press is released inside.
class ButtonWidget : public QWidget {
 public:
  explicit ButtonWidget(QWidget* parent) : QWidget(parent) {
    // Qt paints no background of its own, so the skin picture alone decides what shows.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // Move events arrive with no button held, so the hover state follows the pointer.
    setMouseTracking(true);
    setFont(KitDefaultFont());
  }

  QString caption;
  QColor color = Qt::black;
  SkinSet skins;
  std::function<void()> clicked;

  // 0 normal, 1 pointer over, 2 pressed.
  int state() const {
    if (held_ && over_) return 2;
    return over_ ? 1 : 0;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // A state without its own picture uses the normal picture.
    const QImage& skin = skins.state[state()].isNull() ? skins.state[0] : skins.state[state()];
    DrawSkin(p, rect(), skin);
    if (!caption.isEmpty()) {
      p.setFont(font());
      p.setPen(color);
      p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, caption);
    }
  }

  void enterEvent(QEnterEvent* event) override {
    SetOver(rect().contains(event->position().toPoint()));
  }
  void leaveEvent(QEvent*) override {
    // While the left button is held the button keeps the mouse; the moves tell where it is.
    if (!held_) SetOver(false);
  }
  void mouseMoveEvent(QMouseEvent* event) override { SetOver(rect().contains(event->position().toPoint())); }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    held_ = true;
    over_ = rect().contains(event->position().toPoint());
    update();
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    // A release with no matching left press is ignored.
    if (event->button() != Qt::LeftButton || !held_) return;
    held_ = false;
    over_ = rect().contains(event->position().toPoint());
    update();
    if (over_ && clicked) {
      // The handler may delete this widget. alive becomes null if it does, and nothing of this
      // widget is touched after that.
      QPointer<ButtonWidget> alive(this);
      clicked();
      if (!alive) return;
    }
  }

  // Clears the state so that a button shown again does not appear pressed or hovered.
  void hideEvent(QHideEvent*) override {
    held_ = false;
    over_ = false;
  }

 private:
  void SetOver(bool over) {
    if (over == over_) return;
    over_ = over;
    update();
  }

  bool held_ = false;
  bool over_ = false;
};

// Control that binds a ButtonWidget to the record's caption, text colour and skin properties.
// Clicking raises event 0.
class ButtonEx : public Control {
 public:
  ButtonEx(FormWindow& form, const ControlRecord& record, QWidget* parent) : Control(form, record) {
    auto* w = new ButtonWidget(parent);
    w->caption = PropString(record.props, "caption");
    w->color = ColorFromValue(PropColor(record.props, "textColor", 0));
    w->skins = SkinSetFrom(PropStrings(record.props, "skin"));
    w->clicked = [this] { Raise(0); };
    widget_ = w;
    AttachWidget(w);
  }
  ~ButtonEx() override {
    // Clears the callback so that a widget outliving this control cannot call Raise on it.
    if (widget_) widget_->clicked = nullptr;
  }

  Value Get(int index) const override {
    if (index == kPropCaption) return widget_ ? Value(FromQString(widget_->caption)) : Value(Text());
    return Control::Get(index);
  }
  void Set(int index, const Value& value) override {
    if (index == kPropCaption) {
      if (!widget_) return;
      widget_->caption = ToQString(value.AsText());
      widget_->update();
      return;
    }
    Control::Set(index, value);
  }

 private:
  // Becomes null once the widget is deleted, so Get and Set check it first.
  QPointer<ButtonWidget> widget_;
};

}  // namespace

std::unique_ptr<Control> MakeButton(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<ButtonEx>(form, record, parent);
}

}  // namespace omb::kit
