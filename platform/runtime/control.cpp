// The form window, the control base, and the helpers that every control type shares.
#include "platform/runtime/control.h"

#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "platform/kit/kit.h"
#include "platform/runtime/runtime_internal.h"
#include "platform/system/files.h"

namespace omb {

// ---------------------------------------------------------------------------------------------
// Helpers

QString ToQString(const Text& text) { return QString::fromStdString(ToUtf8(text)); }

Text FromQString(const QString& text) { return FromUtf8(text.toStdString()); }

// Qt's file-name codec must give back exactly the same bytes. A byte such as 0xFF decodes to
// U+FFFD, which encodes to three other bytes, so such a name yields nothing rather than naming
// another file.
std::optional<QString> PathToQString(const Text& path) {
  const std::string native = ToNativePath(path);
  if (native.empty()) return std::nullopt;
  const QByteArray bytes = QByteArray::fromStdString(native);
  QString name = QFile::decodeName(bytes);
  if (QFile::encodeName(name) != bytes) return std::nullopt;
  return name;
}

// encodeName gives the bytes Qt would use on disk, so a path chosen in a dialog comes back byte
// for byte.
Text PathFromQString(const QString& path) { return FromNativePath(QFile::encodeName(path).toStdString()); }

QColor ButtonFaceColor() { return QColor(240, 240, 240); }

// Only the exact value 0xFF000000 means button face. Any other top byte is ignored, so 0xFF0000FF
// is plain red. Example: 0x000080FF gives red 0xFF, green 0x80, blue 0.
QColor ColorFromValue(std::uint32_t value) {
  if (value == 0xFF000000u) return ButtonFaceColor();
  return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

// Alpha is dropped and the top byte is always 0, so the button-face colour reads back as
// 0x00F0F0F0, not 0xFF000000.
std::uint32_t ValueFromColor(const QColor& color) {
  return static_cast<std::uint32_t>(color.red()) | (static_cast<std::uint32_t>(color.green()) << 8) |
         (static_cast<std::uint32_t>(color.blue()) << 16);
}

QImage LoadSkin(const QString& path) {
  QImage image(path);
  if (image.isNull()) return image;
  // The conversion is done once at load, to the premultiplied format QPainter blends from, so no
  // draw has to convert again.
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// ---------------------------------------------------------------------------------------------
// Device pixels

DevicePixels::DevicePixels(const QPainter& painter)
    : toDevice_(painter.deviceTransform()), fromDevice_(toDevice_.inverted()), ratio_(std::abs(toDevice_.m11())) {
  // The negated test also catches NaN from a degenerate transform, as well as 0.
  if (!(ratio_ > 0)) ratio_ = 1;
}

// Each edge is rounded on its own, and the size is the difference of the rounded edges, so
// neighbouring rectangles share device edges without gap or overlap. Example at ratio 1.5:
// (1,1,3,3) maps to 1.5..6.0, giving left 2, right 6, width 4.
QRect DevicePixels::Area(const QRect& rect) const {
  const QRectF d = toDevice_.mapRect(QRectF(rect));
  const int left = qRound(d.left()), top = qRound(d.top());
  return QRect(left, top, qRound(d.right()) - left, qRound(d.bottom()) - top);
}

QRectF DevicePixels::ToPainter(const QRect& device) const { return fromDevice_.mapRect(QRectF(device)); }

// The epsilon keeps a ratio just under a whole number from flooring down: ratio 1.5 gives 1, ratio
// 1.9999999 gives 2.
int DevicePixels::LineWidth() const { return std::max(1, static_cast<int>(std::floor(ratio_ + 1e-6))); }

int DevicePixels::Ceil(int units) const { return static_cast<int>(std::ceil(units * ratio_ - 1e-6)); }

void DrawOutline(QPainter& painter, const QRect& rect, const QColor& color) {
  const DevicePixels px(painter);
  const QRect a = px.Area(rect);
  if (a.width() <= 0 || a.height() <= 0) return;
  // The line is capped at half the area, rounded up, so the top and bottom bands cannot cross. A
  // 1-pixel-wide area gets a 1-pixel line.
  const int line = std::min({px.LineWidth(), (a.width() + 1) / 2, (a.height() + 1) / 2});
  // The top and bottom bands span the full width, and the side bands fill only between them, so
  // each corner pixel is painted once. In a short area the side bands can be empty or negative,
  // and the loop below skips them.
  const QRect bands[] = {
      QRect(a.left(), a.top(), a.width(), line),
      QRect(a.left(), a.top() + a.height() - line, a.width(), line),
      QRect(a.left(), a.top() + line, line, a.height() - 2 * line),
      QRect(a.left() + a.width() - line, a.top() + line, line, a.height() - 2 * line),
  };
  for (const QRect& band : bands)
    if (band.width() > 0 && band.height() > 0) painter.fillRect(px.ToPainter(band), color);
}

void DrawSkin(QPainter& painter, const QRect& rect, const QImage& skin) {
  if (skin.isNull()) return;
  const DevicePixels px(painter);
  const QRect a = px.Area(rect);
  if (a.width() <= 0 || a.height() <= 0) return;
  // save and restore keep the smoothing hint from leaking into the caller's later drawing.
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(px.ToPainter(a), skin);
  painter.restore();
}

// ---------------------------------------------------------------------------------------------
// FormWindow

FormWindow::FormWindow(Form form, const FormRecord& record)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), form_(form), record_(record) {
  setFixedSize(record.width, record.height);
  // Closing a form then does not count toward Qt quitting when its last window closes. The runtime
  // learns of closes through closeEvent instead.
  setAttribute(Qt::WA_QuitOnClose, false);
  // The window never takes the keyboard from its controls: a click on a control that takes no
  // keyboard leaves it where it was. The keys go to the window itself while no control has it.
  setFocusPolicy(Qt::NoFocus);
  setCaption(record.caption);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ButtonFaceColor());
  setPalette(pal);
  // The palette's button face fills the window whenever no composed background is drawn.
  setAutoFillBackground(true);
}

FormWindow::~FormWindow() {
  // Controls go before the window, children before their parents (the reverse of creation).
  while (!controls_.empty()) controls_.pop_back();
}

void FormWindow::setCaption(const Text& caption) {
  caption_ = caption;
  setWindowTitle(ToQString(caption));
  if (caption_.empty()) ApplyEmptyWindowName(this);
  emit captionChanged();
}

void FormWindow::makeModal() {
  // A dialog-type window without a parent is taken by the window manager as belonging to the whole
  // program (transient for its group); the modality marks it modal there too.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  // setWindowFlags reparents and hides the widget, which is why this must run before the first
  // show.
  setWindowModality(Qt::ApplicationModal);
}

void FormWindow::setFrameBackground(std::function<QImage(QSize deviceSize)> compose) {
  composeBackground_ = std::move(compose);
  // Both cached pictures are dropped, so the next paint composes anew.
  backgrounds_ = {};
  update();
}

void FormWindow::raiseEvent(const std::string& control, int event, const EventArgs& args) {
  DispatchEvent(*this, control, event, args);
}

Control* FormWindow::control(std::string_view name) const {
  // A linear search where the first control with that name wins.
  for (const auto& c : controls_)
    if (c->name() == name) return c.get();
  return nullptr;
}

void FormWindow::addControl(std::unique_ptr<Control> control) { controls_.push_back(std::move(control)); }

void FormWindow::setWindowState18(int value) {
  // Out-of-range values are clamped: 7 becomes 3 (maximized) and -1 becomes 0. The value is kept
  // while hidden but acted on only when visible. States 0 and 1 both show normal.
  windowState18_ = std::clamp(value, 0, 3);
  if (!isVisible()) return;
  switch (windowState18_) {
    case 2: showMinimized(); break;
    case 3: showMaximized(); break;
    default: showNormal(); break;
  }
}

void FormWindow::paintEvent(QPaintEvent*) {
  if (!composeBackground_) return;
  QPainter p(this);
  const DevicePixels px(p);
  const QRect area = px.Area(rect());
  if (area.width() <= 0 || area.height() <= 0) return;
  // Made at the window's size in device pixels, from the picture's own pixels, and drawn pixel
  // for pixel.
  QImage* picture = nullptr;
  // Two slots hold pictures keyed by device size. For example, the screen at ratio 1.5 (a 400x300
  // window gives 600x450) and a snapshot at ratio 1 (400x300) can both stay cached.
  for (QImage& made : backgrounds_)
    if (!made.isNull() && made.size() == area.size()) picture = &made;
  if (!picture) {
    // Slots are reused in turn, replacing the older picture.
    picture = &backgrounds_[nextBackground_];
    nextBackground_ = (nextBackground_ + 1) % backgrounds_.size();
    *picture = composeBackground_(area.size());
    // A picture of the wrong size is discarded, and nothing is drawn, so the palette fill shows.
    if (picture->size() != area.size()) *picture = QImage();
    if (picture->isNull()) return;
    // With the ratio set, the image's own pixels map one to one onto the device area.
    picture->setDevicePixelRatio(px.ratio());
  }
  p.drawImage(px.ToPainter(area), *picture);
}

void FormWindow::keyPressEvent(QKeyEvent* event) {
  // Esc without Ctrl, Shift or Alt closes the window, unless a control took the key first.
  if (event->key() == Qt::Key_Escape &&
      (event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier)) == 0) {
    // close() leads to closeEvent, which tells the runtime the user closed the form.
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void FormWindow::showEvent(QShowEvent* event) {
  // The system window exists now and is not yet mapped: its name is right from the start.
  if (caption_.empty()) ApplyEmptyWindowName(this);
  QWidget::showEvent(event);
}

bool FormWindow::focusNextPrevChild(bool next) {
  // A focused control that is being hidden hands its focus on, as usual; the Tab keys move nothing.
  if (QWidget* focused = focusWidget(); focused && !focused->isVisible()) return QWidget::focusNextPrevChild(next);
  // Returning true reports the key as handled, so Qt moves no focus.
  return true;
}

void FormWindow::closeEvent(QCloseEvent* event) {
  // The close is always accepted; the runtime is told afterwards.
  event->accept();
  NotifyFormClosedByUser(form_);
}

void FormWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // Leaving the minimized or maximized state resets to 0. A stored 1 stays 1 when the window is
    // neither.
    if (isMinimized()) windowState18_ = 2;
    else if (isMaximized()) windowState18_ = 3;
    else if (windowState18_ == 2 || windowState18_ == 3) windowState18_ = 0;
  }
  QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Control

Control::Control(FormWindow& form, const ControlRecord& record)
    : form_(form),
      record_(record),
      left_(record.left),
      top_(record.top),
      width_(record.width),
      height_(record.height),
      visible_(record.visible) {}

// Qt's deletion of child widgets is why FormWindow's destructor removes controls in reverse order.
Control::~Control() { delete widget_; }

void Control::AttachWidget(QWidget* widget) {
  widget_ = widget;
  widget->setObjectName(QString::fromStdString(record_.name));
  widget->setGeometry(record_.left, record_.top, record_.width, record_.height);
  // Strong focus becomes click focus, so the control takes no tab stop but still takes the
  // keyboard on a click.
  widget->setFocusPolicy(widget->focusPolicy() == Qt::StrongFocus ? Qt::ClickFocus : widget->focusPolicy());
  widget->setVisible(record_.visible);
}

Value Control::Get(int index) const {
  if (widget_) {
    const QRect g = widget_->geometry();
    switch (index) {
      case kPropLeft: return Value(g.x());
      case kPropTop: return Value(g.y());
      case kPropWidth: return Value(g.width());
      case kPropHeight: return Value(g.height());
      // isHidden reflects the control's own flag, so a control on a form not yet shown still reads
      // as visible.
      case kPropVisible: return Value(!widget_->isHidden());
      default: return {};
    }
  }
  switch (index) {
    case kPropLeft: return Value(left_);
    case kPropTop: return Value(top_);
    case kPropWidth: return Value(width_);
    case kPropHeight: return Value(height_);
    case kPropVisible: return Value(visible_);
    default: return {};
  }
}

void Control::Set(int index, const Value& value) {
  // Text or bytes read as 0 here, and any nonzero value counts as visible.
  const int v = static_cast<int>(value.AsInt());
  if (widget_) {
    QRect g = widget_->geometry();
    switch (index) {
      case kPropLeft: g.moveLeft(v); break;
      case kPropTop: g.moveTop(v); break;
      // A windowed control clamps a negative size to 0. A control without a window stores it as
      // given.
      case kPropWidth: g.setWidth(std::max(0, v)); break;
      case kPropHeight: g.setHeight(std::max(0, v)); break;
      case kPropVisible: widget_->setVisible(v != 0); return;
      default: return;
    }
    // setGeometry runs only on a real change, so repeated sets send no move or resize events.
    if (g != widget_->geometry()) widget_->setGeometry(g);
    return;
  }
  switch (index) {
    case kPropLeft: left_ = v; break;
    case kPropTop: top_ = v; break;
    case kPropWidth: width_ = v; break;
    case kPropHeight: height_ = v; break;
    case kPropVisible: visible_ = v != 0; break;
    default: break;
  }
}

// The record's name identifies the control to the form's handler dispatch.
void Control::Raise(int event, const EventArgs& args) const { form_.raiseEvent(record_.name, event, args); }

}  // namespace omb
