// Inside the runtime: the form window, the control base and what every control type shares.
// Only platform/ includes this header.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QWidget>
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

  // The frame's background picture, painted stretched over the whole window.
  void setFrameBackground(const QImage& picture);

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
  QImage background_;
  QImage backgroundScaled_;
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
