// The skinned-control kit: WindowEx (the skinned frame with title-bar buttons), ButtonEx, LabelEx,
// EditboxEx, ProgressbarEx and ColorPicker, drawn from skin pictures that the form carries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/control.h"

class QWindow;

namespace omb {

// Creates a kit control; nullptr when the type is not one of the kit's.
std::unique_ptr<Control> CreateKitControl(FormWindow& form, const ControlRecord& record, QWidget* parent);

// The kit's default font for labels, buttons and edit boxes.
QFont KitDefaultFont();

// Height of a frame's title strip, in pixels.
inline constexpr int kTitleStripHeight = 30;

// Tests only: when set, a colour picker asks this instead of showing the colour dialog. It gets the
// current colour (0x00BBGGRR) and gives the chosen one, or nullopt for Cancel. An empty function
// restores the dialog.
void SetColorDialogHookForTests(std::function<std::optional<std::uint32_t>(std::uint32_t current)> hook);

// Tests only: when set, a press on a frame's title strip asks this in place of the window system to
// move the window; true stands for a window system that took the move over, false for one that
// refused it, after which the strip moves the window itself. An empty function restores the window
// system.
void SetSystemMoveHookForTests(std::function<bool(QWindow& window)> hook);

}  // namespace omb
