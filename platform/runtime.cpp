// Placeholder: the runtime is being written.
#include "platform/runtime.h"
#include <QApplication>
#include <cstdlib>
namespace omb {
// An int64 comes back as is and a double is truncated toward zero (2.9 gives 2, -2.9 gives -2).
// Any other kind of value, such as text or bytes, gives 0.
std::int64_t Value::AsInt() const { if (auto p = std::get_if<std::int64_t>(&v_)) return *p; if (auto d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d); return 0; }
// An int64 widens to double, so magnitudes beyond 2^53 may lose their lowest digits. Any other
// kind of value gives 0.
double Value::AsDouble() const { if (auto p = std::get_if<std::int64_t>(&v_)) return double(*p); if (auto d = std::get_if<double>(&v_)) return *d; return 0; }
Text Value::AsText() const { if (auto t = std::get_if<Text>(&v_)) return *t; return Text(); }
Bytes Value::AsBytes() const { if (auto b = std::get_if<Bytes>(&v_)) return *b; return {}; }
Value ReadProperty(Form, std::string_view, int) { return {}; }
void WriteProperty(Form, std::string_view, int, const Value&) {}
void RegisterHandlers(std::span<const HandlerBinding>) {}
void InitRuntime() {}
void SetExitCallback(void (*)()) {}
void SetCleanupFirstStep(void (*)()) {}
void LoadStartForm(Form) {}
bool LoadForm(Form, bool) { return false; }
void DestroyForm(Form, bool) {}
bool IsFormAlive(Form) { return false; }
void RunMessageLoop() {}
void ProcessEvents() { QCoreApplication::processEvents(); }
// std::_Exit ends the process at once: no atexit handlers, no static destructors and no Qt
// teardown run.
void ExitProgram(int code) { std::_Exit(code); }
void ReportRuntimeError(int, std::string_view) { std::_Exit(-1); }
void ReportOutOfMemory(std::int64_t) { std::_Exit(-1); }
void MoveControl(Form, std::string_view, int, int) {}
std::intptr_t SendControlMessage(Form, std::string_view, std::uint32_t, std::intptr_t, std::intptr_t) { return 0; }
bool OpenCommonDialog(Form, std::string_view) { return false; }
std::uintptr_t GetWindowHandle(Form, std::string_view) { return 0; }
Bytes SnapshotWindow(std::uintptr_t) { return {}; }
void PostToUiThread(std::function<void()>) {}
bool IsUiThread() { return true; }
// The QApplication lives only while entry runs. Entry's own return value is dropped, and 0 is
// returned.
int RunProgram(int argc, char** argv, int (*entry)()) { QApplication app(argc, argv); entry(); return 0; }
}
