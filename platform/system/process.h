// Ending another process by name and starting a file.
#pragma once

#include "platform/system/files.h"
#include "platform/text/text.h"

namespace omb {

// Looks first for a top-level window whose title is exactly name (on an X11 display) and takes its
// process; otherwise the first process whose executable file name equals name, letter case
// ignored. Terminates that process. The calling process itself is always passed over.
// Returns true when a process was terminated.
//
// In detail: the window search runs when DISPLAY is set and libX11.so.6 can be loaded at run time;
// it reads the children of the root window and their children (window-manager frames), compares
// _NET_WM_NAME (UTF-8), else WM_NAME, with name converted to UTF-8, and takes the process from
// _NET_WM_PID, passing over windows whose WM_CLIENT_MACHINE names another host. The process search
// goes through /proc in ascending id order, comparing the file name of /proc/<id>/exe (or, when
// that link cannot be read, /proc/<id>/comm, trusted only for names under 15 bytes since the
// kernel cuts it there); processes that already ended (zombies) are passed over, as is one that
// may not be signalled, the search going on to the next. Terminating is SIGTERM, then SIGKILL
// when the process is still there 500 ms later; this waits at most about 1 s in all.
bool TerminateProcessByName(const Text& name);

// Makes the file executable and starts it detached, with no arguments, in this process's current
// directory. Returns true when it was started.
//
// In detail: execute permission is added for owner, group and others, the other mode bits kept.
// The file is executed directly (never through a shell; argv[0] is the path, nothing else), in a
// session of its own (double fork, so it is never left as our zombie), with default signal
// handling, stdin from /dev/null, stdout and stderr inherited and every other descriptor closed.
// True means exec succeeded; a missing file, a directory, a file the system cannot execute (no
// interpreter line, missing interpreter) gives false. Waits at most 5 s for exec to report.
bool ShellExecuteFile(const Text& path);

// The same for an opened file: exactly the opened file is started (executed through its
// descriptor), whatever its name names meanwhile; argv[0] is the name it was opened by. A program
// with an interpreter line gets the opened file as its script too: the interpreter reads it as
// /dev/fd/<n>, a descriptor that the started program then holds (a binary program holds none).
// An invalid file gives false.
bool ShellExecuteFile(const OpenedFile& file);

}  // namespace omb
