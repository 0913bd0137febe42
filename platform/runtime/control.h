// Inside the runtime: the form window, the control base and what every control type shares.
// Only platform/ includes this header.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QString>
#include <QTransform>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/text/text.h"

namespace omb {

// Text to and from the screen (GB18030 at the boundary). A byte that is no character shows as
// U+FFFD, the replacement character.
QString ToQString(const Text& text);
Text FromQString(const QString& text);
// A path to and from Qt, which names files by their names read as UTF-8: byte for byte (see
// ToNativePath). Nothing when Qt cannot name the file: the text names nothing, or the name is not
// UTF-8 (Qt would read such bytes as U+FFFD, which names another file).
std::optional<QString> PathToQString(const Text& path);
Text PathFromQString(const QString& path);

// 0x00BBGGRR to a colour; 0xFF000000 is the system's button-face colour.
QColor ColorFromValue(std::uint32_t value);
std::uint32_t ValueFromColor(const QColor& color);
// The button-face colour of this system.
QColor ButtonFaceColor();

// A control as its form description gives it. The description's own keys (caption, skin, ...)
// stay in props for the control type to read.
struct ControlRecord {
  std::string type;
  std::string name;
  std::string parent;  // empty: the form window
  int left = 0, top = 0, width = 0, height = 0;
  bool visible = true;
  QJsonObject props;
  std::map<int, std::string> events;  // event number -> handler name
};

struct FormRecord {
  std::string name;
  int width = 0, height = 0;
  Text caption;
  std::map<int, std::string> events;
  std::vector<ControlRecord> controls;  // stacking order, the first on top
};

// A skin picture from the form's resources (":/forms/..."); a null image when missing.
QImage LoadSkin(const QString& path);

// The window system's pixels under a painter. A painter on a widget maps the form's units to
// device pixels by the device pixel ratio (2, 1.5, ...); a rectangle filled there covers the pixels
// between its edges rounded to the nearest pixel edge, and so does a widget's own area. Drawing
// by these whole pixels keeps thin lines and pictures exact at a fractional ratio too.
class DevicePixels {
 public:
  explicit DevicePixels(const QPainter& painter);
  // Device pixels per unit of the painter (1 when it paints into a plain image).
  qreal ratio() const { return ratio_; }
  // The device pixels that a rectangle in the painter's units covers.
  QRect Area(const QRect& rect) const;
  // The rectangle in the painter's units that covers exactly these device pixels.
  QRectF ToPainter(const QRect& device) const;
  // The width of a line one unit wide: the whole device pixels a unit holds, at least one.
  int LineWidth() const;
  // A length in units as whole device pixels, rounded up.
  int Ceil(int units) const;

 private:
  QTransform toDevice_;
  QTransform fromDevice_;
  qreal ratio_;
};

// Outlines a rectangle just inside its edges, one unit wide in whole device pixels, so that each
// of the four edges shows at any ratio.
void DrawOutline(QPainter& painter, const QRect& rect, const QColor& color);
// Draws a skin picture over a rectangle: its edges on device pixels, the picture sampled smoothly
// from its own pixels, not from a copy at the form's size.
void DrawSkin(QPainter& painter, const QRect& rect, const QImage& skin);

class Control;

// The top-level window of a loaded form.
class FormWindow : public QWidget {
  Q_OBJECT
 public:
  FormWindow(Form form, const FormRecord& record);
  ~FormWindow() override;

  Form form() const { return form_; }
  const FormRecord& record() const { return record_; }
  Text caption() const { return caption_; }
  void setCaption(const Text& caption);

  // The frame's background: compose makes the picture for the window's size in device pixels,
  // which is painted over the whole window. Made again when that size changes.
  void setFrameBackground(std::function<QImage(QSize deviceSize)> compose);

  // Raises an event of one of this form's controls ("" for the form) to its bound handler.
  void raiseEvent(const std::string& control, int event, const EventArgs& args = {});

  Control* control(std::string_view name) const;
  void addControl(std::unique_ptr<Control> control);
  const std::vector<std::unique_ptr<Control>>& controls() const { return controls_; }

  int windowState18() const { return windowState18_; }
  void setWindowState18(int value);

  // Before the window first shows: it becomes modal for the whole program, without a parent; the
  // window manager is told so, and keeps it in front of the program's other windows.
  void makeModal();

 signals:
  void captionChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // No control has a tab stop: Tab and Shift+Tab move the focus nowhere.
  bool focusNextPrevChild(bool next) override;

 private:
  Form form_;
  const FormRecord& record_;
  Text caption_;
  std::function<QImage(QSize)> composeBackground_;
  // The background as made for the last two sizes: on the screen and in a snapshot, at the form's
  // units, when the screen's ratio is not 1.
  std::array<QImage, 2> backgrounds_;
  std::size_t nextBackground_ = 0;
  int windowState18_ = 1;
  std::vector<std::unique_ptr<Control>> controls_;
};

// Gives the window's system window an empty name where the window system would show the
// program's name for an empty title. Nothing for a window without a system window yet, or on a
// platform that names no windows.
void ApplyEmptyWindowName(QWidget* window);

// The base of every control type. Properties 0 to 3 and 5 are handled here; a control type handles
// its own indices from 8 on and passes the rest to the base.
class Control {
 public:
  Control(FormWindow& form, const ControlRecord& record);
  virtual ~Control();

  const std::string& name() const { return record_.name; }
  const std::string& type() const { return record_.type; }
  const ControlRecord& record() const { return record_; }
  FormWindow& form() const { return form_; }

  // The control's window, or nullptr for a control without one (CommonDlg, Timer).
  virtual QWidget* widget() const { return widget_; }
  // The window that the control's child controls live in (its client area).
  virtual QWidget* clientWidget() const { return widget(); }

  virtual Value Get(int index) const;
  virtual void Set(int index, const Value& value);
  // Set, given a value that is not needed afterwards: a control that keeps a large value moves it in.
  virtual void Take(int index, Value&& value) { Set(index, value); }

  // Called while the program waits for the user (the open dialog shows): loads now what the
  // control's first drawing needs (the glyphs of its font, say), so that its first paint need not.
  // Changes nothing that shows.
  virtual void PrepareDrawing() {}

  // Raises one of this control's events to its bound handler.
  void Raise(int event, const EventArgs& args = {}) const;
  bool HasHandler(int event) const { return record_.events.count(event) != 0; }

 protected:
  // Creates no window; a control type with a window calls AttachWidget from its constructor.
  void AttachWidget(QWidget* widget);

 private:
  FormWindow& form_;
  const ControlRecord& record_;
  QWidget* widget_ = nullptr;
  // Design geometry of a control without a window.
  int left_, top_, width_, height_;
  bool visible_;
};

// Creates a control of one of the runtime's own types (window, PicBox, ShapeBox, TransLabel,
// CommonDlg, Timer) or of the skinned kit (see kit.h); nullptr for an unknown type.
// parent: the widget that the control's window lives in.
std::unique_ptr<Control> CreateControl(FormWindow& form, const ControlRecord& record, QWidget* parent);

}  // namespace omb
