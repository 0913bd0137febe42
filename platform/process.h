// Ending another process by name and starting a file.
#pragma once

#include "platform/text.h"

namespace omb {

// Looks first for a top-level window whose title is exactly name (on an X11 display) and takes its
// process; otherwise the first process whose executable file name equals name, letter case
// ignored. Terminates that process. The calling process itself is always passed over.
// Returns true when a process was terminated.
bool TerminateProcessByName(const Text& name);

// Makes the file executable and starts it detached, with no arguments, in this process's current
// directory. Returns true when it was started.
bool ShellExecuteFile(const Text& path);

}  // namespace omb
