// The runtime's own control types by name (the kit's after them), and the press that its windowed
// controls share.
#include "platform/runtime/control_types.h"

#include "platform/kit/kit.h"
#include "platform/runtime/runtime_internal.h"

namespace omb {
namespace controls {
namespace {

// Key state of a press, as the events pass it: MK_LBUTTON 1, MK_RBUTTON 2, MK_SHIFT 4, MK_CONTROL 8.
std::int64_t KeyState(const QMouseEvent* e) {
  std::int64_t s = 0;
  if (e->buttons() & Qt::LeftButton) s |= 1;
  if (e->buttons() & Qt::RightButton) s |= 2;
  if (e->modifiers() & Qt::ShiftModifier) s |= 4;
  if (e->modifiers() & Qt::ControlModifier) s |= 8;
  return s;
}

}  // namespace

void RaisePress(const Control& control, QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  RecordPressPosition(e->globalPosition());
  const QPoint p = e->position().toPoint();
  control.Raise(-1, EventArgs{p.x(), p.y(), KeyState(e)});
}

}  // namespace controls

std::unique_ptr<Control> CreateControl(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  const std::string& t = record.type;
  if (t == "PicBox") return controls::MakePicBox(form, record, parent);
  if (t == "ShapeBox") return controls::MakeShapeBox(form, record, parent);
  if (t == "TransLabel") return controls::MakeTransLabel(form, record, parent);
  if (t == "CommonDlg") return controls::MakeCommonDlg(form, record, parent);
  if (t == "Timer") return controls::MakeTimer(form, record, parent);
  return CreateKitControl(form, record, parent);
}

}  // namespace omb
