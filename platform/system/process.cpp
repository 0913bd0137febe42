// Ending another process by name and starting a file, on Linux.
//
// TerminateProcessByName looks on the X11 display first (when DISPLAY is set and libX11 can be
// loaded at run time, so the program has no build or run dependency on it), then through /proc.
// A process found is sent SIGTERM; when it is still there after kTermGrace it is sent SIGKILL and
// given kKillGrace more. Signals go through a pidfd where the kernel has them, so a process that
// ends and whose id is reused meanwhile is never hit by mistake.
//
// ShellExecuteFile starts the file itself (never through a shell: the path is data), detached by
// a double fork into a session of its own, with stdin from /dev/null; stdout and stderr are
// inherited, every other descriptor is closed. Whether exec succeeded comes back through a
// close-on-exec pipe.
#include "platform/system/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/system/files.h"

namespace omb {
namespace {

// How long a process gets to end after SIGTERM before SIGKILL, and after SIGKILL before we stop
// waiting. A program asked to close normally does so well within half a second.
constexpr int kTermGraceMs = 500;
constexpr int kKillGraceMs = 500;
// How long ShellExecuteFile waits for the started file's exec to succeed or fail.
constexpr int kExecReportMs = 5000;

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- process state

// The state letter of /proc/<pid>/stat, or nothing when the process is gone.
std::optional<char> ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::size_t close = line.rfind(')');  // the command name may itself hold ')' or spaces
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Gone, or a zombie waiting to be collected by its parent: either way it has ended.
bool HasEnded(pid_t pid) {
  auto state = ProcessState(pid);
  return !state || *state == 'Z' || *state == 'X';
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSignal(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
  (void)fd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// Waits up to ms for the process to end.
bool WaitForEnd(pid_t pid, int pidfd, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (HasEnded(pid)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return HasEnded(pid);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;  // a pidfd turns readable when its process ends
      if (r < 0 && errno != EINTR) SleepMs(10);
    } else {
      SleepMs(static_cast<int>(std::min<long long>(left, 10)));
    }
  }
}

// SIGTERM, then SIGKILL when needed. True when the process was signalled and has ended (or was
// sent SIGKILL, which it cannot survive).
bool Terminate(pid_t pid) {
  if (pid <= 0 || pid == getpid()) return false;
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0 && errno != ENOSYS) return false;  // gone already, or not ours to see
  auto send = [&](int sig) { return pidfd >= 0 ? PidfdSignal(pidfd, sig) == 0 : kill(pid, sig) == 0; };
  bool ended = false;
  if (send(SIGTERM)) {
    ended = WaitForEnd(pid, pidfd, kTermGraceMs);
    if (!ended && send(SIGKILL)) {
      WaitForEnd(pid, pidfd, kKillGraceMs);
      ended = true;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return ended;
}

// --- X11, loaded at run time

using XDisplay = void;
using XWindow = unsigned long;
using XAtom = unsigned long;
using XErrorHandlerFn = int (*)(XDisplay*, void*);

struct Xlib {
  void* handle = nullptr;
  XDisplay* (*OpenDisplay)(const char*) = nullptr;
  int (*CloseDisplay)(XDisplay*) = nullptr;
  XWindow (*DefaultRootWindow)(XDisplay*) = nullptr;
  int (*QueryTree)(XDisplay*, XWindow, XWindow*, XWindow*, XWindow**, unsigned int*) = nullptr;
  int (*GetWindowProperty)(XDisplay*, XWindow, XAtom, long, long, int, XAtom, XAtom*, int*,
                           unsigned long*, unsigned long*, unsigned char**) = nullptr;
  XAtom (*InternAtom)(XDisplay*, const char*, int) = nullptr;
  int (*Free)(void*) = nullptr;
  XErrorHandlerFn (*SetErrorHandler)(XErrorHandlerFn) = nullptr;
  int (*Sync)(XDisplay*, int) = nullptr;

  bool Load() {
    handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    auto get = [&](auto& fn, const char* symbol) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, symbol));
      return fn != nullptr;
    };
    return get(OpenDisplay, "XOpenDisplay") && get(CloseDisplay, "XCloseDisplay") &&
           get(DefaultRootWindow, "XDefaultRootWindow") && get(QueryTree, "XQueryTree") &&
           get(GetWindowProperty, "XGetWindowProperty") && get(InternAtom, "XInternAtom") &&
           get(Free, "XFree") && get(SetErrorHandler, "XSetErrorHandler") && get(Sync, "XSync");
  }
  ~Xlib() {
    if (handle) dlclose(handle);
  }
};

// A window can vanish between listing it and reading its properties; the default handler would
// end the whole program over that, this one just lets the call fail.
int IgnoreXError(XDisplay*, void*) { return 0; }

constexpr XAtom kXaCardinal = 6;
constexpr XAtom kXaString = 31;
constexpr XAtom kXaWmClientMachine = 36;
constexpr XAtom kXaWmName = 39;

struct XProperty {
  XAtom type = 0;
  int format = 0;
  std::string bytes;        // format 8
  std::vector<long> items;  // format 32 (Xlib hands those out as longs)
};

std::optional<XProperty> ReadProperty(Xlib& x, XDisplay* d, XWindow w, XAtom property) {
  XAtom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Titles longer than 64 KiB are not titles anyone could mean.
  if (x.GetWindowProperty(d, w, property, 0, 16384, 0, 0 /* AnyPropertyType */, &type, &format,
                          &count, &after, &data) != 0)
    return std::nullopt;
  std::optional<XProperty> result;
  if (data && type != 0) {
    result.emplace();
    result->type = type;
    result->format = format;
    if (format == 8) {
      result->bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (format == 32) {
      const long* items = reinterpret_cast<const long*>(data);
      result->items.assign(items, items + count);
    }
  }
  if (data) x.Free(data);
  return result;
}

std::string Latin1ToUtf8(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct XAtoms {
  XAtom netWmName, netWmPid, utf8String;
};

std::optional<std::string> WindowTitle(Xlib& x, XDisplay* d, XWindow w, const XAtoms& atoms) {
  if (atoms.netWmName) {
    auto p = ReadProperty(x, d, w, atoms.netWmName);
    if (p && p->format == 8 && p->type == atoms.utf8String) return p->bytes;
  }
  auto p = ReadProperty(x, d, w, kXaWmName);
  if (!p || p->format != 8) return std::nullopt;
  if (p->type == kXaString) return Latin1ToUtf8(p->bytes);
  return p->bytes;  // UTF8_STRING, or COMPOUND_TEXT, which is ASCII for ASCII titles
}

// A process id only means something on the machine that set it: a window whose client says it
// runs on another host is not ours to end.
bool ClientIsLocal(Xlib& x, XDisplay* d, XWindow w) {
  auto machine = ReadProperty(x, d, w, kXaWmClientMachine);
  if (!machine || machine->format != 8 || machine->bytes.empty()) return true;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return true;
  std::string client = machine->bytes;
  while (!client.empty() && client.back() == '\0') client.pop_back();
  return client == host;
}

std::optional<pid_t> WindowPid(Xlib& x, XDisplay* d, XWindow w, const XAtoms& atoms) {
  if (!atoms.netWmPid || !ClientIsLocal(x, d, w)) return std::nullopt;
  auto p = ReadProperty(x, d, w, atoms.netWmPid);
  if (!p || p->format != 32 || p->type != kXaCardinal || p->items.empty()) return std::nullopt;
  long pid = p->items[0];
  if (pid <= 0 || pid > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::vector<XWindow> Children(Xlib& x, XDisplay* d, XWindow w) {
  XWindow root = 0, parent = 0;
  XWindow* list = nullptr;
  unsigned int count = 0;
  std::vector<XWindow> out;
  if (x.QueryTree(d, w, &root, &parent, &list, &count) != 0 && list) out.assign(list, list + count);
  if (list) x.Free(list);
  return out;
}

// The processes of the top-level windows titled exactly titleUtf8, in the order found: the
// children of the root, each followed by its own children (a window manager's frame holds the
// client window one level down).
std::vector<pid_t> WindowProcesses(const std::string& titleUtf8) {
  std::vector<pid_t> pids;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return pids;
  Xlib x;
  if (!x.Load()) return pids;
  XDisplay* d = x.OpenDisplay(display);
  if (!d) return pids;
  XErrorHandlerFn previous = x.SetErrorHandler(IgnoreXError);
  XAtoms atoms{x.InternAtom(d, "_NET_WM_NAME", 1), x.InternAtom(d, "_NET_WM_PID", 1),
               x.InternAtom(d, "UTF8_STRING", 1)};
  auto consider = [&](XWindow w) {
    auto title = WindowTitle(x, d, w, atoms);
    if (!title || *title != titleUtf8) return;
    if (auto pid = WindowPid(x, d, w, atoms)) pids.push_back(*pid);
  };
  for (XWindow top : Children(x, d, x.DefaultRootWindow(d))) {
    consider(top);
    for (XWindow inner : Children(x, d, top)) consider(inner);
  }
  x.Sync(d, 0);  // collect any late errors while our handler is in place
  x.SetErrorHandler(previous);
  x.CloseDisplay(d);
  return pids;
}

// --- /proc

std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = readdir(dir)) {
    const char* n = entry->d_name;
    if (!*n) continue;
    bool digits = true;
    for (const char* c = n; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (!digits || std::strlen(n) > 9) continue;
    pids.push_back(static_cast<pid_t>(std::atol(n)));
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The file name of the process's executable: the link /proc/<pid>/exe when it can be read,
// otherwise /proc/<pid>/comm (which the kernel cuts to 15 bytes).
std::optional<std::string> ExecutableName(pid_t pid, bool& fromComm) {
  const std::string base = "/proc/" + std::to_string(pid);
  char target[4096];
  ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string link(target, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (link.size() > deleted.size() && link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0)
      link.resize(link.size() - deleted.size());
    fromComm = false;
    return BaseName(link);
  }
  std::ifstream in(base + "/comm");
  std::string comm;
  if (!in || !std::getline(in, comm)) return std::nullopt;
  fromComm = true;
  return comm;
}

bool TerminateByExecutableName(const std::string& nameUtf8) {
  const pid_t self = getpid();
  for (pid_t pid : AllProcesses()) {
    if (pid == self || HasEnded(pid)) continue;
    bool fromComm = false;
    auto exe = ExecutableName(pid, fromComm);
    if (!exe || !EqualIgnoringCase(*exe, nameUtf8)) continue;
    // comm is a cut name: a longer name would only match its first 15 bytes, so when the
    // executable link is hidden from us a name of 15 bytes or more is not trusted to comm.
    if (fromComm && nameUtf8.size() >= 15) continue;
    if (Terminate(pid)) return true;
  }
  return false;
}

// --- starting a file

int CloseRange(unsigned first, unsigned last) {
#ifdef SYS_close_range
  return static_cast<int>(syscall(SYS_close_range, first, last, 0));
#else
  (void)first;
  (void)last;
  errno = ENOSYS;
  return -1;
#endif
}

// Closes every descriptor from 3 on except keepA and keepB (either may be -1).
void CloseAllBut(int keepA, int keepB, int maxFd) {
  int lo = keepA < keepB ? keepA : keepB;
  int hi = keepA < keepB ? keepB : keepA;
  if (lo < 3) lo = -1;
  if (hi < 3) hi = -1;
  if (lo == hi) lo = -1;
  if (lo < 0) std::swap(lo, hi);  // one kept descriptor at most: it is in lo
  bool ranged = true;
  unsigned from = 3;
  for (int keep : {lo, hi}) {
    if (keep < 0) continue;
    const unsigned k = static_cast<unsigned>(keep);
    if (k > from) ranged = ranged && CloseRange(from, k - 1) == 0;
    from = k + 1;
  }
  ranged = ranged && CloseRange(from, ~0u) == 0;
  if (!ranged) {
    for (int fd = 3; fd < maxFd; ++fd)
      if (fd != keepA && fd != keepB) close(fd);
  }
}

// In the started process, before exec: only async-signal-safe calls from here on. Executes the
// path, or, when execFd is 0 or above, the file open there (kept open across exec when
// keepExecFd, so that an interpreter can read it).
[[noreturn]] void ExecInChild(const char* path, int execFd, bool keepExecFd, char* const argv[], int devNull,
                              int report, int maxFd) {
  // Handlers are reset by exec anyway; ignored signals and the blocked mask would carry over.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // dup2 onto itself would keep the close-on-exec flag, so that case clears it instead.
  if ((devNull == 0 ? fcntl(0, F_SETFD, 0) : dup2(devNull, 0)) < 0) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  // Keep 0, 1, 2, the report pipe (close-on-exec) and the file to execute; close everything else.
  CloseAllBut(report, execFd, maxFd);
  if (execFd >= 0) {
    if (keepExecFd && fcntl(execFd, F_SETFD, 0) < 0) {
      int e = errno;
      (void)!write(report, &e, sizeof e);
      _exit(127);
    }
    fexecve(execFd, argv, environ);
  } else {
    execv(path, argv);
  }
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

// Starts the path (execFd -1) or the file open at execFd, detached; true when exec succeeded.
bool Spawn(const std::string& native, int execFd, bool keepExecFd) {
  // Everything the children need is made before fork.
  std::string arg0 = native;
  char* argv[] = {arg0.data(), nullptr};
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return false;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    close(devNull);
    return false;
  }
  rlimit limit{};
  int maxFd = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));

  pid_t child = fork();
  if (child == 0) {
    // First child: a session of its own, then the real child, then out of the way so the started
    // program is adopted by init and never left as our zombie.
    close(pipeFds[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) ExecInChild(native.c_str(), execFd, keepExecFd, argv, devNull, pipeFds[1], maxFd);
    if (grandchild < 0) {
      int e = errno;
      (void)!write(pipeFds[1], &e, sizeof e);
      _exit(1);
    }
    _exit(0);
  }
  close(pipeFds[1]);
  close(devNull);
  if (child < 0) {
    close(pipeFds[0]);
    return false;
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }

  // Nothing but end-of-file means exec succeeded; an errno value means it did not.
  int error = 0;
  std::size_t got = 0;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExecReportMs);
  while (!finished) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(pipeFds[0], reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = true;
    } else {
      got += static_cast<std::size_t>(n);
      if (got == sizeof error) finished = true;
    }
  }
  close(pipeFds[0]);
  return finished && got == 0;
}

}  // namespace

bool TerminateProcessByName(const Text& name) {
  if (name.empty()) return false;
  // A name that does not convert matches no title and no file name.
  const std::optional<std::string> converted = ToUtf8Checked(name);
  if (!converted) return false;
  const std::string& nameUtf8 = *converted;
  const pid_t self = getpid();
  for (pid_t pid : WindowProcesses(nameUtf8)) {
    if (pid == self) continue;
    if (Terminate(pid)) return true;
  }
  return TerminateByExecutableName(nameUtf8);
}

bool ShellExecuteFile(const Text& path) {
  if (path.empty()) return false;
  const std::string native = ToNativePath(path);
  if (native.empty()) return false;

  struct stat st {};
  if (stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const mode_t wanted = (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH;
  if ((st.st_mode & 07777) != wanted) chmod(native.c_str(), wanted);  // exec tells if this failed
  return Spawn(native, -1, false);
}

bool ShellExecuteFile(const OpenedFile& file) {
  if (!file.valid()) return false;
  const int fd = file.descriptor();
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const mode_t wanted = (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH;
  if ((st.st_mode & 07777) != wanted) fchmod(fd, wanted);  // exec tells if this failed
  // A script is read by its interpreter through /dev/fd/<n>, which needs the descriptor open
  // across exec; a binary is loaded by the kernel from the descriptor itself and needs nothing.
  char head[2] = {};
  const bool script = pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  return Spawn(ToNativePath(file.path()), fd, script);
}

}  // namespace omb
