// Inside the runtime: the makers of its own control types (PicBox, ShapeBox, TransLabel,
// CommonDlg, Timer) and what they share. Only platform/runtime/ includes this header.
#pragma once

#include <QMouseEvent>
#include <QWidget>
#include <memory>

#include "platform/runtime/control.h"

namespace omb::controls {

// A press on one of the runtime's windowed controls raises event -1 (left button only). The
// second press of a double click arrives as a double click, which raises nothing.
void RaisePress(const Control& control, QMouseEvent* e);

std::unique_ptr<Control> MakePicBox(FormWindow& form, const ControlRecord& record, QWidget* parent);
std::unique_ptr<Control> MakeShapeBox(FormWindow& form, const ControlRecord& record, QWidget* parent);
std::unique_ptr<Control> MakeTransLabel(FormWindow& form, const ControlRecord& record, QWidget* parent);
std::unique_ptr<Control> MakeCommonDlg(FormWindow& form, const ControlRecord& record, QWidget* parent);
std::unique_ptr<Control> MakeTimer(FormWindow& form, const ControlRecord& record, QWidget* parent);

}  // namespace omb::controls
