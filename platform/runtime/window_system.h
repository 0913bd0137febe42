// Inside the runtime: what differs between the window systems the forms meet (X11, Wayland).
// Only platform/ includes this header.
#pragma once

class QWidget;

namespace omb {

// True on Wayland, where the compositor, not the program, places and stacks the windows, and
// where global positions are never known to the program.
bool IsWaylandPlatform();

// Before the window first shows: the window system is told that the window belongs to the
// opener's window (its transient parent), so that it is kept in front of it and placed beside it.
// The opener is no parent: the window lives on when the opener closes.
void SetOpener(QWidget* window, QWidget* opener);

// The window stops being the opener of the others: they stay when it closes. (Qt closes a
// window's transient children with it on Wayland.)
void LeaveOpened(QWidget* closing, QWidget* opened);

// On Wayland, where the title itself goes to the compositor: the application's name, which Qt
// gives a window whose title is empty, is made empty. argv: the array the application was made
// with. Nothing on other platforms.
void UseEmptyApplicationNameOnWayland(char** argv);

}  // namespace omb
