// The editor's handlers: the main window's start-up, the text overlays, saving, the resize handles
// and the frame buttons with the second window.
#pragma once

#include <span>

#include "platform/runtime/runtime.h"

namespace omb {

// The editor's handlers, by the names that the form descriptions bind.
std::span<const HandlerBinding> EditorHandlers();

void OnMainWindowCreated();
void LayoutHandles();
void OnSavePicture();
void OnFrameEvent0(std::int32_t button);
void OnSecondWindowButtonClicked();
void OnSecondWindowCreated();
void OnSecondFrameEvent0(std::int32_t button);

// One row of the overlay families (1 to 6).
void OnOverlayTextChanged(int row);
void OnOverlayColorPicked(int row);
void OnOverlayPressed(int row);

// One handle of the handle family (edge number of the sizing loop); 0 is the picture box itself.
void OnBoxOrHandlePressed(int edge);

}  // namespace omb
