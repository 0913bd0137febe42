// Whole-file reads and writes, the run directory and path names.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/system/files.h"
#include "platform/text/text.h"
#include "support/file_rights.h"
#include "support/sanitizers.h"

using namespace omb;
using omb::test::ActingAsNobody;
namespace fs = std::filesystem;

namespace {

Bytes Pattern(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

Bytes ReadRaw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteRaw(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ombrisk-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetWriteFailureForTests(-1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A path text for a name inside the test directory (the name written in UTF-8).
  Text PathOf(const std::string& utf8Name) const { return FromNativePath((dir_ / utf8Name).string()); }

  fs::path dir_;
};

}  // namespace

TEST_F(FilesTest, WriteThenReadGivesTheSameBytes) {
  const std::vector<Bytes> contents = {
      {}, {0}, {'a'}, {0, 1, 2, 0, 255}, Pattern(4096), Pattern(65536, 2), Pattern(65537, 3),
      Pattern(3 * 1024 * 1024 + 17, 5), Pattern(9 * 1024 * 1024 + 3, 6)};
  const Text p = PathOf("data.bin");
  for (const auto& b : contents) {
    SCOPED_TRACE(b.size());
    ASSERT_TRUE(WriteFileBytes(p, b));
    EXPECT_EQ(ReadFileBytes(p), b);
    EXPECT_EQ(ReadRaw(dir_ / "data.bin"), b);
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"data.bin"});  // no new file left behind
  }
}

TEST_F(FilesTest, EmptyListCreatesAnEmptyFile) {
  const Text p = PathOf("empty");
  ASSERT_FALSE(FileExists(p));
  ASSERT_TRUE(WriteFileBytes(p, {}));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(FilesTest, EmptyNameTouchesNothing) {
  const auto before = Listing(fs::current_path());
  EXPECT_FALSE(WriteFileBytes(Text(), {1, 2, 3}));
  EXPECT_EQ(Listing(fs::current_path()), before);
  EXPECT_TRUE(ReadFileBytes(Text()).empty());
  EXPECT_FALSE(RemoveFile(Text()));
  EXPECT_FALSE(FileExists(Text()));
}

TEST_F(FilesTest, CannotCreateUnderAMissingDirectory) {
  const Text p = PathOf("missing/sub/file.bin");
  EXPECT_FALSE(WriteFileBytes(p, {1, 2, 3}));
  EXPECT_FALSE(FileExists(p));
  EXPECT_TRUE(Listing(dir_).empty());
}

TEST_F(FilesTest, DirectoryAsTargetFailsAndStays) {
  fs::create_directory(dir_ / "sub");
  WriteRaw(dir_ / "sub" / "inside", {7});
  EXPECT_FALSE(WriteFileBytes(PathOf("sub"), {1, 2, 3}));
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_EQ(ReadRaw(dir_ / "sub" / "inside"), Bytes{7});
  EXPECT_EQ(Listing(dir_), std::set<std::string>{"sub"});
}

TEST_F(FilesTest, AFailedWriteSaysWhyInTheUsersWords) {
  fs::create_directory(dir_ / "sub");
  struct Case {
    const char* what;
    Text path;
    std::int64_t failAfter;
    const char* reason;
  };
  const Case cases[] = {
      {"a folder that is not there", PathOf("missing/file.bin"), -1, "文件夹不存在"},
      {"a folder in the way", PathOf("sub"), -1, "已有同名的文件夹"},
      {"a disk that fills up part-way", PathOf("full.bin"), 100, "磁盘空间不足"},
      {"a name longer than the file system takes", PathOf(std::string(300, 'n')), -1, "文件名太长"},
      {"no name", Text(), -1, "没有文件名"},
      {"a folder that is there but takes no new file", FromNativePath("/proc/ombrisk-save.bmp"), -1,
       "文件夹中不能新建文件"},
      {"a file of such a folder", FromNativePath("/proc/self/comm"), -1, "文件夹中不能新建文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetWriteFailureForTests(c.failAfter);
    Text reason = FromUtf8("earlier");
    EXPECT_FALSE(WriteFileBytes(c.path, Pattern(1000), &reason));
    EXPECT_EQ(ToUtf8(reason), c.reason);
  }
  SetWriteFailureForTests(-1);
  EXPECT_EQ(Listing(dir_), std::set<std::string>{"sub"});
  // A write that goes through leaves the reason alone; an error without words of its own is named
  // by its number.
  Text reason = FromUtf8("untouched");
  EXPECT_TRUE(WriteFileBytes(PathOf("ok.bin"), Pattern(10), &reason));
  EXPECT_EQ(ToUtf8(reason), "untouched");
  EXPECT_EQ(ToUtf8(DescribeFileError(EXDEV)), "未知错误（错误号 " + std::to_string(EXDEV) + "）");
}

TEST_F(FilesTest, FailurePartWayKeepsTheEarlierFile) {
  const Bytes earlier = Pattern(1000, 2);
  const Bytes next = Pattern(5000, 3);
  WriteRaw(dir_ / "keep.bin", earlier);
  ::chmod((dir_ / "keep.bin").c_str(), 0640);
  for (std::int64_t failAfter : {0, 1, 999, 1000, 4096, 4999}) {
    SCOPED_TRACE(failAfter);
    SetWriteFailureForTests(failAfter);
    EXPECT_FALSE(WriteFileBytes(PathOf("keep.bin"), next));
    EXPECT_EQ(ReadRaw(dir_ / "keep.bin"), earlier);
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"keep.bin"});
    EXPECT_EQ(fs::status(dir_ / "keep.bin").permissions() & fs::perms::mask, static_cast<fs::perms>(0640));
  }
  // Enough room for every byte: the write goes through.
  SetWriteFailureForTests(5000);
  EXPECT_TRUE(WriteFileBytes(PathOf("keep.bin"), next));
  EXPECT_EQ(ReadRaw(dir_ / "keep.bin"), next);
  SetWriteFailureForTests(-1);
  EXPECT_TRUE(WriteFileBytes(PathOf("keep.bin"), earlier));
  EXPECT_EQ(ReadRaw(dir_ / "keep.bin"), earlier);
}

TEST_F(FilesTest, FailurePartWayCreatesNoNewFile) {
  SetWriteFailureForTests(10);
  EXPECT_FALSE(WriteFileBytes(PathOf("new.bin"), Pattern(100)));
  EXPECT_FALSE(FileExists(PathOf("new.bin")));
  EXPECT_TRUE(Listing(dir_).empty());
  // An empty list needs no room at all.
  SetWriteFailureForTests(0);
  EXPECT_TRUE(WriteFileBytes(PathOf("new.bin"), {}));
  EXPECT_TRUE(FileExists(PathOf("new.bin")));
}

TEST_F(FilesTest, KeepsPermissionBitsOfTheEarlierFile) {
  for (unsigned mode : {0600u, 0640u, 0755u, 0444u}) {
    SCOPED_TRACE(mode);
    WriteRaw(dir_ / "f", {1});
    ASSERT_EQ(::chmod((dir_ / "f").c_str(), mode), 0);
    ASSERT_TRUE(WriteFileBytes(PathOf("f"), {2, 3}));
    EXPECT_EQ(ReadRaw(dir_ / "f"), (Bytes{2, 3}));
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir_ / "f").permissions() & fs::perms::mask), mode);
    fs::remove(dir_ / "f");
  }
}

TEST_F(FilesTest, NewFileGetsTheUsualPermissions) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(WriteFileBytes(PathOf("n"), {1}));
  // Compare with what an ordinary open() creates.
  const int fd = ::open((dir_ / "o").c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(fs::status(dir_ / "n").permissions(), fs::status(dir_ / "o").permissions());
}

TEST_F(FilesTest, AFolderThatTakesNoNewFileHasItsWritableFileWrittenInPlace) {
  const fs::path ro = dir_ / "ro";
  fs::create_directory(ro);
  WriteRaw(ro / "f", Pattern(5000, 4));
  ASSERT_EQ(::chmod((ro / "f").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const struct stat before = StatOf(ro / "f");
  const Bytes next = Pattern(3000, 6);
  bool written = false, created = false;
  Text reason;
  {
    // Root writes into any folder: the folder's permissions must be made to hold.
    std::optional<ActingAsNobody> acting;
    if (::geteuid() == 0) {
      acting.emplace();
      if (!acting->ok()) GTEST_SKIP() << "cannot act as another user here";
    }
    written = WriteFileBytes(PathOf("ro/f"), next);
    created = WriteFileBytes(PathOf("ro/new"), next, &reason);
  }
  ::chmod(ro.c_str(), 0755);
  EXPECT_TRUE(written);
  EXPECT_EQ(ReadRaw(ro / "f"), next);
  const struct stat after = StatOf(ro / "f");
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, written in place
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // A new file cannot be made there at all.
  EXPECT_FALSE(created);
  EXPECT_EQ(ToUtf8(reason), "没有写入权限");
  EXPECT_EQ(Listing(ro), std::set<std::string>{"f"});
}

TEST_F(FilesTest, AReplacedFileKeepsItsHardLinksAndOwnerAndLeftoversStayAlone) {
  // Leftovers of an interrupted save, one under the very name pattern of the new files.
  const std::set<std::string> leftovers = {".ombrisk-write-AAAAAA", ".ombrisk-write-zzzzzz", "f.tmp", "f~"};
  for (const auto& name : leftovers) WriteRaw(dir_ / name, {'o', 'l', 'd'});
  const Bytes next = Pattern(2000, 7);

  // A file with a second name: both names show the new bytes.
  WriteRaw(dir_ / "f", {1});
  fs::create_hard_link(dir_ / "f", dir_ / "g");
  ASSERT_TRUE(WriteFileBytes(PathOf("f"), next));
  EXPECT_EQ(ReadRaw(dir_ / "f"), next);
  EXPECT_EQ(ReadRaw(dir_ / "g"), next);
  EXPECT_EQ(StatOf(dir_ / "f").st_ino, StatOf(dir_ / "g").st_ino);
  for (const auto& name : leftovers) EXPECT_EQ(ReadRaw(dir_ / name), (Bytes{'o', 'l', 'd'})) << name;
  std::set<std::string> expected = leftovers;
  expected.insert({"f", "g"});
  EXPECT_EQ(Listing(dir_), expected);

  // Someone else's file that we may write, in a folder that we may write: it stays theirs.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user: run as root";
  WriteRaw(dir_ / "theirs", {1});
  ASSERT_EQ(::chmod((dir_ / "theirs").c_str(), 0646), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  bool written = false;
  {
    ActingAsNobody acting;
    if (!acting.ok()) GTEST_SKIP() << "cannot act as another user here";
    written = WriteFileBytes(PathOf("theirs"), next);
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(ReadRaw(dir_ / "theirs"), next);
  const struct stat st = StatOf(dir_ / "theirs");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0646u);
  // And the other way round: root replacing another user's file gives it back to that user.
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), ActingAsNobody::kNobody, ActingAsNobody::kNobody), 0);
  ASSERT_TRUE(WriteFileBytes(PathOf("theirs"), Pattern(10, 1)));
  EXPECT_EQ(StatOf(dir_ / "theirs").st_uid, ActingAsNobody::kNobody);
  EXPECT_EQ(StatOf(dir_ / "theirs").st_gid, ActingAsNobody::kNobody);
  expected.insert("theirs");
  EXPECT_EQ(Listing(dir_), expected);
}

// The routes that write the file itself, each met by every kind of failure part-way. Whatever
// step fails, every name of the file keeps exactly its earlier bytes, and the file its identity,
// length, room on the disk, bits and owner; nothing new is left in the folder. With the faults gone
// the same write goes through, into the same file.
TEST_F(FilesTest, AWriteInPlaceThatFailsLeavesEveryEarlierByteUnderEveryName) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const bool root = ::geteuid() == 0;
  struct Route {
    const char* what;
    std::string folder;              // inside the test folder
    std::vector<std::string> names;  // the file's names; the first is written
    bool asNobody;
  };
  std::vector<Route> routes = {{"a file with a second name", "linked", {"f", "g"}, false},
                               {"a folder that takes no new file", "locked", {"f"}, root}};
  // Root's file that another user may write, in a folder where that user may make files.
  if (root) routes.push_back({"an owner that cannot be kept", "everyones", {"f"}, true});
  const Bytes earlier = Pattern(5000, 10);
  for (const Route& r : routes) {
    const fs::path folder = dir_ / r.folder;
    fs::create_directory(folder);
    WriteRaw(folder / r.names[0], earlier);
    for (std::size_t i = 1; i < r.names.size(); ++i) fs::create_hard_link(folder / r.names[0], folder / r.names[i]);
  }
  ASSERT_EQ(::chmod((dir_ / "locked" / "f").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0555), 0);
  if (root) {
    ASSERT_EQ(::chmod((dir_ / "everyones" / "f").c_str(), 0646), 0);
    ASSERT_EQ(::chmod((dir_ / "everyones").c_str(), 0777), 0);
  }

  struct Fault {
    const char* what;
    std::size_t length;  // of the new bytes; the earlier file has 5000
    WriteFaultsForTests faults;
    const char* reason;
  };
  const Fault faults[] = {
      {"no room for a longer file", 9000, {.failAfterBytes = 0}, "磁盘空间不足"},
      {"a disk full part-way through a longer file", 9000, {.failAfterBytes = 6000}, "磁盘空间不足"},
      {"a disk full part-way through a shorter file", 3000, {.failAfterBytes = 1000}, "磁盘空间不足"},
      {"a failing disk part-way", 9000, {.failAfterBytes = 4096, .writeError = EIO}, "磁盘读写出错"},
      {"no room taken ahead, full part-way through a longer file", 9000,
       {.failAfterBytes = 7000, .noReserving = true}, "磁盘空间不足"},
      {"no room taken ahead, full part-way through a shorter file", 3000,
       {.failAfterBytes = 2000, .noReserving = true}, "磁盘空间不足"},
      {"the cut to a shorter length fails", 3000, {.truncateError = EIO}, "磁盘读写出错"},
      {"the length of a longer file cannot be set", 9000, {.truncateError = EFBIG}, "文件太大"},
      {"fsync fails after a shorter file was cut", 3000, {.noReserving = true, .syncError = EIO}, "磁盘读写出错"},
      {"fsync fails after a longer file was written", 9000, {.syncError = EIO}, "磁盘读写出错"},
      {"fsync fails after the file was emptied", 0, {.syncError = EIO}, "磁盘读写出错"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.what);
    const fs::path folder = dir_ / r.folder;
    const struct stat before = StatOf(folder / r.names[0]);
    const std::set<std::string> listing = Listing(folder);
    auto write = [&](const Bytes& bytes, Text* reason) {
      std::optional<ActingAsNobody> acting;
      if (r.asNobody) {
        acting.emplace();
        if (!acting->ok()) ADD_FAILURE() << "cannot act as another user here";
      }
      return WriteFileBytes(PathOf(r.folder + "/" + r.names[0]), bytes, reason);
    };
    for (const Fault& f : faults) {
      SCOPED_TRACE(f.what);
      SetWriteFaultsForTests(f.faults);
      Text reason;
      EXPECT_FALSE(write(Pattern(f.length, 11), &reason));
      SetWriteFailureForTests(-1);
      EXPECT_EQ(ToUtf8(reason), f.reason);
      for (const std::string& name : r.names) EXPECT_EQ(ReadRaw(folder / name), earlier) << name;
      const struct stat after = StatOf(folder / r.names[0]);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_nlink, before.st_nlink);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_blocks, before.st_blocks);  // no room taken ahead is kept
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(Listing(folder), listing);
    }
    // Without faults: written, into the same file, under every name.
    const Bytes next = Pattern(7000, 12);
    EXPECT_TRUE(write(next, nullptr));
    for (const std::string& name : r.names) EXPECT_EQ(ReadRaw(folder / name), next) << name;
    EXPECT_EQ(StatOf(folder / r.names[0]).st_ino, before.st_ino);
    EXPECT_EQ(StatOf(folder / r.names[0]).st_uid, before.st_uid);
    EXPECT_EQ(Listing(folder), listing);
  }
  ::chmod((dir_ / "locked").c_str(), 0755);
  if (!root) GTEST_SKIP() << "the owner that cannot be kept needs a second user: run as root";
}

// A file that may be written but not read, on a route that writes it in place: its earlier bytes
// could not be kept, so it is not written at all, and the user is told why.
TEST_F(FilesTest, AFileThatCannotBeReadIsNotWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user: run as root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const Bytes earlier = Pattern(3000, 13);
  WriteRaw(dir_ / "f", earlier);
  fs::create_hard_link(dir_ / "f", dir_ / "g");
  ASSERT_EQ(::chown((dir_ / "f").c_str(), ActingAsNobody::kNobody, ActingAsNobody::kNobody), 0);
  ASSERT_EQ(::chmod((dir_ / "f").c_str(), 0200), 0);
  bool written = true;
  Text reason;
  {
    ActingAsNobody acting;
    if (!acting.ok()) GTEST_SKIP() << "cannot act as another user here";
    written = WriteFileBytes(PathOf("f"), Pattern(4000, 14), &reason);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(ToUtf8(reason), "没有读取权限");
  EXPECT_EQ(ReadRaw(dir_ / "f"), earlier);
  EXPECT_EQ(ReadRaw(dir_ / "g"), earlier);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"f", "g"}));
}

// A symbolic link is never replaced: the file it leads to is written, through any chain of links,
// relative ones from the folder each lies in, and made where it is missing, in the folder the last
// link points into. Links that lead round in a circle are refused with their own reason and stay.
TEST_F(FilesTest, WritesTheFileThatALinkLeadsToAndRefusesALoop) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  WriteRaw(dir_ / "real", {1});
  fs::create_symlink(dir_ / "real", dir_ / "link");                 // to a file
  fs::create_symlink("b/made.bmp", dir_ / "dangling");              // to a file that is not there yet
  fs::create_symlink("../b/next", dir_ / "a" / "first");            // a chain across folders
  fs::create_symlink("chained.bmp", dir_ / "b" / "next");
  fs::create_symlink("missing/x.bmp", dir_ / "nowhere");            // into a folder that is not there
  fs::create_symlink("self", dir_ / "self");                        // loops
  fs::create_symlink("pong", dir_ / "ping");
  fs::create_symlink("ping", dir_ / "pong");
  fs::create_symlink("pong", dir_ / "to-loop");
  struct Case {
    const char* name;
    const char* written;  // the file that must hold the bytes, none when refused
    const char* reason;
  };
  const Case cases[] = {
      {"link", "real", nullptr},
      {"dangling", "b/made.bmp", nullptr},
      {"a/first", "b/chained.bmp", nullptr},
      {"nowhere", nullptr, "文件夹不存在"},
      {"self", nullptr, "链接形成了循环，找不到文件"},
      {"ping", nullptr, "链接形成了循环，找不到文件"},
      {"to-loop", nullptr, "链接形成了循环，找不到文件"},
  };
  const std::set<std::string> links = {"link", "dangling", "nowhere", "self", "ping", "pong", "to-loop"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes next = Pattern(3000, static_cast<unsigned>(std::strlen(c.name)));
    Text reason;
    EXPECT_EQ(WriteFileBytes(PathOf(c.name), next, &reason), c.written != nullptr);
    if (c.written) {
      EXPECT_EQ(ReadRaw(dir_ / c.written), next);
      EXPECT_EQ(ReadFileBytes(PathOf(c.name)), next);
    } else {
      EXPECT_EQ(ToUtf8(reason), c.reason);
    }
    for (const std::string& link : links) EXPECT_TRUE(fs::is_symlink(dir_ / link)) << link;
    EXPECT_TRUE(fs::is_symlink(dir_ / "a" / "first"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "b" / "next"));
  }
  std::set<std::string> expected = links;
  expected.insert({"a", "b", "real"});
  EXPECT_EQ(Listing(dir_), expected);
  EXPECT_EQ(Listing(dir_ / "a"), std::set<std::string>{"first"});
  EXPECT_EQ(Listing(dir_ / "b"), (std::set<std::string>{"chained.bmp", "made.bmp", "next"}));
}

// A file that is a mount point (another file mounted over its name) cannot be replaced: it is
// written in place, as a file with a second name is, and a failure part-way leaves it as it was.
// Runs in a mount namespace of its own, in a child process.
TEST_F(FilesTest, AFileMountedOverANameIsWrittenInPlace) {
  const fs::path source = dir_ / "source.bmp", target = dir_ / "target.bmp";
  const Bytes earlier = Pattern(5000, 30), next = Pattern(7000, 31);
  WriteRaw(source, earlier);
  WriteRaw(target, {0});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    int failed = 0;
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        failed = 1;
      }
    };
    Text reason;
    SetWriteFailureForTests(3000);
    check(!WriteFileBytes(FromNativePath(target.string()), next, &reason), "a failure part-way fails");
    check(ToUtf8(reason) == "磁盘空间不足", "the reason of the failure part-way");
    check(ReadRaw(source) == earlier, "the earlier bytes after the failure");
    SetWriteFailureForTests(-1);
    reason = Text();
    check(WriteFileBytes(FromNativePath(target.string()), next, &reason), "the write goes through");
    check(ReadRaw(target) == next && ReadRaw(source) == next, "the mounted file holds the new bytes");
    check(Listing(dir_) == std::set<std::string>{"source.bmp", "target.bmp"}, "nothing new in the folder");
    std::fflush(stderr);
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadRaw(source), next);
  EXPECT_EQ(ReadRaw(target), Bytes{0});  // the name's own file, no longer covered
}

// A save over a file far larger than the picture, on a route that writes it in place (a second
// hard link): only the bytes that the picture goes over are kept, so the memory the save takes
// follows the picture, not the earlier file. 1.5 GiB, sparse, under a 32 MiB picture: the save's
// growth of the process's peak memory stays within the picture's size twice over.
TEST_F(FilesTest, ASaveOverALargeFileTakesMemoryForThePictureOnly) {
  const fs::path big = dir_ / "big.bmp", twin = dir_ / "twin.bmp";
  constexpr off_t kEarlier = off_t{3} << 29;
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const bool made = ::ftruncate(fd, kEarlier) == 0;
    ::close(fd);
    if (!made) GTEST_SKIP() << "no sparse file of 1.5 GiB here";
  }
  fs::create_hard_link(big, twin);
  const Bytes picture = Pattern(std::size_t{32} << 20, 32);
  // In a child process of this very test, whose peak memory is its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%*s %ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const long long before = static_cast<long long>(pages) * ::sysconf(_SC_PAGESIZE);
    const bool written = WriteFileBytes(FromNativePath(big.string()), picture);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const long long growth = static_cast<long long>(usage.ru_maxrss) * 1024 - before;
    std::fprintf(stderr, "written %d, peak memory growth %lld bytes\n", written ? 1 : 0, growth);
    std::fflush(stderr);
    // ThreadSanitizer's shadow of the memory touched counts in the peak too: four times as much.
    const long long allowed = (omb::test::kThreadSanitizer ? 8 : 2) * static_cast<long long>(picture.size());
    ::_exit(!written ? 1 : growth > allowed ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not written; 2: more memory than the picture twice over (eight times under ThreadSanitizer)";
  ASSERT_EQ(fs::file_size(big), picture.size());
  EXPECT_EQ(ReadRaw(big), picture);
  EXPECT_EQ(ReadRaw(twin), picture);
  EXPECT_EQ(StatOf(big).st_ino, StatOf(twin).st_ino);
}

// The same over a real full disk: a 1 GiB sparse file with bytes at its start and its end, on a
// small file system without room for the picture. Whether the room is taken ahead (refused before
// any byte changes) or not (full part-way), the bytes the picture went over are put back; the
// earlier length and every byte beyond stay, under both names.
TEST_F(FilesTest, AFailurePartWayOverALargeFilePutsBackTheBytesWrittenOver) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  omb::test::SmallFileSystem disk(small.string(), "1m");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
  const fs::path big = small / "big.bmp", twin = small / "twin.bmp";
  constexpr off_t kEarlier = off_t{1} << 30;
  const Bytes head = Pattern(64 * 1024, 40), tail = Pattern(4096, 41);
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), kEarlier - 4096), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  fs::create_hard_link(big, twin);
  auto readAt = [](const fs::path& p, off_t at, std::size_t n) {
    Bytes b(n);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::pread(fd, b.data(), n, at) : -1;
    if (fd >= 0) ::close(fd);
    b.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return b;
  };
  const Bytes picture = Pattern(std::size_t{4} << 20, 42);
  for (const bool reserving : {true, false}) {
    SCOPED_TRACE(reserving ? "room taken ahead" : "no room taken ahead");
    WriteFaultsForTests faults;
    faults.noReserving = !reserving;
    SetWriteFaultsForTests(faults);
    Text reason;
    EXPECT_FALSE(WriteFileBytes(FromNativePath(big.string()), picture, &reason));
    SetWriteFailureForTests(-1);
    EXPECT_EQ(ToUtf8(reason), "磁盘空间不足");
    for (const fs::path& name : {big, twin}) {
      SCOPED_TRACE(name.filename().string());
      EXPECT_EQ(fs::file_size(name), static_cast<std::uintmax_t>(kEarlier));
      EXPECT_EQ(readAt(name, 0, head.size()), head);
      EXPECT_EQ(readAt(name, static_cast<off_t>(head.size()), picture.size()), Bytes(picture.size(), 0));
      EXPECT_EQ(readAt(name, kEarlier - 4096, tail.size()), tail);
    }
    EXPECT_EQ(StatOf(big).st_ino, StatOf(twin).st_ino);
    EXPECT_EQ(Listing(small), (std::set<std::string>{"big.bmp", "twin.bmp"}));
  }
}

// A name that stands for a FIFO or a device, itself or through a link, is no file to save: the
// write is refused with the reason, waits for no reader, and the node stays as it was, with
// nothing new beside it. A folder is refused as before.
TEST_F(FilesTest, ANameThatIsNoRegularFileIsRefusedAndStaysAsItWas) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
  // A device node with /dev/null's numbers where nodes may be made; a FIFO stands in elsewhere.
  const dev_t null = makedev(1, 3);
  const bool device = ::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, null) == 0;
  if (!device) {
    ASSERT_EQ(::mkfifo((dir_ / "null").c_str(), 0666), 0);
  }
  fs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
  fs::create_symlink(dir_ / "null", dir_ / "to-null");
  fs::create_directory(dir_ / "folder");
  const mode_t nullType = device ? S_IFCHR : S_IFIFO;
  struct Case {
    const char* name;
    const char* node;  // what the name stands for
    mode_t type;
    const char* reason;
  };
  const Case cases[] = {
      {"fifo", "fifo", S_IFIFO, "不是普通文件"},
      {"to-fifo", "fifo", S_IFIFO, "不是普通文件"},
      {"null", "null", nullType, "不是普通文件"},
      {"to-null", "null", nullType, "不是普通文件"},
      {"folder", "folder", S_IFDIR, "已有同名的文件夹"},
  };
  const std::set<std::string> listing = Listing(dir_);
  for (const Case& c : cases) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{100}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(length) + " bytes");
      auto outcome = std::async(std::launch::async, [&] {
        Text reason;
        const bool written = WriteFileBytes(PathOf(c.name), Pattern(length), &reason);
        return std::make_pair(written, ToUtf8(reason));
      });
      if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // A write that waits for a reader of the FIFO: given one, so that the test ends.
        ADD_FAILURE() << "the write waits on " << c.node;
        const int reader = ::open((dir_ / c.node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        outcome.wait();
        if (reader >= 0) ::close(reader);
      }
      const auto [written, reason] = outcome.get();
      EXPECT_FALSE(written);
      EXPECT_EQ(reason, c.reason);
      struct stat st {};
      ASSERT_EQ(::lstat((dir_ / c.node).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, c.type);
      if (c.type == S_IFCHR) {
        EXPECT_EQ(st.st_rdev, null);
      }
      if (std::string(c.name) != c.node) {
        EXPECT_EQ(fs::read_symlink(dir_ / c.name), dir_ / c.node);
      }
      EXPECT_EQ(Listing(dir_), listing);
    }
  }
  EXPECT_EQ(Listing(dir_ / "folder"), std::set<std::string>{});
  if (!device) GTEST_SKIP() << "no device node can be made here: a FIFO stood in for it";
}

// A file that gives more than its listed size (the kernel's own files list none) is read whole.
TEST(Files, ReadTakesEverythingTheFileGives) {
  const Bytes expected = ReadRaw("/proc/self/cmdline");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ReadFileBytes(FromNativePath("/proc/self/cmdline")), expected);
}

TEST_F(FilesTest, ReadGivesEmptyForWhatIsNoFile) {
  fs::create_directory(dir_ / "d");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: must not wait for one
  for (const char* name : {"missing", "d", "fifo", "d/missing"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFileBytes(PathOf(name)).empty());
  }
}

TEST_F(FilesTest, RemoveAndExists) {
  WriteRaw(dir_ / "f", {1});
  fs::create_directory(dir_ / "d");
  EXPECT_TRUE(FileExists(PathOf("f")));
  EXPECT_TRUE(FileExists(PathOf("d")));
  EXPECT_FALSE(FileExists(PathOf("nothing")));
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_TRUE(FileExists(PathOf("dangling")));  // something is there, even if it leads nowhere

  EXPECT_TRUE(RemoveFile(PathOf("f")));
  EXPECT_FALSE(FileExists(PathOf("f")));
  EXPECT_FALSE(RemoveFile(PathOf("f")));
  EXPECT_FALSE(RemoveFile(PathOf("d")));  // a directory is no file
  EXPECT_TRUE(fs::is_directory(dir_ / "d"));
}

TEST_F(FilesTest, ChineseFileNameRoundTrips) {
  const std::string utf8 = "精美插画 图片€.jpg";
  const Text p = FromNativePath((dir_ / utf8).string());
  // The text is GBK/GB18030, not the UTF-8 bytes.
  EXPECT_NE(p.bytes(), (dir_ / utf8).string());
  EXPECT_EQ(ToNativePath(p), (dir_ / utf8).string());
  EXPECT_EQ(FromNativePath(ToNativePath(p)), p);
  ASSERT_TRUE(WriteFileBytes(p, {4, 5, 6}));
  EXPECT_TRUE(fs::exists(dir_ / utf8));  // the file system holds the UTF-8 name
  EXPECT_TRUE(FileExists(p));
  EXPECT_EQ(ReadFileBytes(p), (Bytes{4, 5, 6}));
  // A path built from GBK pieces reaches the same file.
  const Text built = FromNativePath(dir_.string()) + PathSeparator() + FromUtf8(utf8);
  EXPECT_EQ(ReadFileBytes(built), (Bytes{4, 5, 6}));
  EXPECT_TRUE(RemoveFile(built));
  EXPECT_FALSE(fs::exists(dir_ / utf8));
}

// File names are bytes. A name that is not UTF-8 (a folder that unzip named in raw GBK bytes) keeps
// every byte: its text converts back to exactly that name, one text per name, while names that are
// UTF-8 convert to GBK as ever.
TEST(Files, EveryNameConvertsBackToItsOwnBytes) {
  struct Case {
    std::string native;
    Text text;  // the path text
  };
  const std::vector<Case> cases = {
      {"/tmp/a.jpg", Text("/tmp/a.jpg")},
      {"/tmp/软件/图片.jpg", FromUtf8("/tmp/软件/图片.jpg")},
      {"/tmp/\310\355\274\376/Ombrisk.exe", Text("/tmp/\xFF\310\xFF\355\xFF\274\xFF\376/Ombrisk.exe")},
      {"/tmp/\310\355软件", Text("/tmp/\xFF\310\xFF\355\xC8\xED\xBC\xFE")},
      {"\x80", Text("\xFF\x80")},                      // a lone continuation byte
      {"a\xE4\xB8", Text("a\xFF\xE4\xFF\xB8")},         // a character cut off
      {"\xC0\xAF", Text("\xFF\xC0\xFF\xAF")},           // an overlong "/" stays two bytes, no separator
      {"\xED\xA0\x80", Text("\xFF\xED\xFF\xA0\xFF\x80")},  // a surrogate
      {"\xFF\xFE", Text("\xFF\xFF\xFF\xFE")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    EXPECT_EQ(FromNativePath(c.native), c.text);
    EXPECT_EQ(ToNativePath(c.text), c.native);
  }
  // Texts that name nothing convert to the empty name.
  for (const Text& nothing : {Text("a\x80"),                          // a GBK byte that GB18030 lacks
                              Text("a\xD6"),                          // a lead byte cut off
                              Text("a\xFF"), Text("a\xFFz"),          // a raw byte that is none
                              Text("\xFF\xE4\xFF\xB8\xFF\xAD"),    // raw bytes spelling UTF-8 "中"
                              Text(std::string("a\0b", 3))}) {
    SCOPED_TRACE(nothing.bytes());
    EXPECT_EQ(ToNativePath(nothing), "");
  }
}

TEST_F(FilesTest, AFolderNamedInRawGbkBytesIsTheFolderUsed) {
  const fs::path folder = dir_ / "\310\355\274\376";  // "软件" in GBK
  fs::create_directory(folder);
  const Text folderText = FromNativePath(folder.string());
  const Text file = folderText + PathSeparator() + Text("Ombrisk.exe");
  ASSERT_TRUE(WriteFileBytes(file, {7, 8, 9}));
  EXPECT_EQ(ReadRaw(folder / "Ombrisk.exe"), (Bytes{7, 8, 9}));
  EXPECT_EQ(Listing(dir_), std::set<std::string>{folder.filename().string()});  // nothing beside it
  EXPECT_EQ(ReadFileBytes(file), (Bytes{7, 8, 9}));
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(RegularFileIdentity(file).has_value());
  EXPECT_TRUE(OpenedFile::OpenNoFollow(file).valid());
  // The folder spelled as UTF-8 "软件" is another folder, which does not exist.
  EXPECT_FALSE(FileExists(FromUtf8((dir_ / "软件/Ombrisk.exe").string())));
  EXPECT_TRUE(RemoveFile(file));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(Files, RunDirectoryIsTheExecutablesDirectory) {
  const Text dir = GetRunDirectory();
  const fs::path expected = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(ToNativePath(dir), expected.string());
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.bytes().back(), '/');
  EXPECT_TRUE(FileExists(dir + PathSeparator() + FromNativePath(fs::read_symlink("/proc/self/exe").filename())));
}

TEST(Files, SeparatorIsSlash) { EXPECT_EQ(PathSeparator(), Text("/")); }

// A real full disk: a small tmpfs, filled up. Needs the right to mount (root in the test run).
TEST_F(FilesTest, FullDiskKeepsTheEarlierFile) {
  const fs::path mnt = dir_ / "mnt";
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const Bytes earlier = Pattern(3000, 8);
  WriteRaw(mnt / "keep.bin", earlier);
  // Fill what is left.
  {
    const int fd = ::open((mnt / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const Bytes chunk(4096, 0xAB);
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) full = ::write(fd, chunk.data(), chunk.size()) < static_cast<ssize_t>(chunk.size());
    ::close(fd);
    ASSERT_TRUE(full);
  }
  const auto before = Listing(mnt);
  Text reason;
  EXPECT_FALSE(WriteFileBytes(FromNativePath((mnt / "keep.bin").string()), Pattern(20000, 9), &reason));
  EXPECT_EQ(ToUtf8(reason), "磁盘空间不足");
  EXPECT_EQ(ReadRaw(mnt / "keep.bin"), earlier);
  EXPECT_EQ(Listing(mnt), before);
  reason = Text();
  EXPECT_FALSE(WriteFileBytes(FromNativePath((mnt / "new.bin").string()), Pattern(20000, 9), &reason));
  EXPECT_EQ(ToUtf8(reason), "磁盘空间不足");
  EXPECT_FALSE(fs::exists(mnt / "new.bin"));

  // With room again the same write goes through.
  fs::remove(mnt / "filler");
  EXPECT_TRUE(WriteFileBytes(FromNativePath((mnt / "keep.bin").string()), Pattern(20000, 9)));
  EXPECT_EQ(ReadRaw(mnt / "keep.bin"), Pattern(20000, 9));
  EXPECT_EQ(Listing(mnt), std::set<std::string>{"keep.bin"});
}
