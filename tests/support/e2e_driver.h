// Running the real program as a child process on a private X display and driving it like a user:
// a virtual display (Xvfb), child processes with a bounded wait for their end, and xdotool and
// ImageMagick's import for finding windows, pressing keys, moving the pointer and screenshots.
//
// Every wait here has a limit; a child that outlives its limit is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace omb::test::e2e {

using namespace std::chrono_literals;

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ombrisk-e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
// The names of the entries of a directory, sorted.
std::vector<std::string> ListDirectory(const std::string& path);
// Single-quoted for /bin/sh.
std::string ShellQuote(const std::string& s);
// Runs a /bin/sh command line; its exit status, or -1.
int RunShell(const std::string& commandLine);

// The environment of this process with some variables replaced (a value of std::nullopt removes
// the variable).
using EnvChanges = std::map<std::string, std::optional<std::string>>;
std::vector<std::string> EnvironmentWith(const EnvChanges& changes);

// The environment that the real program runs in: on the display, against the server on 127.0.0.1
// at that port, with that publisher certificate (none when nothing), and with a home, a
// configuration, a cache and a runtime folder of its own under root (made here).
std::vector<std::string> ProgramEnvironment(const std::string& display, int serverPort,
                                            const std::optional<std::string>& certificate, const std::string& root);

struct SpawnOptions {
  std::vector<std::string> env;  // the child's whole environment
  std::string cwd;               // empty: this process's current directory
  std::string outputFile;        // stdout and stderr go here (appended); empty: /dev/null
};

// Starts args[0] (an absolute path or a name looked up in PATH). -1 when it could not be forked.
pid_t Spawn(const std::vector<std::string>& args, const SpawnOptions& options);

// The wait status of the child once it has ended, or nothing when it is still running after the
// limit; it is then killed (SIGKILL) and collected.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit);
// True while the child has not ended (it is not collected).
bool IsRunning(pid_t pid);

// "exit code 0", "killed by signal 11", "still running" ...
std::string DescribeStatus(const std::optional<int>& status);

// Owns a child process: kills and collects it at the end when it is still running.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // As WaitExit; afterwards the child is collected.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool collected_ = false;
};

// What a short command printed, with its status; status is nothing when it timed out (killed).
struct CommandResult {
  std::optional<int> status;
  std::string out;
  bool ok() const;  // ended by itself with exit code 0
};
CommandResult RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         std::chrono::milliseconds limit = 10s);

// A private X server (Xvfb, which picks a free display number itself). display() is empty when it
// could not be started.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(int width = 1024, int height = 768);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A window manager (openbox) on a display, killed at the end. Its settings and cache go under
// home. ok() is true once it has announced itself on the display.
class WindowManager {
 public:
  WindowManager(const std::string& display, const std::string& home);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A Wayland compositor for the real program: weston with its X11 back end on an X display, whose
// output is one X window of the display's size at its top left corner, so that a screenshot of
// the display shows what the compositor shows, and the pointer and keys that xdotool gives the
// display reach the compositor's seat. Its runtime folder and socket are its own (under root).
// Its desktop is a plain colour (kBackground) without a panel. ok() once its socket takes
// connections.
class Compositor {
 public:
  static constexpr unsigned kBackground = 0x204060;  // 0xRRGGBB
  // True when weston and its X11 back end are installed.
  static bool Installed();
  Compositor(const std::string& display, const std::string& root, int width = 1024, int height = 768);
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;
  bool ok() const { return ok_; }
  const std::string& socket() const { return socket_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  // What weston printed.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string socket_, runtimeDir_, log_;
};

// The environment of the real program on the compositor (Qt's Wayland platform, no X display),
// otherwise as ProgramEnvironment.
std::vector<std::string> WaylandProgramEnvironment(const Compositor& compositor, int serverPort,
                                                   const std::optional<std::string>& certificate,
                                                   const std::string& root);

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// xdotool and import on one display.
class Desktop {
 public:
  explicit Desktop(std::string display);
  const std::string& display() const { return display_; }

  // The visible top-level windows whose title matches the regular expression (xdotool's search).
  std::vector<std::string> FindWindows(const std::string& titleRegex) const;
  // Waits until such a window is visible; its id, or "" when none showed within the limit.
  std::string WaitForWindow(const std::string& titleRegex, std::chrono::milliseconds limit) const;
  // Waits until no such window is visible.
  bool WaitUntilGone(const std::string& titleRegex, std::chrono::milliseconds limit) const;
  // The window's title (UTF-8); "" when it cannot be read.
  std::string WindowName(const std::string& window) const;
  std::optional<WindowGeometry> Geometry(const std::string& window) const;
  // Gives the window the keyboard focus and presses the key (one xdotool call, so in this order).
  bool PressKeyIn(const std::string& window, const std::string& key) const;
  // Gives the window the keyboard focus and types the text into it.
  bool TypeIn(const std::string& window, const std::string& text) const;
  // Presses the key where the keyboard's input goes now (the focus is left as it is).
  bool PressKey(const std::string& key) const;
  // The window that has the keyboard's input focus; "" when none.
  std::string FocusedWindow() const;
  // What xprop prints for the window's properties of these names.
  std::string Properties(const std::string& window, const std::vector<std::string>& names) const;
  // Moves the pointer to each of the points in turn (screen coordinates).
  bool MovePointer(const std::vector<std::pair<int, int>>& points) const;
  // Moves the pointer to the point (screen coordinates) and clicks the left button there.
  bool ClickAt(int x, int y) const;
  // Presses the left button at the first point, moves through the others and releases it at the
  // last, pausing a little at each, as a hand does.
  bool Drag(const std::vector<std::pair<int, int>>& points) const;
  // The windows of every visible top-level window, whatever their titles (empty ones too).
  std::vector<std::string> AllWindows() const;
  // The whole screen as an image file (the format follows the extension).
  bool Screenshot(const std::string& path) const;

 private:
  CommandResult Xdotool(const std::vector<std::string>& args) const;
  std::string display_;
  std::vector<std::string> env_;
};

// An exclusive lock on a file, held while the object lives; ok() is false when it could not be
// taken within the limit.
class FileLock {
 public:
  FileLock(const std::string& path, std::chrono::milliseconds limit);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Calls pred every 20 ms until it is true or the limit has passed; its last answer.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace omb::test::e2e
