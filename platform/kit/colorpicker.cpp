// ColorPicker: a small button showing the current colour; a press opens a pop-up of 32 preset
// colours, "透明" when transparency is allowed, and "其它颜色..." for the colour dialog.
// A click on an entry (its press and release in the pop-up) confirms it. The release of the press
// that opened the pop-up picks nothing, wherever it lands: the pop-up may have opened under the
// pointer (a compositor that moves it onto the screen), so an entry there was never seen; over the
// picker's own button or the pop-up that release leaves the pop-up open for a click, elsewhere it
// closes it. Each confirmed choice sets the colour and raises event 0, even when it is the same
// colour; a cancelled pop-up (Escape, a release outside it, another application activated) or
// dialog changes nothing and raises nothing.
//
// The pop-up opens below the picker. On X11 it opens above it where the screen has no room below.
// On Wayland the program never knows where its window is on the screen: the pop-up is anchored to
// the picker and the compositor places it, below the picker or, where there is no room, above it.
#include <QApplication>
#include <QColorDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <array>
#include <functional>

#include "platform/kit/kit_parts.h"
#include "platform/runtime/window_system.h"

namespace omb::kit {
namespace {

constexpr std::uint32_t kTransparent = 0xFF000000u;

constexpr std::uint32_t Bgr(int r, int g, int b) {
  return std::uint32_t(r) | (std::uint32_t(g) << 8) | (std::uint32_t(b) << 16);
}

// Eight columns, four rows.
constexpr std::array<std::uint32_t, 32> kPresets = {
    Bgr(0, 0, 0),       Bgr(64, 64, 64),    Bgr(128, 128, 128), Bgr(192, 192, 192),
    Bgr(255, 255, 255), Bgr(128, 0, 0),     Bgr(255, 0, 0),     Bgr(255, 128, 0),
    Bgr(255, 255, 0),   Bgr(128, 128, 0),   Bgr(0, 255, 0),     Bgr(0, 128, 0),
    Bgr(0, 128, 128),   Bgr(0, 255, 255),   Bgr(0, 0, 128),     Bgr(0, 0, 255),
    Bgr(128, 0, 128),   Bgr(255, 0, 255),   Bgr(255, 192, 203), Bgr(150, 75, 0),
    Bgr(255, 215, 0),   Bgr(144, 238, 144), Bgr(135, 206, 235), Bgr(238, 130, 238),
    Bgr(139, 0, 0),     Bgr(255, 127, 80),  Bgr(240, 230, 140), Bgr(0, 100, 0),
    Bgr(70, 130, 180),  Bgr(75, 0, 130),    Bgr(211, 211, 211), Bgr(245, 245, 220),
};
constexpr int kColumns = 8;
constexpr int kRows = 4;
constexpr int kMargin = 4;
constexpr int kCell = 18;
constexpr int kGap = 3;
constexpr int kEntryHeight = 22;

// Draws a colour swatch; the transparent value shows as white crossed by a red line.
void PaintSwatch(QPainter& p, const QRect& r, std::uint32_t value) {
  if (value == kTransparent) {
    p.fillRect(r, Qt::white);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(220, 0, 0), 1.5));
    p.drawLine(r.bottomLeft(), r.topRight());
    p.restore();
  } else {
    p.fillRect(r, ColorFromValue(value));
  }
}

class PopupWidget : public QWidget {
 public:
  // item: 0..31 a preset, then the "透明" entry when allowed, then "其它颜色...".
  std::function<void(int item)> chosen;

  explicit PopupWidget(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setMouseTracking(true);
    setFont(KitDefaultFont());
    setAttribute(Qt::WA_DeleteOnClose, false);
  }

  // Opens below the picker (its parent widget); the release of the press that opened the pop-up
  // keeps it open over the picker's button.
  void Open(bool allowTransparent, std::uint32_t current) {
    QWidget* picker = parentWidget();
    allowTransparent_ = allowTransparent;
    opener_ = QRect(picker->mapToGlobal(QPoint(0, 0)), picker->size());
    openingRelease_ = true;
    highlight_ = 0;
    for (int i = 0; i < int(kPresets.size()); ++i) {
      if (kPresets[std::size_t(i)] == current) highlight_ = i;
    }
    if (allowTransparent_ && current == kTransparent) highlight_ = kTransparentItem();
    const int w = kMargin * 2 + kColumns * kCell + (kColumns - 1) * kGap;
    const int h = GridBottom() + kMargin + EntryCount() * kEntryHeight + kMargin;
    const QPoint below = opener_.bottomLeft() + QPoint(0, 1);
    QRect place(below, QSize(w, h));
    if (IsWaylandPlatform()) {
      AnchorTo(picker);
    } else if (const QScreen* screen = QGuiApplication::screenAt(below)) {
      const QRect area = screen->availableGeometry();
      if (place.right() > area.right()) place.moveRight(area.right());
      if (place.bottom() > area.bottom()) place.moveBottom(opener_.top() - 1);
      if (place.left() < area.left()) place.moveLeft(area.left());
      if (place.top() < area.top()) place.moveTop(area.top());
    }
    setGeometry(place);
    show();
    qApp->installEventFilter(this);
  }

  int OtherItem() const { return kRows * kColumns + (allowTransparent_ ? 1 : 0); }
  int kTransparentItem() const { return allowTransparent_ ? kRows * kColumns : -1; }
  int highlight() const { return highlight_; }

 protected:
  void hideEvent(QHideEvent*) override {
    qApp->removeEventFilter(this);
    openingRelease_ = false;
    if (parentWidget()) parentWidget()->update();  // the picker's button comes up again
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The application losing activation closes the pop-up without a choice.
    if (watched == qApp && isVisible()) {
      if (event->type() == QEvent::ApplicationDeactivate) {
        hide();
      } else if (event->type() == QEvent::ApplicationStateChange &&
                 static_cast<QApplicationStateChangeEvent*>(event)->applicationState() !=
                     Qt::ApplicationActive) {
        hide();
      }
    }
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(250, 250, 250));
    DrawOutline(p, rect(), QColor(150, 150, 150));
    for (int i = 0; i < kRows * kColumns; ++i) {
      const QRect r = ItemRect(i);
      PaintSwatch(p, r, kPresets[std::size_t(i)]);
      DrawOutline(p, r, QColor(160, 160, 160));
      if (i == highlight_) {
        p.setPen(QPen(QColor(0, 0, 0), 2));
        p.drawRect(r.adjusted(-1, -1, 0, 0));
      }
    }
    p.setFont(font());
    for (int item = kRows * kColumns; item <= OtherItem(); ++item) {
      const QRect r = ItemRect(item);
      if (item == highlight_) p.fillRect(r, QColor(204, 228, 247));
      QRect textRect = r.adjusted(6, 0, -4, 0);
      if (item == kTransparentItem()) {
        PaintSwatch(p, QRect(r.left() + 6, r.top() + 4, kEntryHeight - 8, kEntryHeight - 8), kTransparent);
        textRect.setLeft(r.left() + kEntryHeight + 4);
      }
      p.setPen(Qt::black);
      p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                 item == OtherItem() ? QStringLiteral("其它颜色...") : QStringLiteral("透明"));
    }
  }

  // While the pop-up is open it takes every mouse event, also those of the press that opened it:
  // a drag from the picker's button over the entries highlights them.
  void mouseMoveEvent(QMouseEvent* event) override {
    const int item = ItemAt(event->position().toPoint());
    if (item >= 0 && item != highlight_) {
      highlight_ = item;
      update();
    }
  }

  // The press alone decides nothing (and, unlike a plain pop-up, does not close it).
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    openingRelease_ = false;  // a new press: its release is an ordinary one
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    const QPoint pos = event->position().toPoint();
    const bool opening = openingRelease_;
    openingRelease_ = false;
    if (!rect().contains(pos)) {
      // A click on the picker: the pop-up stays open for the choice.
      if (opening && opener_.contains(event->globalPosition().toPoint())) return;
      hide();
      return;
    }
    if (opening) return;  // it may have opened under the pointer: nothing is picked unseen
    const int item = ItemAt(pos);
    if (item >= 0) Choose(item);
  }

  void keyPressEvent(QKeyEvent* event) override {
    const int presets = kRows * kColumns;
    const int last = OtherItem();
    int h = highlight_;
    switch (event->key()) {
      case Qt::Key_Escape:
        hide();
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
        Choose(highlight_);
        return;
      case Qt::Key_Left:
        h = std::max(0, h - 1);
        break;
      case Qt::Key_Right:
        h = std::min(last, h + 1);
        break;
      case Qt::Key_Up:
        if (h >= presets) h = h == presets ? presets - kColumns : h - 1;
        else if (h >= kColumns) h -= kColumns;
        break;
      case Qt::Key_Down:
        if (h >= presets) h = std::min(last, h + 1);
        else h = h + kColumns < presets ? h + kColumns : presets;
        break;
      default:
        event->accept();  // a pop-up swallows the other keys
        return;
    }
    event->accept();
    if (h != highlight_) {
      highlight_ = h;
      update();
    }
  }

 private:
  // Wayland: the compositor places the pop-up against the picker's rectangle (in the coordinates
  // of the picker's window): below it, flipped above it where the screen has no room below, and
  // slid onto the screen sideways, or as a last resort over the picker. Qt's Wayland plugin reads
  // these from the pop-up's window; one that does not (before Qt 6.6) anchors the pop-up at its
  // top left corner, just below the picker, and the compositor may slide it over the picker.
  void AnchorTo(QWidget* picker) {
    create();
    QWindow* handle = windowHandle();
    if (!handle) return;
    constexpr unsigned kSlideX = 1, kSlideY = 2, kFlipY = 8;  // xdg_positioner's constraint adjustments
    handle->setProperty("_q_waylandPopupAnchorRect",
                        QRect(picker->mapTo(picker->window(), QPoint(0, 0)), picker->size()));
    handle->setProperty("_q_waylandPopupAnchor", QVariant::fromValue(Qt::Edges(Qt::BottomEdge | Qt::LeftEdge)));
    handle->setProperty("_q_waylandPopupGravity", QVariant::fromValue(Qt::Edges(Qt::BottomEdge | Qt::RightEdge)));
    handle->setProperty("_q_waylandPopupConstraintAdjustment", kFlipY | kSlideX | kSlideY);
  }

  int EntryCount() const { return allowTransparent_ ? 2 : 1; }
  int GridBottom() const { return kMargin + kRows * kCell + (kRows - 1) * kGap; }

  QRect ItemRect(int item) const {
    const int presets = kRows * kColumns;
    if (item < presets) {
      return QRect(kMargin + (item % kColumns) * (kCell + kGap), kMargin + (item / kColumns) * (kCell + kGap),
                   kCell, kCell);
    }
    return QRect(1, GridBottom() + kMargin + (item - presets) * kEntryHeight, width() - 2, kEntryHeight);
  }

  int ItemAt(QPoint pos) const {
    for (int item = 0; item <= OtherItem(); ++item) {
      if (ItemRect(item).contains(pos)) return item;
    }
    return -1;
  }

  void Choose(int item) {
    hide();
    if (chosen) chosen(item);
  }

  bool allowTransparent_ = false;
  int highlight_ = 0;
  QRect opener_;
  bool openingRelease_ = false;
};

class PickerWidget : public QWidget {
 public:
  explicit PickerWidget(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    popup = new PopupWidget(this);
  }

  std::uint32_t color = 0;
  bool allowTransparent = false;
  PopupWidget* popup;
  std::function<void()> pressed;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Shown pressed while its pop-up is open.
    p.fillRect(rect(), popup->isVisible() ? QColor(225, 225, 225) : QColor(245, 245, 245));
    DrawOutline(p, rect(), QColor(150, 150, 150));
    // A drop arrow at the right when there is room for it.
    const bool arrow = width() >= height() + 10;
    QRect swatch = rect().adjusted(3, 3, -3, -3);
    if (arrow) {
      swatch.setRight(width() - 14);
      const int cx = width() - 7, cy = height() / 2;
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(80, 80, 80));
      p.drawPolygon(QPolygon({QPoint(cx - 3, cy - 1), QPoint(cx + 3, cy - 1), QPoint(cx, cy + 2)}));
      p.setRenderHint(QPainter::Antialiasing, false);
    }
    if (swatch.isValid()) {
      PaintSwatch(p, swatch, color);
      DrawOutline(p, swatch, QColor(100, 100, 100));
    }
  }

  // The pop-up opens on the press; from then on it takes the mouse until it closes.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    if (pressed) pressed();
    update();
  }
};

class ColorPicker : public Control {
 public:
  ColorPicker(FormWindow& form, const ControlRecord& record, QWidget* parent) : Control(form, record) {
    auto* w = new PickerWidget(parent);
    w->color = PropColor(record.props, "color", 0);
    w->allowTransparent = PropBool(record.props, "allowTransparent", false);
    w->pressed = [this] { OpenPopup(); };
    w->popup->chosen = [this](int item) { Chosen(item); };
    widget_ = w;
    AttachWidget(w);
  }
  ~ColorPicker() override {
    if (widget_) {
      widget_->pressed = nullptr;
      widget_->popup->chosen = nullptr;
    }
  }

  Value Get(int index) const override {
    if (index == kPropCaption) return widget_ ? Value(widget_->color) : Value(0);
    if (index == kPropAllowTransparent) return widget_ ? Value(widget_->allowTransparent) : Value(false);
    return Control::Get(index);
  }
  void Set(int index, const Value& value) override {
    if (index == kPropCaption) {
      if (!widget_) return;
      widget_->color = static_cast<std::uint32_t>(value.AsInt());
      widget_->update();
      return;
    }
    if (index == kPropAllowTransparent) {
      if (widget_) widget_->allowTransparent = value.AsInt() != 0;
      return;
    }
    Control::Set(index, value);
  }

 private:
  static constexpr int kPropAllowTransparent = 9;

  void OpenPopup() {
    if (!widget_) return;
    widget_->popup->Open(widget_->allowTransparent, widget_->color);
  }

  void Chosen(int item) {
    if (!widget_) return;
    PopupWidget* popup = widget_->popup;
    if (item == popup->OtherItem()) {
      // The dialog runs after the pop-up's own event has been dealt with.
      QTimer::singleShot(0, widget_, [this] { AskDialog(); });
      return;
    }
    const std::uint32_t value = item == popup->kTransparentItem() ? kTransparent : kPresets[std::size_t(item)];
    Confirm(value);
  }

  void AskDialog() {
    if (!widget_) return;
    const std::uint32_t current = widget_->color;
    std::optional<std::uint32_t> picked;
    if (const auto& hook = ColorDialogHook()) {
      picked = hook(current);
    } else {
      QPointer<PickerWidget> alive = widget_;
      const QColor c = QColorDialog::getColor(ColorFromValue(current), &form());
      if (!alive) return;
      if (c.isValid()) picked = ValueFromColor(c);
    }
    if (picked) Confirm(*picked);
  }

  void Confirm(std::uint32_t value) {
    widget_->color = value;
    widget_->update();
    Raise(0);
  }

  QPointer<PickerWidget> widget_;
};

}  // namespace

std::unique_ptr<Control> MakeColorPicker(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<ColorPicker>(form, record, parent);
}

}  // namespace omb::kit
