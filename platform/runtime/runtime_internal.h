// Inside the runtime: what its parts share, and hooks for the tests. Only platform/ and tests
// include this header.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/runtime/control.h"
#include "platform/runtime/runtime.h"

namespace omb {

FormWindow* FormWindowOf(Form form);
Control* FindControl(Form form, std::string_view name);
void DispatchEvent(const FormWindow& window, const std::string& control, int event, const EventArgs& args);
// The user closed the window (Esc, the window manager): it is destroyed now.
void NotifyFormClosedByUser(Form form);
// The global position of the last left press that a control took; move and sizing loops start there.
void RecordPressPosition(QPointF globalPosition);

// The end of RunProgram: the clean-up on the UI thread, then the end of the process.
[[noreturn]] void RunCleanupAndExit(int code);
// From now on SIGTERM and SIGINT have the UI thread run the clean-up and end the process with exit
// code 0, as ExitProgram(0) does. Called on the UI thread once the application exists (RunProgram
// does it before the program entry).
void HandleEndSignals();
// The dialogs and boxes that Qt draws itself (file and colour dialogs, their prompts) speak the
// language of the system's locale, as the system's own dialogs would: Qt's translations for it
// are loaded, where it has them. RunProgram does it once the application exists.
void InstallSystemTranslations();
// From now on, when a window of the program closes while it has the activation, the window that
// opened it gets the activation back, and the keyboard the control that had it there. InitRuntime
// does it once the application exists.
void ReturnKeyboardToOpeners();
// Ends the program for an end request from outside (ProgramEndRequested of thread.h) as
// ExitProgram(0) does, unless the end is under way already.
void EndOnRequest();

// Tests only.
// Replaces a form's description (JSON) until reset with nullopt; the next InitRuntime reads it.
void SetFormDataOverrideForTests(Form form, std::optional<std::string> json);
// Called with the text of the runtime error box in place of showing it.
void SetErrorBoxHookForTests(std::function<void(const std::string&)> hook);
// Destroys every form and forgets the loop, exit routine and clean-up state.
void ResetRuntimeForTests();

}  // namespace omb
