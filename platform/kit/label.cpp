// LabelEx: text on a transparent ground, in the kit's font, wrapped inside the label.
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QWidget>

#include "platform/kit/kit_parts.h"

namespace omb::kit {
namespace {

// Paints its caption straight onto the parent with no background of its own, so whatever lies
// under the label shows through; LabelEx fills the public fields below and repaints it.
class LabelWidget : public QWidget {
 public:
  explicit LabelWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
    setFont(KitDefaultFont());
  }

  QString caption;
  // Cell of a 3×3 grid from 0 to 8: the index divided by 3 picks the horizontal placement and the
  // remainder picks the vertical one, so the default 4 centres the text both ways.
  int align = 4;
  bool wrap = true;
  QColor color = Qt::black;

 protected:
  void paintEvent(QPaintEvent*) override {
    // An empty caption draws nothing, so no painter is opened.
    if (caption.isEmpty()) return;
    QPainter p(this);
    p.setFont(font());
    p.setPen(color);
    p.drawText(rect(), Flags(), caption);
  }

 private:
  int Flags() const {
    // Any value outside 0..8 falls back to 4, so the table lookups below never leave their three
    // entries.
    const int a = align < 0 || align > 8 ? 4 : align;
    static const Qt::Alignment horizontal[3] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight};
    static const Qt::Alignment vertical[3] = {Qt::AlignTop, Qt::AlignVCenter, Qt::AlignBottom};
    // Example: align 7 gives horizontal[7 / 3 = 2], which is AlignRight, and vertical[7 % 3 = 1],
    // which is AlignVCenter.
    int flags = int(horizontal[a / 3] | vertical[a % 3]);
    if (wrap) flags |= Qt::TextWordWrap;
    return flags;
  }
};

class LabelEx : public Control {
 public:
  LabelEx(FormWindow& form, const ControlRecord& record, QWidget* parent) : Control(form, record) {
    auto* w = new LabelWidget(parent);
    w->caption = PropString(record.props, "caption");
    w->align = int(PropInt(record.props, "align", 4));
    w->wrap = PropBool(record.props, "wrap", true);
    w->color = ColorFromValue(PropColor(record.props, "textColor", 0));
    widget_ = w;
    AttachWidget(w);
  }

  Value Get(int index) const override {
    // The caption is read back from the widget itself; once the widget is gone, an empty text is
    // returned.
    if (index == kPropCaption) return widget_ ? Value(FromQString(widget_->caption)) : Value(Text());
    return Control::Get(index);
  }
  void Set(int index, const Value& value) override {
    if (index == kPropCaption) {
      if (!widget_) return;
      widget_->caption = ToQString(value.AsText());
      // The new text shows at once, even when the handler that wrote it runs on for a while.
      if (widget_->isVisible()) widget_->repaint();
      return;
    }
    Control::Set(index, value);
  }

 private:
  // Becomes null when the parent deletes the widget, which is why Get and Set test it before each
  // use.
  QPointer<LabelWidget> widget_;
};

}  // namespace

std::unique_ptr<Control> MakeLabel(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<LabelEx>(form, record, parent);
}

}  // namespace omb::kit
