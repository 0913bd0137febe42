// The display: reaching it when the program starts, and its loss while the program runs.
//
// At start Qt's platform plugin connects to the display inside the creation of the application;
// when it cannot, Qt prints what each plugin said and aborts. Meanwhile Qt's messages are held
// back here: a failure to start then says in one line which display was tried and could not be
// reached, and ends with kDisplayLostCode; a start that works lets the held messages out as Qt
// would have printed them.
//
// Later the display may go (the session ends, the X server dies). Qt's xcb plugin then warns that
// the connection broke and calls exit(1), whose static destructors would run under the program's
// threads. Three watches, whichever comes first, make that end EndForLostDisplay's instead: Qt's
// warning (seen here before its exit), a thread-local object of the UI thread (the destructors of a
// thread's thread-local objects run before any static destructor when that thread calls exit;
// the program itself never calls exit), and a thread that watches the X connection's socket, so
// that a wait of the UI thread that watches the end request (a start-up page read) ends too.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QString>
#include <QtGui/qguiapplication_platform.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime/runtime_internal.h"
#include "platform/system/thread.h"

namespace omb {
namespace {

QtMessageHandler g_qtHandler = nullptr;
std::string g_programName = "ombrisk";

// Qt's messages while the application is created, with what their context named.
struct HeldMessage {
  QtMsgType type;
  std::string category, file, function;
  int line;
  QString text;
};
std::mutex g_heldMutex;
std::vector<HeldMessage> g_held;
std::atomic<bool> g_starting{false};

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The displays that the environment names, as the line about a display that cannot be reached
// shows them.
std::string TriedDisplays() {
  const std::string platform = Variable("QT_QPA_PLATFORM"), x = Variable("DISPLAY"),
                    wayland = Variable("WAYLAND_DISPLAY");
  std::string tried = platform.empty() ? "" : "QT_QPA_PLATFORM=" + platform + ", ";
  if (x.empty() && wayland.empty()) return tried + "none set: neither DISPLAY nor WAYLAND_DISPLAY";
  tried += x.empty() ? "DISPLAY not set" : "DISPLAY=" + x;
  tried += wayland.empty() ? ", WAYLAND_DISPLAY not set" : ", WAYLAND_DISPLAY=" + wayland;
  return tried;
}

bool XDisplayReachable() {
  if (Variable("DISPLAY").empty()) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool reached = connection && xcb_connection_has_error(connection) == 0;
  if (connection) xcb_disconnect(connection);
  return reached;
}

// A Wayland display is a socket: WAYLAND_DISPLAY is its path, or its name in XDG_RUNTIME_DIR.
bool WaylandDisplayReachable() {
  const std::string name = Variable("WAYLAND_DISPLAY");
  if (name.empty()) return false;
  std::string path = name;
  if (name[0] != '/') {
    const std::string folder = Variable("XDG_RUNTIME_DIR");
    if (folder.empty()) return false;
    path = folder + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return reached;
}

void Print(QtMsgType type, const std::string& category, const std::string& file, const std::string& function,
           int line, const QString& text) {
  const QMessageLogContext context(file.empty() ? nullptr : file.c_str(), line,
                                   function.empty() ? nullptr : function.c_str(),
                                   category.empty() ? nullptr : category.c_str());
  if (g_qtHandler) g_qtHandler(type, context, text);
}

[[noreturn]] void End(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Qt could not start on any display. When none that the environment names can be reached, that is
// the whole story, in one line; otherwise Qt's own messages tell what went wrong.
[[noreturn]] void FailedToStart(const QMessageLogContext& context, const QString& text) {
  if (!XDisplayReachable() && !WaylandDisplayReachable()) {
    std::fprintf(stderr, "%s: cannot reach a display (%s)\n", g_programName.c_str(), TriedDisplays().c_str());
    End(kDisplayLostCode);
  }
  {
    std::lock_guard lock(g_heldMutex);
    for (const HeldMessage& m : g_held) Print(m.type, m.category, m.file, m.function, m.line, m.text);
    g_held.clear();
  }
  if (g_qtHandler) g_qtHandler(QtCriticalMsg, context, text);
  End(kDisplayLostCode);
}

bool TellsOfALostConnection(const QString& text) {
  return text.startsWith(QLatin1String("The X11 connection broke")) ||
         text.startsWith(QLatin1String("The Wayland connection broke")) ||
         text.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_starting.load()) {
    if (type == QtFatalMsg) FailedToStart(context, text);
    std::lock_guard lock(g_heldMutex);
    g_held.push_back({type, context.category ? context.category : "", context.file ? context.file : "",
                      context.function ? context.function : "", context.line, text});
    return;
  }
  if (g_qtHandler) g_qtHandler(type, context, text);
  // Qt ends the process right after this warning; the end is this program's instead.
  if (type != QtFatalMsg && TellsOfALostConnection(text)) EndForLostDisplay();
}

// Destroyed only when the UI thread calls exit (Qt does, when the X connection breaks): that end
// becomes EndForLostDisplay's, before any static object is destroyed.
struct ExitOnUiThread {
  ~ExitOnUiThread() { EndForLostDisplay(); }
};

}  // namespace

void BeginDisplayStart(const char* programPath) {
  if (programPath && *programPath) {
    const char* slash = std::strrchr(programPath, '/');
    g_programName = slash ? slash + 1 : programPath;
  }
  g_starting = true;
  g_qtHandler = qInstallMessageHandler(OnQtMessage);
}

void EndDisplayStart() {
  g_starting = false;
  std::vector<HeldMessage> held;
  {
    std::lock_guard lock(g_heldMutex);
    held.swap(g_held);
  }
  for (const HeldMessage& m : held) Print(m.type, m.category, m.file, m.function, m.line, m.text);
}

void WatchDisplay() {
  thread_local ExitOnUiThread exitWatch;
  (void)&exitWatch;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return;
  const int fd = xcb_get_file_descriptor(connection);
  if (fd < 0) return;
  try {
    std::thread([fd] {
      // No events asked for: poll reports only the hang-up or an error of the socket, and reads
      // nothing that Qt's own reader of the connection would miss.
      pollfd watched{fd, 0, 0};
      for (;;) {
        watched.revents = 0;
        if (::poll(&watched, 1, -1) > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL))) break;
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      NoteDisplayLost();
      RequestProgramEnd();
    }).detach();
  } catch (const std::system_error&) {
    // Without the watch the loss is still seen by the UI thread at its next event.
  }
}

}  // namespace omb
