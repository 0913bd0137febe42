#include "platform/system/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace omb {
namespace {

// The tests' faults (SetWriteFaultsForTests).
std::atomic<std::int64_t> g_failAfterBytes{-1};
std::atomic<int> g_writeError{ENOSPC};
std::atomic<bool> g_noReserving{false};
std::atomic<int> g_truncateError{0};
std::atomic<int> g_syncError{0};

// Marks the whole 2 MiB pages inside a large list's memory for transparent huge pages, before
// anything is written to it: a large file read into it then takes a page fault per 2 MiB instead
// of per 4 KiB.
void OfferHugePages(Bytes& bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes.capacity() < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)bytes;
#endif
}

// The directory part of a native path ("." when it has none, "/" for the root).
std::string DirectoryOf(const std::string& native) {
  const auto slash = native.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

// The process's file creation mask, read without changing it (umask() would, for every thread).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

// Writes the bytes at the offset; 0, or the system's error number of the failure. *done receives
// how many of them are in the file. With failAfter >= 0 the write fails with failError once that
// many are in (the tests' full or failing disk).
int WriteAt(int fd, const std::uint8_t* data, std::size_t size, off_t offset, std::size_t* done,
            std::int64_t failAfter = -1, int failError = ENOSPC) {
  *done = 0;
  while (*done < size) {
    std::size_t chunk = std::min<std::size_t>(size - *done, std::size_t{1} << 20);
    if (failAfter >= 0) {
      const auto limit = static_cast<std::uint64_t>(failAfter);
      const std::uint64_t room = limit > *done ? limit - *done : 0;
      if (room == 0) return failError;
      if (chunk > room) chunk = static_cast<std::size_t>(room);
    }
    const ssize_t n = ::pwrite(fd, data + *done, chunk, offset + static_cast<off_t>(*done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    *done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The new bytes written from the file's start, with the tests' faults.
int WriteNew(int fd, const Bytes& bytes, std::size_t* done) {
  return WriteAt(fd, bytes.data(), bytes.size(), 0, done, g_failAfterBytes.load(), g_writeError.load());
}

// The file's length set; 0, or the error number.
int SetLength(int fd, off_t length) {
  if (const int error = g_truncateError.load()) return error;
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The file's bytes and length made durable; 0, or the error number.
int MakeDurable(int fd) {
  if (const int error = g_syncError.load()) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The written file made durable and closed; 0, or the error number of the first step that failed
// (the descriptor is closed in every case).
int SyncAndClose(int fd, int error) {
  if (error == 0) error = MakeDurable(fd);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// The room for the file's first length bytes taken ahead, its length and bytes unchanged: 0,
// EOPNOTSUPP where the file system cannot do that, or the error number (ENOSPC: not that much room).
int Reserve(int fd, off_t length) {
  if (length == 0) return 0;
  if (g_noReserving.load()) return EOPNOTSUPP;
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) != 0) {
    if (errno == EINTR) continue;
    // Not offered by this file system (EINVAL: not for this mode; the arguments are sound).
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return EOPNOTSUPP;
    return errno;
  }
  return 0;
}

// Gives back room taken ahead past the file's end, which is at `end`: the range [end, to).
void ReleaseBeyond(int fd, off_t end, off_t to) {
  if (to > end) (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end, to - end);
}

// The earlier bytes that the new ones go over, held in memory of their own while the file is
// written: an anonymous mapping, so that memory that cannot be had fails the save (ENOMEM) instead
// of ending the program. Only those bytes can be lost by the write, so they are all that is kept:
// never more than the new bytes, whatever the length of the earlier file.
class KeptBytes {
 public:
  KeptBytes() = default;
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  ~KeptBytes() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }

  // Reads the file's first `length` bytes (fewer where it ends sooner); 0, or the error number.
  int Read(int fd, std::uint64_t length) {
    if (length == 0) return 0;
    if (length > std::numeric_limits<std::size_t>::max() / 2) return ENOMEM;
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) return ENOMEM;
    data_ = static_cast<std::uint8_t*>(memory);
    capacity_ = static_cast<std::size_t>(length);
    while (size_ < capacity_) {
      const ssize_t n = ::pread(fd, data_ + size_, capacity_ - size_, static_cast<off_t>(size_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      size_ += static_cast<std::size_t>(n);
    }
    return 0;
  }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Puts the kept bytes back where the first `changed` new bytes went, and the earlier length (the
// file is never shorter than that before the write has succeeded, so every byte beyond the kept
// ones is still the earlier one), and makes that durable. A part that cannot be written back does
// not stop the parts after it.
void PutBack(int fd, const KeptBytes& kept, std::size_t changed, off_t earlierLength) {
  const std::size_t end = std::min(changed, kept.size());
  constexpr std::size_t kPart = std::size_t{1} << 20;
  for (std::size_t at = 0; at < end; at += kPart) {
    std::size_t done = 0;
    (void)WriteAt(fd, kept.data() + at, std::min(kPart, end - at), static_cast<off_t>(at), &done);
  }
  while (::ftruncate(fd, earlierLength) != 0 && errno == EINTR) {
  }
  (void)::fsync(fd);
}

// No error numbers of the system: a file that may be written but not read, whose earlier bytes
// therefore cannot be kept; a folder that exists but takes no new file at all (the kernel's /proc
// says there is no such file).
constexpr int kNotReadable = -1;
constexpr int kTakesNoNewFile = -2;

// The opened file written in place (see WriteInPlace); 0, or the error number of the failure.
int WriteOpenedInPlace(int fd, const Bytes& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;  // a FIFO or a device put there meanwhile
  const off_t oldLength = st.st_size;
  const auto newLength = static_cast<off_t>(bytes.size());
  KeptBytes kept;
  if (const int error = kept.Read(fd, static_cast<std::uint64_t>(std::min(oldLength, newLength)))) return error;

  // The room for every new byte, taken before the first one changes: a disk without it fails the
  // save here, with the file as it was. A file system that cannot take room ahead goes on without.
  off_t reserved = 0;
  if (const int error = Reserve(fd, newLength); error == 0) {
    reserved = newLength;
  } else if (error != EOPNOTSUPP) {
    ReleaseBeyond(fd, oldLength, newLength);  // whatever part of it was taken
    return error;
  }

  // Written over the earlier bytes and made durable; only then cut to the new length, the last
  // step, which alone gives up the earlier bytes beyond the new end (a longer file is already that
  // long). Until the cut every earlier byte is in the kept ones or still in the file.
  std::size_t written = 0;
  int error = WriteNew(fd, bytes, &written);
  if (error == 0) error = MakeDurable(fd);
  if (error == 0) error = SetLength(fd, newLength);
  if (error == 0) {
    // The cut made durable; the new bytes already are, so a failure here changes nothing more.
    if (newLength < oldLength) (void)::fsync(fd);
    return 0;
  }
  PutBack(fd, kept, written, oldLength);
  ReleaseBeyond(fd, oldLength, reserved);
  return error;
}

// The file itself written: opened without emptying it, the earlier bytes that the new ones go over
// kept, the room for the new ones taken before the first byte changes, the length cut last, and on
// a failure of any step before (a short write, a failing disk, fsync, the cut itself) the kept bytes
// and the earlier length put back. 0, or the error number of the failure.
int WriteInPlace(const std::string& target, const Bytes& bytes) {
  // For reading too, to keep the earlier bytes. Non-blocking, so that a FIFO put there meanwhile
  // does not wait for a reader; regular files only.
  const int fd = ::open(target.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0) return kNotReadable;
    return error;
  }
  const int error = WriteOpenedInPlace(fd, bytes);
  ::close(fd);  // after fsync, a failing close changes nothing that is on disk
  return error;
}

// Follows the symbolic links at the name to the name of the file they lead to, which need not
// exist yet (a link that leads nowhere names the file to make, in the folder it points into): 0,
// ELOOP for links that lead round in a circle (or too many in a row), or the error number of a
// name that cannot be looked at.
int FollowLinks(std::string& name) {
  constexpr int kMostLinks = 40;  // as the kernel follows at most
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    if (links == kMostLinks) return ELOOP;
    std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = 0;
    for (;;) {
      n = ::readlink(name.c_str(), to.data(), to.size());
      if (n < 0) return errno;
      if (static_cast<std::size_t>(n) < to.size()) break;
      to.resize(to.size() * 2);
    }
    to.resize(static_cast<std::size_t>(n));
    if (to.empty()) return ENOENT;
    if (to[0] == '/') {
      name = to;
    } else {
      const std::string dir = DirectoryOf(name);
      name = (dir == "/" ? std::string() : dir) + "/" + to;
    }
  }
}

// True when the name is the root of a mount: a file mounted over it, which no other file can
// replace (rename refuses with EBUSY). Kernels that cannot tell say no; the rename tells then.
bool IsMountPoint(const std::string& native) {
  struct statx st {};
  if (::statx(AT_FDCWD, native.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE, &st) != 0) return false;
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool IsFolder(const std::string& native) {
  struct stat st {};
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The whole write; 0, or the error number of the failure.
int WriteWhole(const std::string& name, const Bytes& bytes) {
  // Writing through a symbolic link writes the file it leads to (made there when missing), never
  // the link itself.
  std::string target = name;
  if (const int error = FollowLinks(target)) return error;

  // What is at the name, told by the object itself: opened as a path only (O_PATH), which opens
  // nothing of it, so a FIFO does not wait for its other end and no device's driver is opened.
  struct stat old {};
  bool existed = false;
  if (const int probe = ::open(target.c_str(), O_PATH | O_CLOEXEC); probe >= 0) {
    const int error = ::fstat(probe, &old) == 0 ? 0 : errno;
    ::close(probe);
    if (error != 0) return error;
    existed = true;
  }
  if (existed && S_ISDIR(old.st_mode)) return EISDIR;
  // Only a regular file is written over or replaced: a FIFO, a device or a socket stays as it is.
  if (existed && !S_ISREG(old.st_mode)) return EINVAL;
  // A file with further names (hard links) stays one file for all of them; a file mounted over the
  // name cannot be replaced by another.
  if (existed && (old.st_nlink > 1 || IsMountPoint(target))) return WriteInPlace(target, bytes);

  // A new, hidden file of a name of its own (created exclusively, so never an earlier file or a
  // leftover of an interrupted save) takes the bytes and replaces the target only once it is whole.
  const std::string dir = DirectoryOf(target);
  std::string temp = (dir == "/" ? std::string() : dir) + "/.ombrisk-write-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    // No new file may be made in the folder, yet the file itself may be writable: it is written
    // in place. A full disk or anything else leaves the file as it was.
    const int error = errno;
    if (existed && (error == EACCES || error == EPERM)) return WriteInPlace(target, bytes);
    // A folder that is there yet "has no such file" for any new name: it takes no new file (the
    // kernel's /proc). Its own files are not written in place: they are the kernel's, not files.
    if (error == ENOENT && IsFolder(dir)) return kTakesNoNewFile;
    return error;
  }

  int error = 0;
  if (existed) {
    // The new file takes the earlier file's owner and group, and then its permission bits (a
    // change of owner clears the set-id bits). An owner that cannot be kept: written in place.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return WriteInPlace(target, bytes);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) error = errno;
  } else {
    if (::fchmod(fd, 0666 & ~CurrentUmask()) != 0) error = errno;
  }
  std::size_t written = 0;
  if (error == 0) error = WriteNew(fd, bytes, &written);
  error = SyncAndClose(fd, error);
  // Something else may have been put at the name meanwhile: the rename replaces only a file (or a
  // link), never a FIFO or a device.
  struct stat now {};
  if (error == 0 && ::lstat(target.c_str(), &now) == 0 && !S_ISREG(now.st_mode) && !S_ISLNK(now.st_mode)) {
    error = S_ISDIR(now.st_mode) ? EISDIR : EINVAL;
  }
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    // A file mounted over the name that the look above could not tell: written in place.
    if (error == EBUSY && existed) return WriteInPlace(target, bytes);
    return error;
  }
  // Make the rename itself durable; a failure here no longer changes the outcome.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return 0;
}

}  // namespace

void SetWriteFaultsForTests(const WriteFaultsForTests& faults) {
  g_failAfterBytes.store(faults.failAfterBytes);
  g_writeError.store(faults.writeError);
  g_noReserving.store(faults.noReserving);
  g_truncateError.store(faults.truncateError);
  g_syncError.store(faults.syncError);
}

void SetWriteFailureForTests(std::int64_t failAfterBytes) {
  WriteFaultsForTests faults;
  faults.failAfterBytes = failAfterBytes;
  SetWriteFaultsForTests(faults);
}

Text GetRunDirectory() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return Text(".");
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const auto slash = buffer.rfind('/');
  if (slash == std::string::npos) return Text(".");
  // The root directory gives the empty text, so that directory + "/" + name is still right.
  return FromNativePath(buffer.substr(0, slash));
}

Text PathSeparator() { return Text("/"); }

Bytes ReadFileBytes(const Text& path) {
  if (path.empty()) return {};
  const std::string native = ToNativePath(path);
  // Non-blocking, so that opening a FIFO does not wait for a writer; only regular files are read.
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  Bytes out;
  ReserveMemory(out, static_cast<std::int64_t>(st.st_size));
  OfferHugePages(out);
  // Read through a small buffer that stays in the cache and appended to the list's room: the list's
  // memory is written once, by the copy, never first filled with zeros to be read over. A file
  // that grew meanwhile goes on growing the list; one that shrank gives what it has.
  constexpr std::size_t kChunk = 64 * 1024;
  std::uint8_t chunk[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      out = Bytes();  // an error part-way gives nothing, as an unreadable file does
      break;
    }
    if (n == 0) break;
    ReserveMore(out, static_cast<std::size_t>(n));
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return out;
}

bool WriteFileBytes(const Text& path, const Bytes& bytes, Text* reason) {
  if (path.empty()) {
    if (reason) *reason = FromUtf8("没有文件名");
    return false;
  }
  const std::string target = ToNativePath(path);
  if (target.empty()) {  // a name that the file system cannot take
    if (reason) *reason = FromUtf8("文件名无法使用");
    return false;
  }
  const int error = WriteWhole(target, bytes);
  if (error != 0 && reason) {
    switch (error) {
      case kNotReadable: *reason = FromUtf8("没有读取权限"); break;
      case kTakesNoNewFile: *reason = FromUtf8("文件夹中不能新建文件"); break;
      default: *reason = DescribeFileError(error); break;
    }
  }
  return error == 0;
}

Text DescribeFileError(int systemError) {
  const char* words = nullptr;
  switch (systemError) {
    case ENOSPC: words = "磁盘空间不足"; break;
    case EDQUOT: words = "超出了磁盘配额"; break;
    case EACCES:
    case EPERM: words = "没有写入权限"; break;
    case EROFS: words = "磁盘是只读的"; break;
    case ENOENT:
    case ENOTDIR: words = "文件夹不存在"; break;
    case EISDIR: words = "已有同名的文件夹"; break;
    case ENAMETOOLONG: words = "文件名太长"; break;
    case EFBIG: words = "文件太大"; break;
    case EIO: words = "磁盘读写出错"; break;
    case ETXTBSY:
    case EBUSY: words = "文件正被其他程序使用"; break;
    case EMFILE:
    case ENFILE: words = "打开的文件太多"; break;
    case ENOMEM: words = "内存不足"; break;
    case EINVAL: words = "不是普通文件"; break;
    case ELOOP: words = "链接形成了循环，找不到文件"; break;
    case EOPNOTSUPP: words = "文件系统不支持此操作"; break;
    default: break;
  }
  if (words) return FromUtf8(words);
  return FromUtf8("未知错误（错误号 " + std::to_string(systemError) + "）");
}

bool RemoveFile(const Text& path) {
  if (path.empty()) return false;
  return ::unlink(ToNativePath(path).c_str()) == 0;
}

std::optional<FileIdentity> RegularFileIdentity(const Text& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::lstat(ToNativePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileIdentity> RunningProgramIdentity() {
  struct stat st {};  // the link leads to the program's file
  if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

OpenedFile OpenedFile::OpenNoFollow(const Text& path) {
  OpenedFile file;
  if (path.empty()) return file;
  // Non-blocking, so that a FIFO put at the name does not wait for a writer.
  const int fd = ::open(ToNativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return file;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return file;
  }
  file.fd_ = fd;
  file.identity_ = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  file.path_ = path;
  return file;
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(other.fd_), identity_(other.identity_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    identity_ = other.identity_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RemoveFileIfSame(const Text& path, const FileIdentity& identity) {
  // unlink removes the name itself, never what a link there points to; the look just before it
  // makes sure the name still stands for that file.
  const auto now = RegularFileIdentity(path);
  if (!now || !(*now == identity)) return false;
  return ::unlink(ToNativePath(path).c_str()) == 0;
}

bool FileExists(const Text& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::lstat(ToNativePath(path).c_str(), &st) == 0;
}

namespace {

constexpr unsigned char kRawByte = 0xFF;  // no GBK or GB18030 text holds this byte

// The length of the well-formed UTF-8 sequence at bytes[at] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF); 0 when there is none.
std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0; };
  auto tail = [&](std::size_t i) { return byte(i) >= 0x80 && byte(i) <= 0xBF; };
  const unsigned char c = byte(0);
  if (at >= bytes.size()) return 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return byte(1) >= lo && byte(1) <= hi && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return byte(1) >= lo && byte(1) <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

void AppendRaw(Text& out, unsigned char c) {
  out += Text(std::string{static_cast<char>(kRawByte), static_cast<char>(c)});
}

// Well-formed UTF-8, as a text; a character that GB18030 cannot take keeps its bytes raw.
void AppendUtf8(Text& out, std::string_view utf8) {
  if (std::optional<Text> whole = FromUtf8Checked(utf8)) {
    out += *whole;
    return;
  }
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = std::max<std::size_t>(1, Utf8SequenceAt(utf8, i));
    if (std::optional<Text> one = FromUtf8Checked(utf8.substr(i, n))) {
      out += *one;
    } else {
      for (std::size_t k = 0; k < n; ++k) AppendRaw(out, static_cast<unsigned char>(utf8[i + k]));
    }
    i += n;
  }
}

}  // namespace

std::string ToNativePath(const Text& path) {
  const std::string& t = path.bytes();
  if (t.find('\0') != std::string::npos) return {};  // the system would cut the name there
  std::string native;
  bool raw = false;
  for (std::size_t i = 0; i < t.size();) {
    if (static_cast<unsigned char>(t[i]) == kRawByte) {
      // A raw byte is one that is not UTF-8 on its own; anything else is not a name of ours.
      if (i + 1 >= t.size() || static_cast<unsigned char>(t[i + 1]) < 0x80) return {};
      native += t[i + 1];
      raw = true;
      i += 2;
      continue;
    }
    std::size_t end = t.find(static_cast<char>(kRawByte), i);
    if (end == std::string::npos) end = t.size();
    std::optional<std::string> part = ToUtf8Checked(Text(t.substr(i, end - i)));
    if (!part) return {};
    native += *part;
    i = end;
  }
  // Raw bytes that form UTF-8 together spell a name that has a text of its own; only that text
  // names it, so that one name has one text.
  if (raw && FromNativePath(native) != path) return {};
  return native;
}

Text FromNativePath(const std::string& native) {
  Text out;
  for (std::size_t i = 0; i < native.size();) {
    std::size_t end = i;
    while (end < native.size()) {
      const std::size_t n = Utf8SequenceAt(native, end);
      if (n == 0) break;
      end += n;
    }
    if (end > i) {
      AppendUtf8(out, std::string_view(native).substr(i, end - i));
      i = end;
    } else {
      AppendRaw(out, static_cast<unsigned char>(native[i]));
      ++i;
    }
  }
  return out;
}

}  // namespace omb
