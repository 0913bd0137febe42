// The skinned-control kit: WindowEx (the skinned frame with title-bar buttons), ButtonEx, LabelEx,
// EditboxEx, ProgressbarEx and ColorPicker, drawn from skin pictures that the form carries.
#pragma once

#include <memory>

#include "platform/control.h"

namespace omb {

// Creates a kit control; nullptr when the type is not one of the kit's.
std::unique_ptr<Control> CreateKitControl(FormWindow& form, const ControlRecord& record, QWidget* parent);

// The kit's default font for labels, buttons and edit boxes.
QFont KitDefaultFont();

// Height of a frame's title strip, in pixels.
inline constexpr int kTitleStripHeight = 30;

}  // namespace omb
