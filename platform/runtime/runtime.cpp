// The form-and-control runtime over Qt Widgets: form descriptions, form windows, events, the
// message loop, modal loops, the end rule, the clean-up and runtime errors.
#include "platform/runtime/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QLibraryInfo>
#include <QLocale>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <array>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "platform/runtime/control.h"
#include "platform/runtime/runtime_internal.h"
#include "platform/runtime/window_system.h"
#include "platform/system/files.h"
#include "platform/system/thread.h"

// The forms and their skins are compiled into the platform library; a static library needs its
// resources registered by hand.
static void InitFormResources() {
  Q_INIT_RESOURCE(forms);
  Q_INIT_RESOURCE(skins);
}

namespace omb {

Bytes Value::TakeBytes() && {
  if (auto b = std::get_if<Bytes>(&v_)) return std::move(*b);
  return AsBytes();
}

// ---------------------------------------------------------------------------------------------
// Value

std::int64_t Value::AsInt() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  if (auto d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);  // toward zero
  if (auto t = std::get_if<Text>(&v_)) return std::strtoll(t->c_str(), nullptr, 10);
  return 0;
}

double Value::AsDouble() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  if (auto d = std::get_if<double>(&v_)) return *d;
  if (auto t = std::get_if<Text>(&v_)) return std::strtod(t->c_str(), nullptr);
  return 0.0;
}

Text Value::AsText() const {
  if (auto t = std::get_if<Text>(&v_)) return *t;
  if (auto p = std::get_if<std::int64_t>(&v_)) return ToText(*p);
  if (auto d = std::get_if<double>(&v_)) return Text(QString::number(*d, 'g', 15).toStdString());
  if (auto b = std::get_if<Bytes>(&v_)) return ToText(*b);
  return Text();
}

Bytes Value::AsBytes() const {
  if (auto b = std::get_if<Bytes>(&v_)) return *b;
  if (auto t = std::get_if<Text>(&v_)) return Bytes(t->bytes().begin(), t->bytes().end());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Runtime state

namespace {

const char* const kFormResource[kFormCount] = {":/forms/mainwindow.json", ":/forms/secondwindow.json",
                                               ":/forms/updatewindow.json"};

struct RuntimeState {
  std::array<FormRecord, kFormCount> records;
  std::array<std::optional<std::string>, kFormCount> formDataOverride;
  bool recordsLoaded = false;
  std::array<QPointer<FormWindow>, kFormCount> windows;
  std::array<bool, kFormCount> closing{};
  std::array<QEventLoop*, kFormCount> modalLoops{};
  std::map<std::string, Handler> handlers;
  void (*exitRoutine)() = nullptr;
  void (*cleanupFirstStep)() = nullptr;
  bool loopStarted = false;
  QEventLoop* mainLoop = nullptr;
  std::thread::id uiThread;
  std::function<void(const std::string&)> errorBoxHook;
};

RuntimeState& State() {
  static RuntimeState* state = new RuntimeState();  // lives to the end of the process
  return *state;
}

// Set once the clean-up has begun; read by any thread.
std::atomic<bool> g_cleanupStarted{false};
// Set once a runtime error is being reported: whatever ends the process from then on ends it as
// the error does, with -1 and without the clean-up.
std::atomic<bool> g_runtimeErrorReported{false};
std::atomic<bool> g_uiThreadKnown{false};
// Receives calls queued for the UI thread; created once, never deleted, so any thread may post.
std::atomic<QObject*> g_dispatcher{nullptr};

int FormIndex(Form form) { return static_cast<int>(form); }

[[noreturn]] void EndProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The wait of DelayWithEvents on the UI thread: the windows stay alive meanwhile.
bool WaitWithEvents(std::int64_t milliseconds) {
  if (!IsUiThread() || !QCoreApplication::instance()) return false;
  QEventLoop loop;
  QTimer::singleShot(std::chrono::milliseconds(milliseconds), &loop, &QEventLoop::quit);
  loop.exec();
  return true;
}

// Parses one form description. False when it is malformed.
bool ParseFormRecord(const QByteArray& json, FormRecord& out) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject root = doc.object();
  if (!root.value("width").isDouble() || !root.value("height").isDouble() || !root.value("controls").isArray())
    return false;
  out = FormRecord();
  out.name = root.value("form").toString().toStdString();
  out.width = root.value("width").toInt();
  out.height = root.value("height").toInt();
  if (out.width <= 0 || out.height <= 0) return false;
  out.caption = FromQString(root.value("caption").toString());
  auto readEvents = [](const QJsonValue& v, std::map<int, std::string>& events) {
    if (!v.isObject()) return v.isUndefined();
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      bool ok = false;
      const int number = it.key().toInt(&ok);
      if (!ok || !it.value().isString()) return false;
      events[number] = it.value().toString().toStdString();
    }
    return true;
  };
  if (!readEvents(root.value("events"), out.events)) return false;
  for (const QJsonValue& cv : root.value("controls").toArray()) {
    if (!cv.isObject()) return false;
    const QJsonObject c = cv.toObject();
    ControlRecord rec;
    rec.type = c.value("type").toString().toStdString();
    rec.name = c.value("name").toString().toStdString();
    if (rec.type.empty() || rec.name.empty()) return false;
    rec.parent = c.value("parent").toString().toStdString();
    rec.left = c.value("left").toInt();
    rec.top = c.value("top").toInt();
    rec.width = c.value("width").toInt();
    rec.height = c.value("height").toInt();
    rec.visible = c.value("visible").toBool(true);
    if (!readEvents(c.value("events"), rec.events)) return false;
    rec.props = c;
    out.controls.push_back(std::move(rec));
  }
  // Every parent must be a control of the same form.
  for (const ControlRecord& rec : out.controls) {
    if (rec.parent.empty()) continue;
    bool found = false;
    for (const ControlRecord& other : out.controls) found = found || (other.name == rec.parent && &other != &rec);
    if (!found) return false;
  }
  return true;
}

bool LoadFormRecords() {
  RuntimeState& s = State();
  for (int i = 0; i < kFormCount; ++i) {
    QByteArray data;
    if (s.formDataOverride[i]) {
      data = QByteArray::fromStdString(*s.formDataOverride[i]);
    } else {
      QFile file(kFormResource[i]);
      if (!file.open(QIODevice::ReadOnly)) return false;
      data = file.readAll();
    }
    if (!ParseFormRecord(data, s.records[i])) return false;
  }
  s.recordsLoaded = true;
  return true;
}

bool AnyFormAlive() {
  for (const auto& w : State().windows)
    if (w) return true;
  return false;
}

// The end rule: once the loop has started, the program ends when no form window is left.
void CheckEndRule() {
  RuntimeState& s = State();
  if (g_cleanupStarted.load() || !s.loopStarted || AnyFormAlive()) return;
  if (s.mainLoop) s.mainLoop->exit(0);
}

// Destroys a form's window now.
void DestroyFormNow(int index) {
  RuntimeState& s = State();
  QPointer<FormWindow> w = s.windows[index];
  s.windows[index] = nullptr;
  s.closing[index] = false;
  if (s.modalLoops[index]) s.modalLoops[index]->exit(0);
  if (w) {
    for (const auto& other : s.windows) LeaveOpened(w, other);  // they stay open
    w->hide();
    w->deleteLater();
  }
  CheckEndRule();
}

// The form whose event handler runs now (the innermost one): the form that opens what the handler
// opens.
QPointer<FormWindow> g_dispatching;

// The window that a form about to open belongs to, as the window system is told: the visible form
// whose handler opens it, else the active form, else any visible form; nullptr when none is shown.
FormWindow* OpenerOf(int index) {
  RuntimeState& s = State();
  auto usable = [&](FormWindow* w) { return w && w != s.windows[index] && w->isVisible(); };
  if (usable(g_dispatching)) return g_dispatching;
  if (auto* active = qobject_cast<FormWindow*>(QApplication::activeWindow()); usable(active)) return active;
  for (const auto& w : s.windows)
    if (usable(w)) return w;
  return nullptr;
}

// Centres the window on the available area of the screen it opens on (the screen less its panels
// and docks): the screen of the program's active window, else the primary screen. A window larger
// than that area keeps its top left corner inside it, so that its title strip and the strip's start
// stay on the screen; the window keeps its size.
void CenterOnScreen(QWidget* w) {
  const QWidget* active = QApplication::activeWindow();
  const QScreen* screen = active && active != w ? active->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  w->move(area.x() + std::max(0, (area.width() - w->width()) / 2),
          area.y() + std::max(0, (area.height() - w->height()) / 2));
}

// Creates a form's window and controls and runs its created handler. nullptr on failure. A modal
// form's window is modal for the whole program, also as the window manager sees it.
FormWindow* CreateForm(int index, bool modal) {
  RuntimeState& s = State();
  if (!s.recordsLoaded) return nullptr;
  const FormRecord& record = s.records[index];
  auto* window = new FormWindow(static_cast<Form>(index), record);
  if (modal) window->makeModal();
  // Wayland knows no window groups: a window stays in front of the one it belongs to only when the
  // compositor is told which one that is (its transient parent). The program's forms still have no
  // parent form: closing the opener leaves the window open. (On X11 a modal form stays transient
  // for the program's whole group, and the second window is a window of its own.)
  if (IsWaylandPlatform()) {
    if (FormWindow* opener = OpenerOf(index)) SetOpener(window, opener);
  }
  // Controls are created from the last to the first, so that the first lies on top; a control
  // waits until its parent exists.
  std::map<std::string, QWidget*> parents;
  std::vector<const ControlRecord*> pending;
  for (auto it = record.controls.rbegin(); it != record.controls.rend(); ++it) pending.push_back(&*it);
  while (!pending.empty()) {
    std::vector<const ControlRecord*> later;
    for (const ControlRecord* rec : pending) {
      QWidget* parent = window;
      if (!rec->parent.empty()) {
        auto p = parents.find(rec->parent);
        if (p == parents.end()) {
          later.push_back(rec);
          continue;
        }
        parent = p->second;
      }
      std::unique_ptr<Control> control = CreateControl(*window, *rec, parent);
      if (!control) {
        delete window;
        return nullptr;
      }
      if (control->clientWidget()) parents[rec->name] = control->clientWidget();
      window->addControl(std::move(control));
    }
    if (later.size() == pending.size()) {  // a parent without a window
      delete window;
      return nullptr;
    }
    pending.swap(later);
  }
  s.windows[index] = window;
  s.closing[index] = false;
  CenterOnScreen(window);
  window->raiseEvent(std::string(), 0);
  return window;
}

// Shows a form's window and gives it the activation and the keyboard focus, as the window that the
// user has just opened. (Without a window manager the window system's input focus is set directly.)
void ShowActive(FormWindow* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

// Test hooks (declared in runtime_internal.h).
void SetFormDataOverrideForTests(Form form, std::optional<std::string> json) {
  State().formDataOverride[FormIndex(form)] = std::move(json);
  State().recordsLoaded = false;
}
void SetErrorBoxHookForTests(std::function<void(const std::string&)> hook) { State().errorBoxHook = std::move(hook); }

void ResetRuntimeForTests() {
  RuntimeState& s = State();
  for (int i = 0; i < kFormCount; ++i) {
    if (s.windows[i]) delete s.windows[i].data();
    s.windows[i] = nullptr;
    s.closing[i] = false;
    s.modalLoops[i] = nullptr;
  }
  s.loopStarted = false;
  s.mainLoop = nullptr;
  s.exitRoutine = nullptr;
  s.cleanupFirstStep = nullptr;
  g_cleanupStarted = false;
}

FormWindow* FormWindowOf(Form form) { return State().windows[FormIndex(form)].data(); }

Control* FindControl(Form form, std::string_view name) {
  FormWindow* w = FormWindowOf(form);
  return w ? w->control(name) : nullptr;
}

void DispatchEvent(const FormWindow& window, const std::string& control, int event, const EventArgs& args) {
  const std::map<int, std::string>* events = &window.record().events;
  if (!control.empty()) {
    Control* c = window.control(control);
    if (!c) return;
    events = &c->record().events;
  }
  auto e = events->find(event);
  if (e == events->end()) return;
  auto h = State().handlers.find(e->second);
  if (h == State().handlers.end() || !h->second) return;
  Handler handler = h->second;  // a copy: the handler may re-register or end the program
  const QPointer<FormWindow> outer = g_dispatching;
  g_dispatching = const_cast<FormWindow*>(&window);
  handler(args);
  g_dispatching = outer;
}

void NotifyFormClosedByUser(Form form) {
  const int i = FormIndex(form);
  if (State().windows[i]) DestroyFormNow(i);
}

// ---------------------------------------------------------------------------------------------
// Public operations

Value ReadProperty(Form form, std::string_view control, int index) {
  FormWindow* w = FormWindowOf(form);
  if (!w) return {};
  if (control.empty()) {
    switch (index) {
      case kPropLeft: return Value(w->geometry().x());
      case kPropTop: return Value(w->geometry().y());
      case kPropWidth: return Value(w->width());
      case kPropHeight: return Value(w->height());
      case kPropVisible: return Value(w->isVisible());
      case kPropCaption: return Value(w->caption());
      case kPropWindowState: return Value(w->windowState18());
      default: return {};
    }
  }
  Control* c = w->control(control);
  return c ? c->Get(index) : Value();
}

void WriteProperty(Form form, std::string_view control, int index, const Value& value) {
  FormWindow* w = FormWindowOf(form);
  if (!w) return;
  if (control.empty()) {
    switch (index) {
      case kPropLeft: w->move(static_cast<int>(value.AsInt()), w->y()); break;
      case kPropTop: w->move(w->x(), static_cast<int>(value.AsInt())); break;
      case kPropVisible: w->setVisible(value.AsInt() != 0); break;
      case kPropCaption: w->setCaption(value.AsText()); break;
      case kPropWindowState: w->setWindowState18(static_cast<int>(value.AsInt())); break;
      default: break;
    }
    return;
  }
  if (Control* c = w->control(control)) c->Set(index, value);
}

void WriteProperty(Form form, std::string_view control, int index, Value&& value) {
  FormWindow* w = FormWindowOf(form);
  if (w && !control.empty()) {
    if (Control* c = w->control(control)) c->Take(index, std::move(value));
    return;
  }
  WriteProperty(form, control, index, static_cast<const Value&>(value));
}

void RegisterHandlers(std::span<const HandlerBinding> table) {
  for (const HandlerBinding& b : table) State().handlers[b.name] = b.handler;
}

void InitRuntime() {
  RuntimeState& s = State();
  s.uiThread = std::this_thread::get_id();
  g_uiThreadKnown = true;
  // Memory that cannot be had is shown as this runtime's error.
  SetOutOfMemoryReport([](const char* utf8Message) { ReportRuntimeError(0, utf8Message); });
  std::set_new_handler(ReportFailedAllocation);
  SetUiThreadWait(WaitWithEvents);
  const std::string runDir = ToNativePath(GetRunDirectory());
  if (!runDir.empty() && chdir(runDir.c_str()) != 0) {
    // The current directory stays as it was; nothing depends on it but relative paths.
  }
  if (!g_dispatcher.load()) g_dispatcher = new QObject();
  ReturnKeyboardToOpeners();
  InitFormResources();
  if (!LoadFormRecords()) ReportRuntimeError(0, "载入窗口模板数据段出错!");
}

void SetExitCallback(void (*routine)()) { State().exitRoutine = routine; }
void SetCleanupFirstStep(void (*routine)()) { State().cleanupFirstStep = routine; }

void LoadStartForm(Form form) {
  FormWindow* w = CreateForm(FormIndex(form), false);
  if (!w) ReportRuntimeError(0, "载入启动窗口失败");
  if (ProgramEndRequested()) EndOnRequest();  // asked during the created handler: nothing shows
  if (State().windows[FormIndex(form)] == w && !State().closing[FormIndex(form)]) ShowActive(w);
}

bool LoadForm(Form form, bool modal) {
  RuntimeState& s = State();
  const int index = FormIndex(form);
  if (s.windows[index] && s.closing[index]) DestroyFormNow(index);
  if (FormWindow* existing = s.windows[index]) {
    if (existing->isMinimized()) existing->showNormal();
    existing->raise();
    existing->activateWindow();
    return true;
  }
  FormWindow* w = CreateForm(index, modal);
  if (!w) return false;
  if (ProgramEndRequested()) EndOnRequest();  // asked during the created handler: nothing shows
  if (s.windows[index] != w) return true;  // the created handler closed it already
  ShowActive(w);
  if (!modal) return true;

  // Modal: the other open forms are disabled until this one closes. Each keeps the control that has
  // its keyboard, which a disabled window would drop, for when it is active again.
  struct Other {
    QPointer<FormWindow> window;
    bool enabled;
    QPointer<QWidget> focus;
  };
  std::vector<Other> others;
  for (int i = 0; i < kFormCount; ++i) {
    if (i == index || !s.windows[i]) continue;
    others.push_back({s.windows[i], s.windows[i]->isEnabled(), s.windows[i]->focusWidget()});
    s.windows[i]->setEnabled(false);
  }
  QEventLoop loop;
  s.modalLoops[index] = &loop;
  if (s.windows[index] == w) loop.exec();
  s.modalLoops[index] = nullptr;
  for (const Other& other : others) {
    if (!other.window) continue;
    other.window->setEnabled(other.enabled);
    if (other.focus && other.focus->window() == other.window) other.focus->setFocus(Qt::OtherFocusReason);
  }
  return true;
}

void DestroyForm(Form form, bool atOnce) {
  RuntimeState& s = State();
  const int index = FormIndex(form);
  if (!s.windows[index]) return;
  if (atOnce) {
    DestroyFormNow(index);
    return;
  }
  s.closing[index] = true;
  QPointer<FormWindow> target = s.windows[index];
  QTimer::singleShot(0, g_dispatcher.load(), [index, target] {
    RuntimeState& st = State();
    if (st.windows[index] == target && target && st.closing[index]) DestroyFormNow(index);
  });
}

void ShowMessageBox(Form owner, const Text& text, const Text& title) {
  FormWindow* window = FormWindowOf(owner);
  QMessageBox box(QMessageBox::Warning, ToQString(title), ToQString(text), QMessageBox::Ok,
                  window && window->isVisible() ? window : nullptr);
  box.button(QMessageBox::Ok)->setText(QString::fromUtf8("确定"));
  box.exec();
}

bool IsFormAlive(Form form) { return State().windows[FormIndex(form)] != nullptr; }

void RunMessageLoop() {
  RuntimeState& s = State();
  s.loopStarted = true;
  if (!AnyFormAlive()) return;
  QEventLoop loop;
  s.mainLoop = &loop;
  loop.exec();
  s.mainLoop = nullptr;
}

void ProcessEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// A window that lies over a form (a file or colour dialog, a message box, a prompt inside a dialog)
// belongs to whoever opened it, mostly a frame further down the very stack on which the clean-up
// now runs, inside that window's own loop: such a frame never gets control back, since the process
// ends at the clean-up's end. The form must not free it: it is taken out of the form (which hides
// it) and left to the end of the process.
static void ReleaseWindowsOver(FormWindow* form) {
  const QList<QWidget*> inside = form->findChildren<QWidget*>();
  for (QWidget* w : inside)
    if (w->isWindow()) w->setParent(nullptr);
}

// The clean-up, on the UI thread, at most once.
static void RunCleanup() {
  RuntimeState& s = State();
  if (g_cleanupStarted.exchange(true)) return;
  if (s.cleanupFirstStep) s.cleanupFirstStep();
  for (int i = 0; i < kFormCount; ++i) {
    if (FormWindow* w = s.windows[i]) {
      s.windows[i] = nullptr;
      w->hide();
      ReleaseWindowsOver(w);
      delete w;
    }
  }
  if (auto routine = s.exitRoutine) {
    s.exitRoutine = nullptr;
    routine();
  }
}

void RunCleanupAndExit(int code) {
  RunCleanup();
  EndProcess(code);
}

// SIGTERM and SIGINT end the program as the close of its last window does: the clean-up with the
// exit routine on the UI thread, then the end with exit code 0. The handler only records the request
// (thread.h: a flag and a byte in a pipe, all that may be done in a signal handler); the UI thread
// watches the pipe between two events, in the main loop or any modal loop, as it takes an end
// request from another thread, and a blocking page read watches it too, so that it returns at once.
namespace {

extern "C" void OnEndSignal(int) { RequestProgramEnd(); }

}  // namespace

void HandleEndSignals() {
  static bool installed = false;
  if (installed || !PrepareProgramEnd()) return;
  installed = true;
  auto* notifier = new QSocketNotifier(ProgramEndFd(), QSocketNotifier::Read);  // lives to the end
  QObject::connect(notifier, &QSocketNotifier::activated, [notifier] {
    // The pipe stays readable for the waits that watch it; one end request is taken once.
    notifier->setEnabled(false);
    EndOnRequest();
  });
  struct sigaction action {};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void EndOnRequest() {
  if (g_cleanupStarted.load()) return;  // the end is under way: let it finish
  ExitProgram(0);
}

void InstallSystemTranslations() {
  static QTranslator* installed = nullptr;
  if (installed) return;
  auto* translator = new QTranslator(qApp);
  if (translator->load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
      QCoreApplication::installTranslator(translator)) {
    installed = translator;
    return;
  }
  delete translator;
}

int RunProgram(int argc, char** argv, int (*programEntry)()) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  UseEmptyApplicationNameOnWayland(argv);
  InstallSystemTranslations();
  HandleEndSignals();
  programEntry();
  RunCleanupAndExit(0);
}

void ExitProgram(int code) {
  if (g_runtimeErrorReported.load()) EndProcess(-1);
  if (g_cleanupStarted.load()) EndProcess(code);
  if (IsUiThread()) {
    RunCleanup();
    EndProcess(code);
  }
  // Another thread: the UI thread runs the clean-up and ends the process; this thread waits.
  QObject* dispatcher = g_dispatcher.load();
  if (!dispatcher) EndProcess(code);
  QMetaObject::invokeMethod(
      dispatcher,
      [code] {
        if (g_runtimeErrorReported.load()) EndProcess(-1);
        if (g_cleanupStarted.load()) EndProcess(code);
        RunCleanup();
        EndProcess(code);
      },
      Qt::QueuedConnection);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A clean-up that began elsewhere ends the process itself; nothing more to do here.
  }
}

static std::string ErrorBoxText(int number, std::string_view message) {
  std::string text = "运行时出错!\n\n";
  if (number > 0) text += "错误代码：" + std::to_string(number) + "\n\n";
  if (!message.empty()) text += "错误信息：" + std::string(message) + "\n";
  return text;
}

void ReportRuntimeError(int number, std::string_view utf8Message) {
  RuntimeState& s = State();
  g_runtimeErrorReported = true;
  s.exitRoutine = nullptr;  // the exit routine never runs after a runtime error
  const std::string text = ErrorBoxText(number, utf8Message);
  std::fputs(text.c_str(), stderr);
  if (s.errorBoxHook) {
    s.errorBoxHook(text);
  } else if (QApplication::instance() && IsUiThread() &&
             QGuiApplication::platformName() != QLatin1String("offscreen")) {
    // Nobody could close a box on the offscreen platform; there the text on stderr is the report.
    // On Wayland the box is kept in front of the active window only as its transient.
    QWidget* over = IsWaylandPlatform() ? QApplication::activeWindow() : nullptr;
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8("错误"), QString::fromStdString(text),
                    QMessageBox::NoButton, over);
    box.exec();
  }
  EndProcess(-1);
}

void PostToUiThread(std::function<void()> call) {
  if (g_cleanupStarted.load()) return;
  QObject* dispatcher = g_dispatcher.load();
  if (!dispatcher) return;
  QMetaObject::invokeMethod(
      dispatcher,
      [call = std::move(call)] {
        if (!g_cleanupStarted.load()) call();
      },
      Qt::QueuedConnection);
}

bool IsUiThread() {
  if (!g_uiThreadKnown.load()) return QCoreApplication::instance() &&
                                       QThread::currentThread() == QCoreApplication::instance()->thread();
  return std::this_thread::get_id() == State().uiThread;
}

}  // namespace omb
