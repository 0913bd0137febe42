// The form-and-control runtime: forms built from their descriptions, controls addressed by form
// and design name, properties by index, events dispatched to handlers bound by name, the message
// loop, modal loops, the end of the program and runtime errors.
//
// Everything here runs on the UI thread, except PostToUiThread and ExitProgram, which any thread
// may call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/text/text.h"

namespace omb {

enum class Form { MainWindow = 0, SecondWindow = 1, UpdateWindow = 2 };
inline constexpr int kFormCount = 3;

// Addresses the form itself where a control name is expected.
inline constexpr std::string_view kFormItself = "";

// Common property indices; from 8 on each control type has its own.
enum PropertyIndex : int {
  kPropLeft = 0,
  kPropTop = 1,
  kPropWidth = 2,
  kPropHeight = 3,
  kPropVisible = 5,
  kPropCaption = 8,        // caption or content; colour of a ColorPicker; period of a Timer;
                           // position of a ProgressbarEx; kind of a CommonDlg
  kPropPicture = 10,       // picture of a PicBox; file name of a CommonDlg
  kPropTextColor = 11,     // text colour of a TransLabel (0x00BBGGRR)
  kPropInitialDir = 13,    // initial directory of a CommonDlg
  kPropWindowState = 18,   // window position of a form: 0 normal, 1 centred, 2 minimised, 3 maximised
};

// Window messages understood by SendControlMessage.
inline constexpr std::uint32_t WM_NCLBUTTONDOWN = 161;
inline constexpr std::uint32_t WM_SYSCOMMAND = 274;
inline constexpr std::intptr_t HTCAPTION = 2;
inline constexpr std::intptr_t SC_SIZE = 61440;
// Edge numbers added to SC_SIZE.
enum SizeEdge : int {
  WMSZ_LEFT = 1, WMSZ_RIGHT = 2, WMSZ_TOP = 3, WMSZ_TOPLEFT = 4,
  WMSZ_TOPRIGHT = 5, WMSZ_BOTTOM = 6, WMSZ_BOTTOMLEFT = 7, WMSZ_BOTTOMRIGHT = 8,
};

// A property value: nothing, an integer, a double, a text or a byte list.
class Value {
 public:
  Value() = default;
  Value(int v) : v_(std::int64_t{v}) {}
  Value(std::int64_t v) : v_(v) {}
  Value(std::uint32_t v) : v_(std::int64_t{v}) {}
  Value(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  Value(double v) : v_(v) {}
  Value(Text v) : v_(std::move(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(v_); }
  std::int64_t AsInt() const;   // a double truncates toward zero; a text is read as a number
  double AsDouble() const;
  Text AsText() const;          // a number in decimal
  Bytes AsBytes() const;
  // The byte list itself, moved out of a value about to go (a text's bytes are copied).
  Bytes TakeBytes() &&;

 private:
  std::variant<std::monostate, std::int64_t, double, Text, Bytes> v_;
};

// Reads a property. For indices 0 to 3 of a control whose window exists, the window's current
// rectangle: left and top in the parent's client coordinates, width and height of the whole window.
// A text returned belongs to the caller. Unknown form, control or index: an empty value.
Value ReadProperty(Form form, std::string_view control, int index);
// Writes a property; the control keeps its own copy of a text or byte list and takes the value at once.
void WriteProperty(Form form, std::string_view control, int index, const Value& value);
// The same, for a value that is not needed after the write: a byte list is handed over, not copied.
void WriteProperty(Form form, std::string_view control, int index, Value&& value);

// Event arguments: up to three 32-bit values (x, y, key state of a press; a button number; ...).
struct EventArgs {
  std::int64_t a1 = 0, a2 = 0, a3 = 0;
};
using Handler = std::function<void(const EventArgs&)>;
struct HandlerBinding {
  std::string name;
  Handler handler;
};

// Binds handlers by the names that the form descriptions use.
void RegisterHandlers(std::span<const HandlerBinding> table);

// The runtime's start-up, before any of the program's code: the run directory becomes the current
// directory, the form descriptions are loaded and checked (a failure is the runtime error
// "载入窗口模板数据段出错!"), the calling thread is recorded as the UI thread.
void InitRuntime();

// The exit routine slot: the clean-up runs the routine at most once.
void SetExitCallback(void (*routine)());
// The first step of the clean-up (stopping background threads), before the exit routine.
void SetCleanupFirstStep(void (*routine)());

// Creates the form and its controls, runs its created handler before the window first shows,
// shows it. A failure is the runtime error "载入启动窗口失败".
void LoadStartForm(Form form);

// Not loaded: creates the form, runs its created handler, shows it; a modal form then runs a nested
// loop with the other open forms disabled and returns when it has closed. Loaded and alive: only
// restores or activates it. Closing: carries out the close first, then loads it anew.
bool LoadForm(Form form, bool modal);

// Marks the form closing and posts a close request, handled after the running handler returns.
// With atOnce the window is destroyed now.
void DestroyForm(Form form, bool atOnce = false);

bool IsFormAlive(Form form);

// Runs the message loop until the last open form has closed (or returns at once when none is open).
void RunMessageLoop();

// Dispatches the UI thread's waiting events until none is left.
void ProcessEvents();

// Ends the program with the code after the clean-up on the UI thread (the exit routine runs at most
// once). From another thread the request is handed to the UI thread and the caller blocks; when a
// clean-up is already under way the process ends at once. Never returns.
[[noreturn]] void ExitProgram(int code);

// The runtime error box ("运行时出错!", with "错误代码：" when number > 0 and "错误信息：" when the
// message is not empty), then the end of the process with -1, without the exit routine.
[[noreturn]] void ReportRuntimeError(int number, std::string_view utf8Message);
// From InitRuntime on, memory that cannot be had (ReportOutOfMemory of text.h, and any failing
// allocation) is this runtime error with "分配 %d 字节内存失败!".

// Moves the control keeping its size; repaints only when the rectangle changed. Clamps nothing.
void MoveControl(Form form, std::string_view control, int left, int top);

// Sends a window message to the control and returns when it has been handled. WM_NCLBUTTONDOWN
// with HTCAPTION runs a move loop; WM_SYSCOMMAND with SC_SIZE + edge runs a sizing loop. Both
// follow the pointer until the left button is released; Escape cancels.
std::intptr_t SendControlMessage(Form form, std::string_view control, std::uint32_t message,
                                 std::intptr_t wParam, std::intptr_t lParam);

// Shows a CommonDlg's dialog modally; true when the user confirmed (the path is then property 10).
bool OpenCommonDialog(Form form, std::string_view control);

// Shows a message box: the text, a warning sign and the button "确定", the title in its caption. It lies
// over the form's window, centred on it and modal to it, while that window is shown. Returns when
// the user has closed it.
void ShowMessageBox(Form owner, const Text& text, const Text& title);

// The window handle of a control; 0 when it has none.
std::uintptr_t GetWindowHandle(Form form, std::string_view control);
// The window's whole rectangle as a 24-bit BMP file, as the screen shows it; empty bytes for a
// handle that is no longer a window.
Bytes SnapshotWindow(std::uintptr_t handle);

// Queues a call for the UI thread; dropped when the runtime has begun its clean-up.
void PostToUiThread(std::function<void()> call);
bool IsUiThread();

// The process's main: creates the application, calls the program entry, runs the clean-up and
// returns the process's exit code. SIGTERM and SIGINT end the program the normal way at any time:
// the clean-up with the exit routine on the UI thread (as ExitProgram(0)), exit code 0.
int RunProgram(int argc, char** argv, int (*programEntry)());

}  // namespace omb
