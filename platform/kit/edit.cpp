// EditboxEx: a single-line edit with a plain white field. Event 0 follows every change that the
// user makes to the content (typing, input-method text, deleting, cut, paste, undo, redo); a
// program write raises nothing.
#include <QLineEdit>
#include <QPointer>
#include <functional>

#include "platform/kit/kit_parts.h"

namespace omb::kit {
namespace {

class EditWidget : public QLineEdit {
 public:
  explicit EditWidget(QWidget* parent) : QLineEdit(parent) {
    setFocusPolicy(Qt::ClickFocus);
    setFont(KitDefaultFont());
    setFrame(false);
    // QLineEdit tells every user edit through textEdited (and never a setText); the content is
    // compared so that an edit that leaves it as it was raises nothing.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
      if (text == last_) return;
      last_ = text;
      if (changed) changed();
    });
  }

  void SetTextColor(const QColor& color) {
    setStyleSheet(QStringLiteral("QLineEdit { background: white; color: %1;"
                                 " border: 1px solid rgb(166, 166, 166); padding: 0px 2px; }")
                      .arg(color.name()));
  }

  // A write by the program: no event.
  void SetContent(const QString& text) {
    last_ = text;
    setText(text);
  }

  std::function<void()> changed;

 private:
  QString last_;
};

class EditboxEx : public Control {
 public:
  EditboxEx(FormWindow& form, const ControlRecord& record, QWidget* parent) : Control(form, record) {
    auto* w = new EditWidget(parent);
    w->SetTextColor(ColorFromValue(PropColor(record.props, "textColor", 0)));
    w->SetContent(PropString(record.props, "text"));
    w->changed = [this] { Raise(0); };
    widget_ = w;
    AttachWidget(w);
  }
  ~EditboxEx() override {
    if (widget_) widget_->changed = nullptr;
  }

  Value Get(int index) const override {
    if (index == kPropCaption) return widget_ ? Value(FromQString(widget_->text())) : Value(Text());
    return Control::Get(index);
  }
  void Set(int index, const Value& value) override {
    if (index == kPropCaption) {
      if (widget_) widget_->SetContent(ToQString(value.AsText()));
      return;
    }
    Control::Set(index, value);
  }

 private:
  QPointer<EditWidget> widget_;
};

}  // namespace

std::unique_ptr<Control> MakeEditbox(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<EditboxEx>(form, record, parent);
}

}  // namespace omb::kit
