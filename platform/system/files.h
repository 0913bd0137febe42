// The run directory and whole-file reads and writes. Paths are GBK texts; they are converted to
// the file system's names (UTF-8) through GB18030 at this boundary, byte for byte both ways.
//
// A name in the file system is bytes, and not every name is UTF-8: unzip writes a Chinese folder
// name as raw GBK bytes ("\310\355\274\376"). Such bytes keep their value in a path text: each
// byte that is not part of well-formed UTF-8 stands there as 0xFF followed by that byte (0xFF is
// no byte of any GBK or GB18030 text, and as a lead byte it keeps the pair together under the
// double-byte rule). So every name has exactly one path text, the conversion back gives the same
// bytes, and a path built on such a folder names a file inside it. A text that names nothing (bytes
// that are not GB18030 outside such pairs, a pair that is not one, a zero byte) converts to the
// empty name, on which every file operation here fails.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/text/text.h"

namespace omb {

// The directory of the program's executable file, without a trailing separator.
Text GetRunDirectory();

// The path separator of this system, as a text ("/").
Text PathSeparator();

// The whole file, as much as it gives (a file that grows while it is read is read on); an empty
// name, a missing or unreadable file, or a read that fails part-way gives the empty byte list.
Bytes ReadFileBytes(const Text& path);

// Writes the bytes as the whole content of the file. Where it can, the bytes go to a new, hidden
// file of a unique name beside the target, which replaces the target only once everything is on
// disk; a replaced file keeps its permission bits, owner and group, a new one gets 0666 less the
// umask. Where a new file cannot keep what the file was (a folder that takes no new file, an owner
// that cannot be given, further hard links, a file mounted over the name), the file itself is
// written in place, never emptied first: the earlier bytes that the new ones go over (no more than
// the new ones, whatever the earlier length) are read and kept, the room for the new ones is taken
// before its first byte changes (not enough room fails the write there), the new bytes are written
// and made durable, and the length is cut last; when a step before the cut fails (a short write, a
// failing disk, fsync, the cut itself) the kept bytes and the earlier length are put back. So on
// every route a failed write leaves an earlier file with exactly its earlier bytes, under every
// name it has, and leaves no new file behind (unless the disk fails the putting back as well); the
// memory a write takes follows the new bytes, never the earlier file. A file that may be written
// but not read cannot be kept so and is not written in place ("没有读取权限"). A symbolic link is
// never replaced: the file it leads to is written, through any chain of links, and made where it
// is missing, in the folder the link points into; links that lead round in a circle fail
// ("链接形成了循环，找不到文件"). Only a regular file is written over or replaced: a name that
// stands for anything else, itself or through links (a FIFO, a device, a socket), fails ("不是普通文件")
// and stays as it is, as does a folder; a FIFO is never waited on. A folder that is there but
// takes no new file at all (the kernel's /proc) fails ("文件夹中不能新建文件"). Returns true when the
// whole list was written; an empty name gives false and touches nothing. On a failure, reason
// (when given) receives why, in words for the user (as DescribeFileError gives them).
bool WriteFileBytes(const Text& path, const Bytes& bytes, Text* reason = nullptr);

// Why a file operation failed, for a system error number (errno), in the program's words for the
// user: "磁盘空间不足" (no room left), "没有写入权限" (no write access), and so on; an error without
// words of its own is named by its number.
Text DescribeFileError(int systemError);

// Deletes the file; false when it could not be deleted.
bool RemoveFile(const Text& path);

// Which file a name stands for: two names of one file have the same identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the regular file that the path itself names; nothing when the path names a
// link (which is never followed), anything else that is not a regular file, or nothing.
std::optional<FileIdentity> RegularFileIdentity(const Text& path);

// The identity of the file that this process runs from; nothing when it cannot be told.
std::optional<FileIdentity> RunningProgramIdentity();

// A regular file opened for reading by its name, without following a link at that name. Whatever
// happens to the name afterwards (a rename, a link put there), the object reads, and stands for,
// the file that was opened. Closed when the object goes.
class OpenedFile {
 public:
  OpenedFile() = default;
  // Invalid when the name is empty, missing, a link, or not a regular file.
  static OpenedFile OpenNoFollow(const Text& path);
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  bool valid() const { return fd_ >= 0; }
  // The open descriptor (close-on-exec), for the platform's own use; -1 when invalid.
  int descriptor() const { return fd_; }
  FileIdentity identity() const { return identity_; }
  // The name it was opened by.
  const Text& path() const { return path_; }

 private:
  int fd_ = -1;
  FileIdentity identity_;
  Text path_;
};

// Deletes the name only while it still names the regular file of that identity: a link, another
// file or a directory at the name is left alone (and a link is never followed). True when deleted.
bool RemoveFileIfSame(const Text& path, const FileIdentity& identity);

// True when a file (or anything else) exists at the path.
bool FileExists(const Text& path);

// The file system's name for a path text (empty when the text names nothing), and back. Each is
// the other's exact inverse.
std::string ToNativePath(const Text& path);
Text FromNativePath(const std::string& native);

// Tests only: how the file system fails every WriteFileBytes from now on.
struct WriteFaultsForTests {
  std::int64_t failAfterBytes = -1;  // writing fails once this many bytes are in the file (-1: never)
  int writeError = ENOSPC;           // the error of that failure (ENOSPC: as on a full disk)
  bool noReserving = false;          // no room can be taken ahead, as on a file system without fallocate
  int truncateError = 0;             // setting a written-over file's new length fails so (0: never)
  int syncError = 0;                 // making the written file durable fails so (0: never)
};
void SetWriteFaultsForTests(const WriteFaultsForTests& faults);

// Tests only: every WriteFileBytes fails once it has put this many bytes into its file, as on a
// full disk, and fails in no other way. -1 (the default) turns every fault off.
void SetWriteFailureForTests(std::int64_t failAfterBytes);

}  // namespace omb
