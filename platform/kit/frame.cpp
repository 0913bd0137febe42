// WindowEx: the skinned frame of a form. It gives the form its background picture and puts a title
// strip across the top: the form's caption at the left, the title-bar buttons at the right, and a
// grip that moves the whole window when dragged: by the window system's own move where it offers
// one (window managers, Wayland), else by following the pointer here.
#include <QEvent>
#include <QJsonArray>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <vector>

#include "platform/kit/kit_parts.h"

namespace omb::kit {
namespace {

constexpr int kButtonSize = 25;
constexpr int kButtonGap = 2;
constexpr int kRightMargin = 4;
constexpr int kCaptionLeft = 8;

std::function<bool(QWindow&)>& SystemMoveHook() {
  static std::function<bool(QWindow&)> hook;
  return hook;
}

// Hands the move of the window to the window system; false where it has none (a bare X server
// without a window manager, the offscreen platform).
bool StartSystemMove(QWindow& window) {
  if (const auto& hook = SystemMoveHook()) return hook(window);
  return window.startSystemMove();
}

class StripWidget : public QWidget {
 public:
  StripWidget(FormWindow& form, QWidget* parent) : QWidget(parent), form_(form) {
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setFont(KitDefaultFont());
  }

  std::vector<SkinSet> buttons;
  QColor captionColor = Qt::white;
  std::function<void(int number)> buttonPressed;
  std::function<void(QPoint pos, Qt::MouseButtons buttons)> moved;

  QRect ButtonRect(int index) const {
    const int n = int(buttons.size());
    const int x = width() - kRightMargin - (n - index) * kButtonSize - (n - 1 - index) * kButtonGap;
    return QRect(x, (height() - kButtonSize) / 2, kButtonSize, kButtonSize);
  }

  int ButtonAt(QPoint pos) const {
    for (int i = 0; i < int(buttons.size()); ++i) {
      if (ButtonRect(i).contains(pos)) return i;
    }
    return -1;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QString caption = ToQString(form_.caption());
    if (!caption.isEmpty()) {
      const int right = buttons.empty() ? width() : ButtonRect(0).left() - 4;
      p.setFont(font());
      p.setPen(captionColor);
      p.drawText(QRect(kCaptionLeft, 0, std::max(0, right - kCaptionLeft), height()),
                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
    }
    for (int i = 0; i < int(buttons.size()); ++i) {
      int state = 0;
      if (i == held_ && i == over_) state = 2;
      else if (i == over_ && held_ < 0) state = 1;
      const QImage& skin = buttons[std::size_t(i)].state[state].isNull() ? buttons[std::size_t(i)].state[0]
                                                                        : buttons[std::size_t(i)].state[state];
      DrawSkin(p, ButtonRect(i), skin);
    }
  }

  void mousePressEvent(QMouseEvent* event) override {
    const QPoint pos = event->position().toPoint();
    if (event->button() != Qt::LeftButton) return;
    const int button = ButtonAt(pos);
    if (button >= 0) {
      held_ = button;
      over_ = button;
      update();
      if (buttonPressed) buttonPressed(button + 1);
      return;
    }
    // A press on the strip itself starts moving the window.
    QWindow* handle = window()->windowHandle();
    if (handle && StartSystemMove(*handle)) return;
    dragging_ = true;
    dragStartGlobal_ = event->globalPosition().toPoint();
    dragStartWindow_ = window()->pos();
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    const QPoint pos = event->position().toPoint();
    if (dragging_) {
      if (event->buttons() & Qt::LeftButton) {
        window()->move(dragStartWindow_ + (event->globalPosition().toPoint() - dragStartGlobal_));
      } else {
        dragging_ = false;
      }
    }
    const int button = ButtonAt(pos);
    if (button != over_) {
      over_ = button;
      update();
    }
    if (button < 0 && rect().contains(pos) && moved) moved(pos, event->buttons());
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    dragging_ = false;
    if (held_ >= 0) {
      held_ = -1;
      over_ = ButtonAt(event->position().toPoint());
      update();
    }
  }

  void leaveEvent(QEvent*) override {
    if (held_ < 0 && over_ >= 0) {
      over_ = -1;
      update();
    }
  }

  void hideEvent(QHideEvent*) override {
    dragging_ = false;
    held_ = -1;
    over_ = -1;
  }

 private:
  FormWindow& form_;
  int held_ = -1;
  int over_ = -1;
  bool dragging_ = false;
  QPoint dragStartGlobal_;
  QPoint dragStartWindow_;
};

// Keeps the strip as wide as the form.
class WidthFollower : public QObject {
 public:
  WidthFollower(QWidget* strip, QWidget* form) : QObject(strip), strip_(strip) { form->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize && watched == strip_->parentWidget()) {
      strip_->setGeometry(0, 0, strip_->parentWidget()->width(), kTitleStripHeight);
    }
    return false;
  }

 private:
  QWidget* strip_;
};

// The second window's picture: a light backdrop with the drawing fitted to the window's height.
// Made at the window's size in device pixels, straight from the drawing's own pixels.
QImage ComposeDrawing(const QImage& drawing, QSize size) {
  if (size.isEmpty()) return QImage();
  QImage picture(size, QImage::Format_ARGB32_Premultiplied);
  picture.fill(QColor(246, 245, 243));
  if (!drawing.isNull() && drawing.height() > 0) {
    const double scale = double(size.height()) / drawing.height();
    const int w = std::max(1, int(drawing.width() * scale + 0.5));
    QPainter p(&picture);
    p.drawImage(QPoint((size.width() - w) / 2, 0),
                drawing.scaled(QSize(w, size.height()), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }
  return picture;
}

class WindowEx : public Control {
 public:
  WindowEx(FormWindow& form, const ControlRecord& record, QWidget* /*parent*/) : Control(form, record) {
    const int mode = int(PropInt(record.props, "mode", 0));
    const QImage background = Skin(PropString(record.props, "background"));

    auto* w = new StripWidget(form, &form);
    const QJsonValue list = record.props.value(QStringLiteral("buttons"));
    if (list.isArray()) {
      for (const QJsonValue& triple : list.toArray()) {
        QJsonObject holder;
        holder.insert(QStringLiteral("t"), triple);
        w->buttons.push_back(SkinSetFrom(PropStrings(holder, "t")));
      }
    }
    const QSize formSize = FormSize(form, record);
    // The background is made for the window's size in device pixels when it is painted.
    if (mode == 2) {
      form.setFrameBackground([background](QSize size) { return ComposeDrawing(background, size); });
      w->captionColor = QColor(51, 51, 51);
    } else {
      if (!background.isNull()) {
        form.setFrameBackground([background](QSize size) {
          return background.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        });
      }
      w->captionColor = Qt::white;
    }
    w->buttonPressed = [this](int number) { Raise(0, EventArgs{number, 0, 0}); };
    w->moved = [this](QPoint pos, Qt::MouseButtons buttons) {
      Raise(10, EventArgs{pos.x() + std::int64_t(pos.y()) * 65536, MouseButtonFlags(buttons), 0});
    };
    new WidthFollower(w, &form);
    QObject::connect(&form, &FormWindow::captionChanged, w, [w] { w->update(); });
    widget_ = w;
    AttachWidget(w);
    // The strip ignores the design place: it spans the top of the form.
    w->setGeometry(0, 0, formSize.width(), kTitleStripHeight);
  }
  ~WindowEx() override {
    if (widget_) {
      widget_->buttonPressed = nullptr;
      widget_->moved = nullptr;
    }
  }

 private:
  static QSize FormSize(const FormWindow& form, const ControlRecord&) {
    const FormRecord& fr = form.record();
    QSize size = form.size();
    if (fr.width > 0 && fr.height > 0 && !form.testAttribute(Qt::WA_Resized)) size = QSize(fr.width, fr.height);
    return size;
  }

  QPointer<StripWidget> widget_;
};

}  // namespace

std::unique_ptr<Control> MakeWindowFrame(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<WindowEx>(form, record, parent);
}

}  // namespace omb::kit

namespace omb {

void SetSystemMoveHookForTests(std::function<bool(QWindow& window)> hook) { kit::SystemMoveHook() = std::move(hook); }

}  // namespace omb
