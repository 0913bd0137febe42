// The run directory and whole-file reads and writes. Paths are GBK texts; they are converted to
// the file system's names (UTF-8) through GB18030 at this boundary.
#pragma once

#include "platform/text.h"

namespace omb {

// The directory of the program's executable file, without a trailing separator.
Text GetRunDirectory();

// The path separator of this system, as a text ("/").
Text PathSeparator();

// The whole file; an empty name, a missing or unreadable file gives the empty byte list.
Bytes ReadFileBytes(const Text& path);

// Writes the bytes as the whole content of the file. The bytes go to a new, hidden file of a unique
// name beside the target, which replaces the target only once everything is on disk, so a failure
// part-way (a full disk) leaves an earlier file exactly as it was and removes the new one. A replaced
// file keeps its permission bits, owner and group; a new one gets 0666 less the umask. Where that
// cannot keep what the file was (a folder that takes no new file, an owner that cannot be given,
// further hard links), the file itself is truncated and written, and a failure part-way may leave it
// shorter. Returns true when the whole list was written; an empty name gives false and touches
// nothing.
bool WriteFileBytes(const Text& path, const Bytes& bytes);

// Deletes the file; false when it could not be deleted.
bool RemoveFile(const Text& path);

// True when a file (or anything else) exists at the path.
bool FileExists(const Text& path);

// The file system's name for a path text, and back.
std::string ToNativePath(const Text& path);
Text FromNativePath(const std::string& native);

// Tests only: from now on every WriteFileBytes fails once it has put this many bytes into its file,
// as on a full disk. -1 (the default) turns the failure off.
void SetWriteFailureForTests(std::int64_t failAfterBytes);

}  // namespace omb
