// The window system's part: the empty window name, transient parents, which platform it is.
//
// The empty window name. Qt names a window whose title is empty after the program (on X11 in
// _NET_WM_NAME, which task bars show; on Wayland in the title the compositor gets), so a form with
// an empty caption would show "ombrisk" there. On X11 both name properties are set to the empty
// text here; on Wayland the program's name that Qt falls back to is made empty.
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/runtime/control.h"
#include "platform/runtime/window_system.h"

namespace omb {
namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  const auto length = static_cast<std::uint16_t>(std::strlen(name));
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, length, name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

void ApplyEmptyWindowName(QWidget* window) {
  if (!window || !window->isWindow() || !window->testAttribute(Qt::WA_WState_Created)) return;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window->winId());
  const xcb_atom_t netName = Atom(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8 = Atom(connection, "UTF8_STRING");
  if (netName != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, netName, utf8, 8, 0, nullptr);
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(connection);
}

bool IsWaylandPlatform() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

void SetOpener(QWidget* window, QWidget* opener) {
  if (!window || !opener || !opener->window()->windowHandle()) return;
  window->winId();  // the system window, which the transient parent goes with when it first shows
  if (QWindow* handle = window->windowHandle()) handle->setTransientParent(opener->window()->windowHandle());
}

void LeaveOpened(QWidget* closing, QWidget* opened) {
  if (!closing || !opened || opened == closing) return;
  QWindow* handle = opened->windowHandle();
  if (handle && closing->windowHandle() && handle->transientParent() == closing->windowHandle())
    handle->setTransientParent(nullptr);
}

void UseEmptyApplicationNameOnWayland(char** argv) {
  if (!IsWaylandPlatform() || !argv || !argv[0]) return;
  // Without a name of its own the program is named after its file (argv[0]); for that moment the
  // file has no name. The compositor still knows the program by its desktop entry's name (the
  // app id), which Qt takes from the executable file, not from this name.
  static char noName[] = "";
  char* const file = argv[0];
  argv[0] = noName;
  QCoreApplication::setApplicationName(QString());
  argv[0] = file;
}

}  // namespace omb
