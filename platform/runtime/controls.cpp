// The runtime's own control types (PicBox, ShapeBox, TransLabel, CommonDlg, Timer), the move and
// sizing loops, common dialogs and window snapshots.
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <map>

#include "platform/kit/kit.h"
#include "platform/picture/picture.h"
#include "platform/runtime/control.h"
#include "platform/runtime/runtime_internal.h"
#include "platform/system/files.h"

namespace omb {
namespace {

// The global position of the last left-button press, set through RecordPressPosition. TrackingLoop
// takes it as its start point, so a move or size measures pointer travel from the press that began
// it, not from where the pointer is when the loop starts.
QPointF g_lastPress;

// Key state of a press, as the events pass it: MK_LBUTTON 1, MK_RBUTTON 2, MK_SHIFT 4, MK_CONTROL 8.
std::int64_t KeyState(const QMouseEvent* e) {
  // buttons() already includes the button just pressed, so a plain left press gives 1 and a left
  // press with Ctrl held gives 1|8 = 9.
  std::int64_t s = 0;
  if (e->buttons() & Qt::LeftButton) s |= 1;
  if (e->buttons() & Qt::RightButton) s |= 2;
  if (e->modifiers() & Qt::ShiftModifier) s |= 4;
  if (e->modifiers() & Qt::ControlModifier) s |= 8;
  return s;
}

// A press on one of the runtime's windowed controls raises event -1 (left button only). The
// second press of a double click arrives as a double click, which raises nothing.
void RaisePress(const Control& control, QMouseEvent* e) {
  // Other buttons return before the position is recorded, so g_lastPress always holds a left
  // press.
  if (e->button() != Qt::LeftButton) return;
  // The position is recorded before the event is raised, so a TrackingLoop begun while the event
  // is handled starts from this press.
  RecordPressPosition(e->globalPosition());
  // The position is relative to the widget that received the press. For a PicBox, a press on the
  // client area is therefore one pixel off from the same point measured on the bordered box.
  const QPoint p = e->position().toPoint();
  control.Raise(-1, EventArgs{p.x(), p.y(), KeyState(e)});
}

// ---------------------------------------------------------------------------------------------
// PicBox: a thin black border, button-face background and the picture stretched over the client
// area; an animated GIF plays.

// The client area: the picture and the box's child windows (the overlays), clipped to it.
class PicBoxClient : public QWidget {
 public:
  // The opaque attribute holds because paintEvent either fills the event rectangle or draws the
  // stretched frame over the client. The timer is single-shot because each frame schedules its own
  // delay.
  PicBoxClient(const Control& owner, QWidget* parent) : QWidget(parent), owner_(owner) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    frameTimer_.setSingleShot(true);
    QObject::connect(&frameTimer_, &QTimer::timeout, this, [this] { NextFrame(); });
  }

  // A new picture restarts at frame 0, drops the cached stretch and stops any animation. Only a
  // picture with more than one frame is animated; a null picture paints plain button face.
  void SetPicture(std::shared_ptr<const Picture> picture) {
    picture_ = std::move(picture);
    frame_ = 0;
    cache_.Clear();
    frameTimer_.stop();
    if (picture_ && picture_->frames.size() > 1) ScheduleFrame();
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    // An empty or zero-sized client skips the stretch and only fills the face.
    if (picture_ && !picture_->frames.empty() && width() > 0 && height() > 0) {
      const QImage& frame = picture_->frames[frame_];
      // Only a frame with an alpha channel gets the button face painted beneath it. What cache_
      // returns for the client's current size is then drawn at its top-left.
      if (frame.hasAlphaChannel()) p.fillRect(event->rect(), ButtonFaceColor());
      p.drawImage(0, 0, cache_.Get(frame, size()));
    } else {
      p.fillRect(event->rect(), ButtonFaceColor());
    }
  }
  void mousePressEvent(QMouseEvent* e) override { RaisePress(owner_, e); }
  // QWidget's own double-click handler calls mousePressEvent, so this empty override is what keeps
  // the second press from raising -1.
  void mouseDoubleClickEvent(QMouseEvent*) override {}

 private:
  void ScheduleFrame() {
    // The current frame's delay is used, or 100 ms when delaysMs is shorter than frames. It never
    // goes below 10 ms, so a frame with delay 0 waits 10 ms.
    const int delay = frame_ < static_cast<int>(picture_->delaysMs.size()) ? picture_->delaysMs[frame_] : 100;
    frameTimer_.start(std::max(10, delay));
  }
  void NextFrame() {
    // SetPicture stops the timer, but the guard also covers a picture of fewer than two frames.
    if (!picture_ || picture_->frames.size() < 2) return;
    // With 3 frames the index goes 0, 1, 2, 0.
    frame_ = (frame_ + 1) % static_cast<int>(picture_->frames.size());
    update();
    ScheduleFrame();
  }

  const Control& owner_;
  std::shared_ptr<const Picture> picture_;
  int frame_ = 0;
  StretchCache cache_;
  QTimer frameTimer_;
};

// The box's window: a thin black border around the client area.
class PicBoxWidget : public QWidget {
 public:
  // The client is a child of the border widget. It gets its geometry only in resizeEvent, inset by
  // one pixel.
  PicBoxWidget(const Control& owner, QWidget* parent)
      : QWidget(parent), client(new PicBoxClient(owner, this)), owner_(owner) {}
  PicBoxClient* client;

 protected:
  // For example, a 100x50 box puts the client at (1,1) with size 98x48, leaving the one-pixel
  // border line visible.
  void resizeEvent(QResizeEvent*) override { client->setGeometry(rect().adjusted(1, 1, -1, -1)); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(Qt::black);
    // Shrinking by one on the right and bottom keeps the one-pixel outline on the widget's last
    // column and row.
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
  // Child controls go into the client, inside the border, so they are clipped to the client area.
  QWidget* clientWidget() const override { return widget_->client; }
  Value Get(int index) const override {
    // Get returns the bytes exactly as last set, not the decoded picture.
    if (index == kPropPicture) return Value(bytes_);
    return Control::Get(index);
  }
  void Set(int index, const Value& value) override {
    if (index != kPropPicture) return Control::Set(index, value);
    // The raw bytes are kept so Get can return them.
    bytes_ = value.AsBytes();
    QSize useful;
    // With no primary screen, the size passed to DecodePicture stays an invalid QSize.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) useful = screen->size();
    widget_->client->SetPicture(DecodePicture(bytes_, useful));
  }

 private:
  PicBoxWidget* widget_;
  Bytes bytes_;
};

// ---------------------------------------------------------------------------------------------
// ShapeBox: a rectangle with a one-pixel outline over its background colour, the pointer of its
// design.

class ShapeBoxWidget : public QWidget {
 public:
  // When hasFill is false, only the button face shows inside the outline.
  ShapeBoxWidget(const Control& owner, QWidget* parent, QColor fill, bool hasFill)
      : QWidget(parent), owner_(owner), fill_(fill), hasFill_(hasFill) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The paint order is: face over the whole widget, then the fill inset by one pixel, then the
    // black outline on the outermost pixels.
    p.fillRect(rect(), ButtonFaceColor());
    if (hasFill_) p.fillRect(rect().adjusted(1, 1, -1, -1), fill_);
    p.setPen(Qt::black);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
  void mousePressEvent(QMouseEvent* e) override { RaisePress(owner_, e); }
  void mouseDoubleClickEvent(QMouseEvent*) override {}

 private:
  const Control& owner_;
  QColor fill_;
  bool hasFill_;
};

// Any other name, empty included, gives the arrow.
Qt::CursorShape CursorByName(const QString& name) {
  if (name == "SIZENWSE") return Qt::SizeFDiagCursor;
  if (name == "SIZENESW") return Qt::SizeBDiagCursor;
  if (name == "SIZEWE") return Qt::SizeHorCursor;
  if (name == "SIZENS") return Qt::SizeVerCursor;
  return Qt::ArrowCursor;
}

class ShapeBox : public Control {
 public:
  ShapeBox(FormWindow& form, const ControlRecord& record, QWidget* parent) : Control(form, record) {
    // JSON numbers arrive as doubles. A missing fill and a fill equal to 0xFF000000 both mean no
    // fill.
    const auto fill = static_cast<std::uint32_t>(record.props.value("fill").toDouble(double(0xFF000000u)));
    auto* w = new ShapeBoxWidget(*this, parent, ColorFromValue(fill), fill != 0xFF000000u);
    // The cursor is set only at creation; no property changes it later.
    w->setCursor(CursorByName(record.props.value("cursor").toString()));
    widget_ = w;
    AttachWidget(w);
  }
 private:
  QWidget* widget_;
};

// ---------------------------------------------------------------------------------------------
// TransLabel: no background of its own; one line of text in its font and colour, centred both
// ways and clipped at its edges; "&" underlines the next character and "&&" draws one "&".

class TransLabelWidget : public QWidget {
 public:
  TransLabelWidget(const Control& owner, QWidget* parent) : QWidget(parent), owner_(owner) {}
  // TransLabel writes caption and color directly; the widget only draws them.
  Text caption;
  QColor color = Qt::black;

 protected:
  void paintEvent(QPaintEvent*) override {
    // An empty caption paints nothing at all, so whatever lies beneath shows through.
    if (caption.empty()) return;
    QPainter p(this);
    p.setFont(font());
    p.setPen(color);
    p.setClipRect(rect());
    // A wide bounding box keeps the line whole and centred; the clip cuts both ends.
    const int extra = 100000;
    p.drawText(rect().adjusted(-extra, 0, extra, 0), Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
               ToQString(caption));
  }
  void mousePressEvent(QMouseEvent* e) override { RaisePress(owner_, e); }
  void mouseDoubleClickEvent(QMouseEvent*) override {}

 private:
  const Control& owner_;
};

class TransLabel : public Control {
 public:
  TransLabel(FormWindow& form, const ControlRecord& record, QWidget* parent) : Control(form, record) {
    widget_ = new TransLabelWidget(*this, parent);
    widget_->caption = FromQString(record.props.value("caption").toString());
    widget_->color = ColorFromValue(static_cast<std::uint32_t>(record.props.value("textColor").toDouble(0)));
    // The number is also kept as given, so Get returns it without a round trip through QColor.
    textColor_ = static_cast<std::uint32_t>(record.props.value("textColor").toDouble(0));
    QFont font = KitDefaultFont();
    // The default of -12 gives 12 pixels. A positive 15 gives 15*4/5 = 12 pixels, and a positive 1
    // gives max(1, 0) = 1.
    const int height = record.props.value("fontHeight").toInt(-12);
    // A negative height is the character height in pixels; a positive one the cell height.
    font.setPixelSize(height < 0 ? -height : std::max(1, height * 4 / 5));
    widget_->setFont(font);
    AttachWidget(widget_);
  }
  Value Get(int index) const override {
    if (index == kPropCaption) return Value(widget_->caption);
    if (index == kPropTextColor) return Value(textColor_);
    return Control::Get(index);
  }
  void Set(int index, const Value& value) override {
    // Caption and text colour are stored and then repainted. Every other index goes to
    // Control::Set and returns before any repaint.
    if (index == kPropCaption) {
      widget_->caption = value.AsText();
    } else if (index == kPropTextColor) {
      textColor_ = static_cast<std::uint32_t>(value.AsInt());
      widget_->color = ColorFromValue(textColor_);
    } else {
      return Control::Set(index, value);
    }
    // Drawn again at once: the box beneath first, then the overlays over it.
    widget_->repaint();
  }

 private:
  TransLabelWidget* widget_;
  std::uint32_t textColor_ = 0;
};

// ---------------------------------------------------------------------------------------------
// CommonDlg: an open or save dialog, shown by OpenCommonDialog.

// The file dialog itself. A save dialog takes a name only in a folder that exists: for any other
// the user is told that the folder is not there and stays in the dialog. (Qt's own checks follow:
// the prompt before an existing file is replaced.)
class FileDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;

  // Only a save dialog is checked; an open dialog goes straight to QFileDialog::accept.
  void accept() override {
    if (acceptMode() == AcceptSave) {
      const QStringList files = selectedFiles();
      if (!files.isEmpty()) {
        const QFileInfo chosen(files.first());
        const QString folder = chosen.absolutePath();
        // A selected directory skips the check and is left to QFileDialog::accept. For example,
        // "/no/such/a.txt" with no "/no/such" shows the warning and keeps the dialog open.
        if (!chosen.isDir() && !QFileInfo(folder).isDir()) {
          QMessageBox::warning(
              this, windowTitle(),
              tr("%1\nDirectory not found.\nPlease verify the correct directory name was given.").arg(folder));
          return;
        }
      }
    }
    QFileDialog::accept();
  }
};

class CommonDlg : public Control {
 public:
  // The properties are read once. A missing key gives 0 or empty text.
  CommonDlg(FormWindow& form, const ControlRecord& record, QWidget*) : Control(form, record) {
    const QJsonObject& p = record.props;
    kind_ = p.value("kind").toInt(0);
    title_ = FromQString(p.value("title").toString());
    fileName_ = FromQString(p.value("fileName").toString());
    filter_ = FromQString(p.value("filter").toString());
    filterIndex_ = p.value("filterIndex").toInt(0);
    initialDir_ = FromQString(p.value("initialDir").toString());
    defaultExt_ = FromQString(p.value("defaultExt").toString());
  }
  Value Get(int index) const override {
    switch (index) {
      // Indices 8 to 14 are this control's own fields; every other index goes to Control.
      case 8: return Value(kind_);
      case 9: return Value(title_);
      case 10: return Value(fileName_);
      case 11: return Value(filter_);
      case 12: return Value(filterIndex_);
      case 13: return Value(initialDir_);
      case 14: return Value(defaultExt_);
      default: return Control::Get(index);
    }
  }
  void Set(int index, const Value& value) override {
    switch (index) {
      case 8: kind_ = static_cast<int>(value.AsInt()); break;
      case 9: title_ = value.AsText(); break;
      case 10: fileName_ = value.AsText(); break;
      case 11: filter_ = value.AsText(); break;
      case 12: filterIndex_ = static_cast<int>(value.AsInt()); break;
      case 13: initialDir_ = value.AsText(); break;
      case 14: defaultExt_ = value.AsText(); break;
      default: Control::Set(index, value);
    }
  }

  // On cancel or an empty choice, fileName_ keeps its earlier value and false is returned.
  bool Open() {
    const std::optional<Text> chosen = ShowDialog();
    if (!chosen || chosen->empty()) return false;
    fileName_ = *chosen;
    // The dialog does not keep the current directory: the chosen file's folder becomes it.
    const std::string native = ToNativePath(fileName_);
    // For example, "/home/u/a.txt" gives "/home/u", and "/a.txt" gives "/". A path with no slash
    // leaves the current directory as it is.
    const auto slash = native.rfind('/');
    if (slash != std::string::npos) {
      const std::string dir = slash == 0 ? "/" : native.substr(0, slash);
      if (chdir(dir.c_str()) != 0) {
        // The folder vanished after the confirmation; the current directory stays.
      }
    }
    return true;
  }

 private:
  std::optional<Text> ShowDialog() {
    // The dialog is parented to the form only while the form is visible; otherwise it has no
    // parent.
    FileDialog dialog(form().isVisible() ? &form() : nullptr);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::ReadOnly, false);
    // A file type shows its description alone, as the filter text gives it; its pattern is not added.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    if (!title_.empty()) dialog.setWindowTitle(ToQString(title_));
    // Kind 1 is a save dialog, which accepts a name that does not exist yet. Any other kind opens
    // an existing file.
    if (kind_ == 1) {
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setFileMode(QFileDialog::AnyFile);
      if (!defaultExt_.empty()) dialog.setDefaultSuffix(ToQString(defaultExt_));
    } else {
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
      dialog.setFileMode(QFileDialog::ExistingFile);
    }
    const QStringList filters = NameFilters(filter_);
    if (!filters.isEmpty()) {
      dialog.setNameFilters(filters);
      // filterIndex counts from 1 and is clamped into range. With 3 filters, an index of 0 selects
      // the first and an index of 5 selects the third.
      dialog.selectNameFilter(filters.value(std::clamp(filterIndex_ - 1, 0, int(filters.size()) - 1)));
    }
    if (!initialDir_.empty()) dialog.setDirectory(ToQString(initialDir_));
    // After a successful Open, fileName_ is the chosen path, so the next dialog starts with it
    // selected.
    if (!fileName_.empty()) dialog.selectFile(ToQString(fileName_));
    // A cancel, or an accept with nothing selected, gives nullopt.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return FromQString(dialog.selectedFiles().first());
  }

  // "desc|pattern|desc|pattern": one name filter "desc (patterns)" per pair, of which the dialog
  // shows only the description. An empty pattern lists every file.
  static QStringList NameFilters(const Text& filter) {
    // The text is trimmed first, so a filter of only spaces gives no name filters and the dialog
    // lists everything.
    QString f = ToQString(filter).trimmed();
    if (f.isEmpty()) return {};
    // The appended "||" lets a trailing description without a pattern count as a pair. For
    // example, "Text|*.txt;*.log|All|" becomes "Text|*.txt;*.log|All|||" and gives "Text (*.txt
    // *.log)" and "All (*)".
    if (!f.endsWith("||")) f += "||";
    const QStringList parts = f.split('|');
    QStringList out;
    // i + 1 < size stops before an unpaired last part. The first pair with both parts empty ends
    // the list.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
      if (parts[i].isEmpty() && parts[i + 1].isEmpty()) break;
      // Semicolons between patterns become spaces, the separator QFileDialog expects inside the
      // parentheses.
      const QString pattern = parts[i + 1].trimmed().isEmpty() ? QStringLiteral("*") : parts[i + 1];
      out << QStringLiteral("%1 (%2)").arg(parts[i], QString(pattern).replace(';', ' '));
    }
    return out;
  }

  int kind_ = 0;
  Text title_, fileName_, filter_, initialDir_, defaultExt_;
  int filterIndex_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Timer: property 8 is the period in milliseconds (0 stops it); event 0 each period.

class TimerControl : public Control {
 public:
  // timer_ is a member, so its connection ends when the control is destroyed.
  TimerControl(FormWindow& form, const ControlRecord& record, QWidget*) : Control(form, record) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Raise(0); });
    SetPeriod(record.props.value("interval").toInt(0));
  }
  // Get returns the period after clamping, so a negative value set earlier reads back as 0.
  Value Get(int index) const override { return index == 8 ? Value(period_) : Control::Get(index); }
  void Set(int index, const Value& value) override {
    if (index == 8) SetPeriod(static_cast<int>(value.AsInt()));
    else Control::Set(index, value);
  }

 private:
  void SetPeriod(int period) {
    // A negative period stops the timer like 0. start() restarts the countdown even when the
    // period is unchanged.
    period_ = std::max(0, period);
    if (period_ > 0) timer_.start(period_);
    else timer_.stop();
  }
  QTimer timer_;
  int period_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Move and sizing loops

constexpr int kMinTrackSize = 2;  // a box is never smaller than its border

class TrackingLoop : public QObject {
 public:
  // The start rectangle and press point are taken now. g_lastPress must already hold the press
  // that began the drag.
  TrackingLoop(QWidget* target, int edge) : target_(target), edge_(edge) {
    startRect_ = target->geometry();
    startGlobal_ = g_lastPress;
  }

  // The application-wide filter and the mouse grab route every mouse and key event through
  // eventFilter. exec() blocks the caller until Finish.
  void Run() {
    qApp->installEventFilter(this);
    target_->grabMouse();
    loop_.exec();
    if (target_) target_->releaseMouse();
    qApp->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    // If the target is destroyed during the loop, the loop ends and the event passes on.
    if (!target_) {
      Finish();
      return false;
    }
    // After Finish, events pass normally while the nested loop unwinds.
    if (done_) return false;
    switch (event->type()) {
      case QEvent::MouseMove:
        // Moves reaching non-widget objects, such as the QWindow, pass through; widget moves are
        // swallowed once applied.
        if (!object->isWidgetType()) return false;
        Follow(static_cast<QMouseEvent*>(event)->globalPosition());
        return true;
      case QEvent::MouseButtonRelease:
        if (!object->isWidgetType()) return false;
        // Only the left release ends the loop, after one last Follow. Other releases are
        // swallowed.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
          Follow(static_cast<QMouseEvent*>(event)->globalPosition());
          Finish();
        }
        return true;
      case QEvent::MouseButtonPress:
      // Presses and double clicks on widgets are swallowed, so nothing under the pointer reacts
      // during the loop.
      case QEvent::MouseButtonDblClick:
        return object->isWidgetType();
      case QEvent::KeyPress:
        // Escape puts the start rectangle back. Every key press is swallowed while the loop runs.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
          target_->setGeometry(startRect_);
          Finish();
        }
        return true;
      // When the application loses activation, the loop ends and keeps the current geometry.
      case QEvent::ApplicationDeactivate:
        Finish();
        return false;
      default:
        return false;
    }
  }

 private:
  void Finish() {
    done_ = true;
    loop_.quit();
  }
  void Follow(QPointF global) {
    // A move example: start rectangle at (10,10), press at (100,100), pointer at (130,95). Then d
    // is (30,-5) and the new top-left is (40,5).
    const QPoint d = (global - startGlobal_).toPoint();
    QRect r = startRect_;
    if (edge_ == 0) {
      r.moveTopLeft(startRect_.topLeft() + d);
    } else {
      const bool left = edge_ == WMSZ_LEFT || edge_ == WMSZ_TOPLEFT || edge_ == WMSZ_BOTTOMLEFT;
      const bool right = edge_ == WMSZ_RIGHT || edge_ == WMSZ_TOPRIGHT || edge_ == WMSZ_BOTTOMRIGHT;
      const bool top = edge_ == WMSZ_TOP || edge_ == WMSZ_TOPLEFT || edge_ == WMSZ_TOPRIGHT;
      const bool bottom = edge_ == WMSZ_BOTTOM || edge_ == WMSZ_BOTTOMLEFT || edge_ == WMSZ_BOTTOMRIGHT;
      // The opposite edges stay put; the size never goes below the minimum.
      if (left) r.setLeft(std::min(startRect_.left() + d.x(), startRect_.right() + 1 - kMinTrackSize));
      if (right) r.setRight(std::max(startRect_.right() + d.x(), startRect_.left() + kMinTrackSize - 1));
      if (top) r.setTop(std::min(startRect_.top() + d.y(), startRect_.bottom() + 1 - kMinTrackSize));
      if (bottom) r.setBottom(std::max(startRect_.bottom() + d.y(), startRect_.top() + kMinTrackSize - 1));
    }
    // setGeometry is called only on a real change, so unchanged moves send no move or resize
    // events.
    if (r != target_->geometry()) target_->setGeometry(r);
  }

  QPointer<QWidget> target_;
  int edge_;
  QRect startRect_;
  QPointF startGlobal_;
  QEventLoop loop_;
  bool done_ = false;
};

// Maps the numbers handed out by GetWindowHandle to widgets. An entry stays after its widget dies,
// with its QPointer turned null.
std::map<std::uintptr_t, QPointer<QWidget>>& Handles() {
  static std::map<std::uintptr_t, QPointer<QWidget>> handles;
  return handles;
}

// Writes the n low bytes of v least significant first; v = 54 with n = 4 gives 36 00 00 00 in hex.
void PutLE(Bytes& b, size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void RecordPressPosition(QPointF globalPosition) { g_lastPress = globalPosition; }

// Types are matched by exact name; anything else goes to CreateKitControl.
std::unique_ptr<Control> CreateControl(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  const std::string& t = record.type;
  if (t == "PicBox") return std::make_unique<PicBox>(form, record, parent);
  if (t == "ShapeBox") return std::make_unique<ShapeBox>(form, record, parent);
  if (t == "TransLabel") return std::make_unique<TransLabel>(form, record, parent);
  if (t == "CommonDlg") return std::make_unique<CommonDlg>(form, record, parent);
  if (t == "Timer") return std::make_unique<TimerControl>(form, record, parent);
  return CreateKitControl(form, record, parent);
}

// A windowed control is moved directly, and only when its position differs. One without a widget
// gets left and top through Set.
void MoveControl(Form form, std::string_view control, int left, int top) {
  Control* c = FindControl(form, control);
  if (!c) return;
  if (QWidget* w = c->widget()) {
    if (w->pos() != QPoint(left, top)) w->move(left, top);
    return;
  }
  c->Set(kPropLeft, Value(left));
  c->Set(kPropTop, Value(top));
}

// Only these two message forms start a loop, and the call returns after the loop ends. The last
// parameter is ignored, and the result is always 0.
std::intptr_t SendControlMessage(Form form, std::string_view control, std::uint32_t message, std::intptr_t wParam,
                                 std::intptr_t) {
  Control* c = FindControl(form, control);
  QWidget* w = c ? c->widget() : nullptr;
  if (!w) return 0;
  if (message == WM_NCLBUTTONDOWN && wParam == HTCAPTION) {
    TrackingLoop(w, 0).Run();
  } else if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_SIZE) {
    // The low four bits carry the edge. An edge outside WMSZ_LEFT to WMSZ_BOTTOMRIGHT starts
    // nothing.
    const int edge = static_cast<int>(wParam & 0xF);
    if (edge >= WMSZ_LEFT && edge <= WMSZ_BOTTOMRIGHT) TrackingLoop(w, edge).Run();
  }
  return 0;
}

bool OpenCommonDialog(Form form, std::string_view control) {
  // A missing control, or one that is not a CommonDlg, gives false without a dialog.
  auto* dialog = dynamic_cast<CommonDlg*>(FindControl(form, control));
  return dialog && dialog->Open();
}

std::uintptr_t GetWindowHandle(Form form, std::string_view control) {
  Control* c = FindControl(form, control);
  // An empty name means the form's own window. A named control without a widget, or a name not
  // found, gives 0.
  QWidget* w = c ? c->widget() : (control.empty() ? FormWindowOf(form) : nullptr);
  if (!w) return 0;
  auto& handles = Handles();
  // The search returns the same number each time for a given widget. A dead entry is null and
  // never matches.
  for (auto& [handle, widget] : handles)
    if (widget == w) return handle;
  // Numbers start at 0x104 and step by 4. They are never reused, even after a widget dies.
  static std::uintptr_t next = 0x100;
  next += 4;
  handles[next] = w;
  return next;
}

Bytes SnapshotWindow(std::uintptr_t handle) {
  auto it = Handles().find(handle);
  // An unknown handle or a destroyed widget gives empty bytes.
  if (it == Handles().end() || !it->second) return {};
  QWidget* w = it->second;
  QWidget* top = w->window();
  const int width = w->width(), height = w->height();
  if (width <= 0 || height <= 0) return {};
  // What the window shows in the control's rectangle: the window's background, the control, its
  // children and whatever sibling lies over it. Rendering is not cut at the window's edges, so a
  // part of the control outside the window shows the control's own content there.
  QImage image(width, height, QImage::Format_RGB32);
  // Black remains wherever render draws nothing.
  image.fill(Qt::black);
  // The control's rectangle in the top-level window's coordinates is rendered to the image's
  // origin.
  const QPoint origin = w->mapTo(top, QPoint(0, 0));
  top->render(&image, QPoint(), QRegion(QRect(origin, w->size())),
              QWidget::DrawWindowBackground | QWidget::DrawChildren);

  // BMP rows are padded to a multiple of 4 bytes. A width of 5 gives (120+31)/32*4 = 16 bytes, 15
  // of them pixels.
  const std::uint32_t row = static_cast<std::uint32_t>(((24u * width + 31u) / 32u) * 4u);
  const std::uint32_t imageSize = row * static_cast<std::uint32_t>(height);
  // 54 bytes hold the 14-byte file header and the 40-byte info header. The zero fill leaves
  // compression, resolution, palette fields and row padding at 0.
  Bytes bmp(54 + static_cast<size_t>(imageSize), 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  // File size, pixel offset, info header size, width, a positive height (rows bottom-up), 1 plane,
  // 24 bits per pixel and image size.
  PutLE(bmp, 2, 54 + imageSize, 4);
  PutLE(bmp, 10, 54, 4);
  PutLE(bmp, 14, 40, 4);
  PutLE(bmp, 18, static_cast<std::uint32_t>(width), 4);
  PutLE(bmp, 22, static_cast<std::uint32_t>(height), 4);
  PutLE(bmp, 26, 1, 2);
  PutLE(bmp, 28, 24, 2);
  PutLE(bmp, 34, imageSize, 4);
  for (int y = 0; y < height; ++y) {
    // The first row stored is the image's bottom row, because the positive height means bottom-up
    // order.
    const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(height - 1 - y));
    std::uint8_t* dst = bmp.data() + 54 + static_cast<size_t>(y) * row;
    for (int x = 0; x < width; ++x) {
      // Each pixel is stored as blue, green, red, without alpha.
      dst[3 * x] = static_cast<std::uint8_t>(qBlue(src[x]));
      dst[3 * x + 1] = static_cast<std::uint8_t>(qGreen(src[x]));
      dst[3 * x + 2] = static_cast<std::uint8_t>(qRed(src[x]));
    }
  }
  return bmp;
}

}  // namespace omb
