/*
 * Test-side helpers for end-to-end runs: temporary files, child processes, an Xvfb display, an
 * openbox window manager, an optional weston compositor, xdotool input and queries, and a lock
 * file shared across runs. Every child starts in SpawnWith, and Spawn, RunCommand and the server
 * classes build on it, while WaitExit and Child reap what was started. Each class that owns a
 * child ends and reaps it in its destructor, so it must outlive whatever uses its display or
 * socket. RunCommand captures stdout within a time limit, and the Desktop methods parse what
 * xdotool prints.
 */
#include "support/e2e_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

// Read by EnvironmentWith, which starts from this process's own environment.
extern char** environ;

namespace omb::test::e2e {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Files

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place and creates the directory with mode 0700; on failure
  // path_ stays empty, which the destructor checks.
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go into ec, so a directory already removed makes the destructor neither fail nor throw.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as the empty string, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::string& path, const std::string& bytes, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << bytes;
    // Flushed inside the block so that a failed write is seen before the stream closes.
    if (!out.flush()) return false;
  }
  // chmod sets the exact mode whatever the umask is and whether or not the file existed before.
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing directory gives an empty list, since the error code stops the iteration; names are
  // sorted for a stable order.
  for (const auto& entry : fs::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

int RunShell(const std::string& commandLine) {
  // The whole inherited environment is passed unchanged; stderr is discarded and the 60 s limit
  // kills a command that hangs.
  const CommandResult r = RunCommand({"/bin/sh", "-c", commandLine}, EnvironmentWith({}), 60s);
  // -1 both for a command killed at the limit and for one ended by a signal, a value no exit code
  // 0..255 can take.
  if (!r.status || !WIFEXITED(*r.status)) return -1;
  return WEXITSTATUS(*r.status);
}

std::vector<std::string> EnvironmentWith(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Each variable named in changes is dropped here and added back below only when its value is
    // set, so std::nullopt removes a variable and a value replaces it without a duplicate entry.
    if (!changes.count(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Child processes

namespace {

// Starts the child with fd3 (when >= 0) as its descriptor 3 and output (when >= 0) as its stdout
// (and stderr unless stderrToNull); every other descriptor above 2 is closed.
pid_t SpawnWith(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd,
                int output, bool stderrToNull, int fd3) {
  // With no program to run this gives -1, the same value a failed fork returns below.
  if (args.empty()) return -1;
  // Everything the child needs is prepared before the fork: after it only async-signal-safe calls.
  std::vector<std::string> argCopy = args, envCopy = env;
  // The char* arrays point into these local copies, which the child keeps alive until execve.
  std::vector<char*> argv, envp;
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string file = args[0];
  // A name without a slash is looked up on PATH here, so the child needs only execve; an empty
  // PATH entry means the current directory, and a name found nowhere stays as it is, so execve
  // fails and the child exits 127.
  if (file.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + args[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        file = candidate;
        break;
      }
    }
  }
  // Close-on-exec keeps this descriptor itself out of the program; its dup2 copies on 0 to 2 do
  // not carry the flag.
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);

  const pid_t pid = fork();
  // A failed fork also lands here and returns -1; the parent's /dev/null is closed in both cases.
  if (pid != 0) {
    if (devNull >= 0) close(devNull);
    return pid;
  }
  // The child.
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited across fork and execve, so it is emptied for the program to start
  // with no signal blocked.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // stdin always reads from /dev/null, so a program that reads input sees end of file.
  if (devNull >= 0) dup2(devNull, 0);
  const int out = output >= 0 ? output : devNull;
  if (out >= 0) {
    dup2(out, 1);
    // With no output given, stdout and stderr both go to /dev/null.
    dup2(stderrToNull && devNull >= 0 ? devNull : out, 2);
  }
  if (fd3 >= 0) {
    // dup2 of a descriptor onto itself leaves its close-on-exec flag in place, so a descriptor
    // already numbered 3 has the flag cleared instead.
    if (fd3 == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(fd3, 3);
    }
  }
  // Inherited descriptors up to 1023 are closed, 3 included when it is not passed on.
  for (int fd = fd3 >= 0 ? 4 : 3; fd < 1024; ++fd) close(fd);
  // 126 for a directory that cannot be entered and 127 for a program that cannot be executed, the
  // codes the shell uses.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  execve(file.c_str(), argv.data(), envp.data());
  _exit(127);
}

}  // namespace

std::vector<std::string> ProgramEnvironment(const std::string& display, int serverPort,
                                            const std::optional<std::string>& certificate, const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root + "/home", ec);
  std::filesystem::create_directories(root + "/xdg-runtime", ec);
  // The XDG base directory rules require a runtime directory that only its owner can reach, mode
  // 0700.
  chmod((root + "/xdg-runtime").c_str(), 0700);
  const char* asan = std::getenv("ASAN_OPTIONS");
  // OMBRISK_FTP_PASSWORD is removed, and so is the certificate when it is nullopt; detect_leaks=0
  // comes first and the caller's ASAN_OPTIONS follow, so halt_on_error=1 gives
  // detect_leaks=0:halt_on_error=1.
  return EnvironmentWith({
      {"DISPLAY", display},
      {"QT_QPA_PLATFORM", "xcb"},
      {"OMBRISK_SERVER_HOST", "127.0.0.1:" + std::to_string(serverPort)},
      {"OMBRISK_PUBLISHER_CERT", certificate},
      {"OMBRISK_FTP_PASSWORD", std::nullopt},
      {"ASAN_OPTIONS", std::string("detect_leaks=0") + (asan && *asan ? std::string(":") + asan : "")},
      {"HOME", root + "/home"},
      {"XDG_CONFIG_HOME", root + "/home/.config"},
      {"XDG_CACHE_HOME", root + "/home/.cache"},
      {"XDG_RUNTIME_DIR", root + "/xdg-runtime"},
  });
}

pid_t Spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
  int output = -1;
  if (!options.outputFile.empty()) {
    // Opened for appending, so several processes or restarts share one log without overwriting it.
    output = open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output < 0) return -1;
  }
  const pid_t pid = SpawnWith(args, options.env, options.cwd, output, false, -1);
  // The child holds its own copy through dup2, so the parent's is closed whether or not the spawn
  // worked.
  if (output >= 0) close(output);
  return pid;
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  int status = 0;
  const bool ended = WaitUntil(
      [&] {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // ECHILD, a child already reaped elsewhere, also ends the wait.
        return r == pid || (r < 0 && errno == ECHILD);
      },
      limit);
  if (ended) return status;
  // At the limit the child is killed and reaped, so no zombie remains, and nullopt reports the
  // timeout.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

bool IsRunning(pid_t pid) {
  if (pid <= 0) return false;
  // Zeroed first: with WNOHANG and no ended child the structure is left as the implementation
  // chooses, so a zero si_pid is what marks the child as still running.
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  // Any error, such as ECHILD for a pid already reaped or not a child of this process, counts as
  // not running.
  if (r != 0) return false;
  return info.si_pid == 0;
}

std::string DescribeStatus(const std::optional<int>& status) {
  // For WaitExit's result in test messages; a status from exit(3) gives "exit code 3".
  if (!status) return "still running at the limit (killed)";
  if (WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "ended by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

Child::~Child() {
  // A child never waited for is killed and reaped, so a test that stops early leaves no process
  // behind.
  if (pid_ > 0 && !collected_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || collected_) return std::nullopt;
  // Set before waiting, so a second Wait or the destructor never acts on a pid already reaped,
  // even when this wait timed out and killed it.
  collected_ = true;
  return WaitExit(pid_, limit);
}

// Success only for a normal exit with code 0; a timeout (no status) or a signal counts as failure.
bool CommandResult::ok() const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

CommandResult RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         std::chrono::milliseconds limit) {
  CommandResult result;
  int fds[2];
  // Both ends are close-on-exec; the child gets the write end as stdout through dup2, whose copy
  // drops the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = SpawnWith(args, env, "", fds[1], true, -1);
  // Unless the parent closes its write end, read would never see end of file after the child
  // exits.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // Polls in slices of at most 100 ms so the deadline is checked again; EINTR and an empty slice
    // just loop.
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file, once every writer has closed the pipe, or a read error stops the reading.
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The wait gets what is left of the limit but at least 100 ms, so a child that closed its output
  // just at the deadline can still be reaped; one still running after that is killed.
  result.status = WaitExit(pid, std::max(left, std::chrono::milliseconds(100)));
  return result;
}

// ---------------------------------------------------------------------------------------------
// The X server

VirtualDisplay::VirtualDisplay(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // 1280 by 800 gives "1280x800x24", a screen 24 bits deep. With -displayfd Xvfb picks a free
  // display number itself and writes it, ended by a newline, to descriptor 3, the pipe's write end
  // here.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -noreset: the server would otherwise reset itself whenever its last client leaves (every
  // xdotool call does), and a program connecting during that reset is refused.
  pid_ = SpawnWith({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen},
                   EnvironmentWith({}), "", -1, true, fds[1]);
  // The parent closes its write end, so a server that dies before writing makes read return end of
  // file at once.
  close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // The number is read one byte at a time up to the newline, so "99\n" gives ":99"; on timeout, a
  // server that never started, early end of file or an empty number, display_ stays empty.
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') {
      if (!number.empty()) display_ = ":" + number;
      break;
    }
    number += c;
  }
  close(fds[0]);
}

VirtualDisplay::~VirtualDisplay() {
  // Killed, not asked to end: an X server that shuts down in order removes its socket file last,
  // and by then another run's server may have taken the same display number and bound a socket
  // at that path, which the late removal would take from it. A killed server leaves a stale lock
  // and socket that the next server of that number replaces.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5s);
  }
}

// ---------------------------------------------------------------------------------------------
// The Wayland compositor

bool Compositor::Installed() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  bool weston = false;
  // Checked on PATH first, so a machine without weston costs no child process; the --version run
  // then shows that the program actually starts.
  for (std::string dir; std::getline(dirs, dir, ':') && !weston;)
    weston = access(((dir.empty() ? "." : dir) + "/weston").c_str(), X_OK) == 0;
  if (!weston) return false;
  const CommandResult r = RunCommand({"weston", "--version"}, EnvironmentWith({}), 10s);
  return r.ok();
}

Compositor::Compositor(const std::string& display, const std::string& root, int width, int height) {
  std::error_code ec;
  runtimeDir_ = root + "/compositor-runtime";
  fs::create_directories(runtimeDir_, ec);
  // Mode 0700, as the XDG rules require of a runtime directory.
  chmod(runtimeDir_.c_str(), 0700);
  log_ = root + "/compositor.log";
  // A name of its own, so that nothing else on the machine is reached by mistake.
  socket_ = "ombrisk-test-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this) & 0xFFFF);
  const std::string config = root + "/weston.ini";
  char colour[16];
  // An opaque colour: 0xff alpha in front of at least six hex digits, weston's ARGB form.
  std::snprintf(colour, sizeof colour, "0xff%06x", kBackground);
  // idle-time=0 and locking=false keep the screen from blanking or locking during a long test, and
  // with no animations windows appear in their final state at once.
  WriteFile(config, std::string("[core]\nidle-time=0\n[shell]\nbackground-color=") + colour +
                        "\npanel-position=none\nlocking=false\nanimation=none\nclose-animation=none\n"
                        "startup-animation=none\nfocus-animation=none\n[keyboard]\nkeymap_layout=us\n");
  // weston runs as an X client on display, so inherited Wayland variables are removed and it
  // cannot attach to another session's compositor.
  const std::vector<std::string> env = EnvironmentWith({{"DISPLAY", display},
                                                        {"XDG_RUNTIME_DIR", runtimeDir_},
                                                        {"WAYLAND_DISPLAY", std::nullopt},
                                                        {"WAYLAND_SOCKET", std::nullopt},
                                                        {"HOME", root},
                                                        {"XDG_CONFIG_HOME", root + "/.config"}});
  SpawnOptions options;
  options.env = env;
  options.outputFile = log_;
  // The pixman renderer: no GL needed on the machine.
  pid_ = Spawn({"weston", "--backend=x11-backend.so", "--use-pixman", "--socket=" + socket_, "--width=" + std::to_string(width),
                "--height=" + std::to_string(height), "--config=" + config, "--idle-time=0"},
               options);
  if (pid_ <= 0) return;
  // Ready once a client gets its globals, the desktop (its shell client) drawn.
  ok_ = WaitUntil(
      [&] {
        // A compositor that has exited ends the wait at once, and the IsRunning check after it
        // makes ok_ false.
        if (!IsRunning(pid_)) return true;
        if (!fs::exists(runtimeDir_ + "/" + socket_)) return false;
        const CommandResult r = RunCommand({"weston-info"}, EnvironmentWith({{"XDG_RUNTIME_DIR", runtimeDir_},
                                                                              {"WAYLAND_DISPLAY", socket_},
                                                                              {"DISPLAY", std::nullopt}}),
                                           5s);
        // xdg_wm_base among the listed globals shows that the desktop shell has started, not just
        // that the socket exists.
        return r.ok() && r.out.find("xdg_wm_base") != std::string::npos;
      },
      30s) &&
        IsRunning(pid_);
  if (ok_) std::this_thread::sleep_for(500ms);  // the shell client draws the desktop
}

Compositor::~Compositor() {
  if (pid_ > 0) {
    // SIGTERM lets weston shut down in order; its socket has a name of its own in this run's
    // runtime directory.
    kill(pid_, SIGTERM);
    if (!WaitExit(pid_, 5s)) return;  // killed by WaitExit
  }
}

// Everything weston wrote to stdout and stderr; empty when the log cannot be read.
std::string Compositor::Log() const { return ReadFile(log_); }

std::vector<std::string> WaylandProgramEnvironment(const Compositor& compositor, int serverPort,
                                                   const std::optional<std::string>& certificate,
                                                   const std::string& root) {
  std::vector<std::string> env = ProgramEnvironment("", serverPort, certificate, root);
  std::vector<std::string> out;
  // DISPLAY, QT_QPA_PLATFORM, XDG_RUNTIME_DIR and any inherited WAYLAND_DISPLAY are dropped so
  // each appears once below, aimed at the compositor's socket and runtime directory.
  for (const std::string& e : env) {
    const std::string name = e.substr(0, e.find('='));
    if (name != "DISPLAY" && name != "QT_QPA_PLATFORM" && name != "XDG_RUNTIME_DIR" && name != "WAYLAND_DISPLAY")
      out.push_back(e);
  }
  out.push_back("QT_QPA_PLATFORM=wayland");
  out.push_back("WAYLAND_DISPLAY=" + compositor.socket());
  out.push_back("XDG_RUNTIME_DIR=" + compositor.runtimeDir());
  return out;
}

// ---------------------------------------------------------------------------------------------
// The window manager

WindowManager::WindowManager(const std::string& display, const std::string& home) {
  std::error_code ec;
  fs::create_directories(home + "/.config", ec);
  fs::create_directories(home + "/.cache", ec);
  const std::vector<std::string> env = EnvironmentWith({{"DISPLAY", display},
                                                        {"HOME", home},
                                                        {"XDG_CONFIG_HOME", home + "/.config"},
                                                        {"XDG_CACHE_HOME", home + "/.cache"}});
  // --sm-disable keeps openbox from connecting to a session manager; its stdout and stderr go to
  // /dev/null.
  pid_ = SpawnWith({"openbox", "--sm-disable"}, env, "", -1, true, -1);
  if (pid_ <= 0) return;
  // Running once the root window names the window manager's check window.
  ok_ = WaitUntil(
      [&] {
        if (!IsRunning(pid_)) return true;
        const CommandResult r = RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env, 5s);
        // openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the screen, and
        // xprop prints "window id" only when the property is set.
        return r.ok() && r.out.find("window id") != std::string::npos;
      },
      15s) && IsRunning(pid_);
}

WindowManager::~WindowManager() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5s);
  }
}

// ---------------------------------------------------------------------------------------------
// xdotool

Desktop::Desktop(std::string display)
    : display_(std::move(display)), env_(EnvironmentWith({{"DISPLAY", display_}})) {}

// Every call runs with only DISPLAY changed, a 10 s limit and stdout captured.
CommandResult Desktop::Xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"xdotool"};
  full.insert(full.end(), args.begin(), args.end());
  return RunCommand(full, env_, 10s);
}

namespace {

// The window ids that an xdotool search printed, one a line.
std::vector<std::string> WindowIds(const std::string& out) {
  std::vector<std::string> ids;
  std::stringstream lines(out);
  std::string line;
  // Lines that are not all digits, such as messages xdotool prints, are skipped; ids keep
  // xdotool's order.
  while (std::getline(lines, line))
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ids.push_back(line);
  return ids;
}

}  // namespace

std::vector<std::string> Desktop::FindWindows(const std::string& titleRegex) const {
  // --onlyvisible leaves out unmapped windows, and xdotool matches the title as a regular
  // expression.
  return WindowIds(Xdotool({"search", "--onlyvisible", "--name", titleRegex}).out);
}

std::string Desktop::WaitForWindow(const std::string& titleRegex, std::chrono::milliseconds limit) const {
  std::string id;
  WaitUntil(
      [&] {
        const auto ids = FindWindows(titleRegex);
        // The first visible match wins; an empty id means none appeared within limit.
        if (!ids.empty()) id = ids.front();
        return !id.empty();
      },
      limit);
  return id;
}

bool Desktop::WaitUntilGone(const std::string& titleRegex, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return FindWindows(titleRegex).empty(); }, limit);
}

std::string Desktop::WindowName(const std::string& window) const {
  const CommandResult r = Xdotool({"getwindowname", window});
  if (!r.ok()) return {};
  // Trailing newline and carriage return are trimmed so the name compares directly with a title; a
  // failed call gives the empty name.
  std::string name = r.out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

std::optional<WindowGeometry> Desktop::Geometry(const std::string& window) const {
  const CommandResult r = Xdotool({"getwindowgeometry", "--shell", window});
  if (!r.ok()) return std::nullopt;
  WindowGeometry g;
  int found = 0;
  std::stringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    // Other keys of --shell output, such as WINDOW and SCREEN, are ignored, and atoi gives 0 for a
    // value that is not a number.
    if (key == "X") g.x = value, ++found;
    else if (key == "Y") g.y = value, ++found;
    else if (key == "WIDTH") g.width = value, ++found;
    else if (key == "HEIGHT") g.height = value, ++found;
  }
  // All four of X, Y, WIDTH and HEIGHT are needed, otherwise no geometry.
  if (found != 4) return std::nullopt;
  return g;
}

bool Desktop::PressKeyIn(const std::string& window, const std::string& key) const {
  // Focusing and the key go in one xdotool call, though unlike TypeIn the focus change is not
  // awaited with --sync.
  return Xdotool({"windowfocus", window, "key", key}).ok();
}

bool Desktop::TypeIn(const std::string& window, const std::string& text) const {
  // --sync waits until the window has the focus; keystrokes then come 10 ms apart.
  return Xdotool({"windowfocus", "--sync", window, "type", "--delay", "10", text}).ok();
}

bool Desktop::PressKey(const std::string& key) const { return Xdotool({"key", key}).ok(); }

std::string Desktop::FocusedWindow() const {
  // With -f xdotool reports the window that holds the focus itself; no parseable id gives the
  // empty string.
  const auto ids = WindowIds(Xdotool({"getwindowfocus", "-f"}).out);
  return ids.empty() ? std::string() : ids.front();
}

std::string Desktop::Properties(const std::string& window, const std::vector<std::string>& names) const {
  // xprop's output comes back unparsed; with no names it lists every property of the window.
  std::vector<std::string> args = {"xprop", "-id", window};
  args.insert(args.end(), names.begin(), names.end());
  return RunCommand(args, env_, 10s).out;
}

bool Desktop::ClickAt(int x, int y) const {
  // --sync waits until the pointer has reached the point before button 1 is clicked.
  return Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}).ok();
}

bool Desktop::Drag(const std::vector<std::pair<int, int>>& points) const {
  if (points.empty()) return false;
  // (10,10),(50,60) gives mousemove --sync 10 10 sleep 0.2 mousedown 1 sleep 0.1 mousemove 50 60
  // sleep 0.2 mouseup 1, so the program sees the press, each move and the release as separate
  // events.
  std::vector<std::string> args = {"mousemove", "--sync", std::to_string(points.front().first),
                                   std::to_string(points.front().second), "sleep", "0.2", "mousedown", "1"};
  for (std::size_t i = 1; i < points.size(); ++i)
    args.insert(args.end(), {"sleep", "0.1", "mousemove", std::to_string(points[i].first), std::to_string(points[i].second)});
  args.insert(args.end(), {"sleep", "0.2", "mouseup", "1"});
  return Xdotool(args).ok();
}

std::vector<std::string> Desktop::AllWindows() const {
  // A search by name passes over windows without a title; one by class sees those too.
  std::vector<std::string> ids = FindWindows(".");
  // An id already found by name is not added again, so each window appears once, name matches
  // first.
  for (const std::string& id : WindowIds(Xdotool({"search", "--onlyvisible", "--class", "."}).out))
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

bool Desktop::MovePointer(const std::vector<std::pair<int, int>>& points) const {
  std::vector<std::string> args;
  for (const auto& [x, y] : points) {
    if (!args.empty()) args.insert(args.end(), {"sleep", "0.03"});
    // No button is pressed, so the program sees plain motion along the points, 30 ms apart and
    // without --sync.
    args.insert(args.end(), {"mousemove", std::to_string(x), std::to_string(y)});
  }
  return Xdotool(args).ok();
}

bool Desktop::Screenshot(const std::string& path) const {
  // ImageMagick's import captures the whole root window of DISPLAY into path, with the file format
  // taken from its extension.
  return RunCommand({"import", "-window", "root", path}, env_, 20s).ok();
}

// ---------------------------------------------------------------------------------------------
// The lock

FileLock::FileLock(const std::string& path, std::chrono::milliseconds limit) {
  // Created when missing, so the first run makes the lock file.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  fchmod(fd_, 0666);  // shared by every user's runs; fails harmlessly on another user's file
  // flock with LOCK_NB is retried through WaitUntil instead of blocking, so a lock held past limit
  // leaves held_ false instead of hanging; the lock belongs to this open file description.
  held_ = WaitUntil([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, limit);
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

}  // namespace omb::test::e2e
