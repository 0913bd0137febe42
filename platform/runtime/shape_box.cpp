// ShapeBox: a rectangle with a one-pixel outline over its background colour, the pointer of its
// design.
#include <QPainter>

#include "platform/runtime/control_types.h"

namespace omb::controls {
namespace {

// Builds a ShapeBox control from its design record. The "fill" property sets the background colour
// and the "cursor" property sets the pointer. The widget paints the fill, or the button-face
// colour, with a black outline. A press is passed back to the owning control, which raises it as
// its event.
class ShapeBoxWidget : public QWidget {
 public:
  ShapeBoxWidget(const Control& owner, QWidget* parent, QColor fill, bool hasFill)
      : QWidget(parent), owner_(owner), fill_(fill), hasFill_(hasFill) {
    // Each paint fills the whole rectangle, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), hasFill_ ? fill_ : ButtonFaceColor());
    DrawOutline(p, rect(), Qt::black);
  }
  void mousePressEvent(QMouseEvent* e) override { RaisePress(owner_, e); }
  // The empty override keeps a double click from reaching mousePressEvent, so it raises no second
  // press.
  void mouseDoubleClickEvent(QMouseEvent*) override {}

 private:
  const Control& owner_;
  QColor fill_;
  bool hasFill_;
};

// Any other name, the empty one included, gives the arrow.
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
    // A missing "fill" reads as 0xFF000000. The next line takes that value as no fill of its own,
    // so the box paints the button-face colour.
    const auto fill = static_cast<std::uint32_t>(record.props.value("fill").toDouble(double(0xFF000000u)));
    auto* w = new ShapeBoxWidget(*this, parent, ColorFromValue(fill), fill != 0xFF000000u);
    w->setCursor(CursorByName(record.props.value("cursor").toString()));
    widget_ = w;
    AttachWidget(w);
  }
 private:
  QWidget* widget_;
};

}  // namespace

std::unique_ptr<Control> MakeShapeBox(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<ShapeBox>(form, record, parent);
}

}  // namespace omb::controls
