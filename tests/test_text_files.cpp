// Whole-file reads and writes, the run directory and path names.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "platform/system/files.h"
#include "platform/text/text.h"

using namespace omb;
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

// While alive, a process run as root acts as the user and group "nobody", so that permissions hold
// for it as for anyone; root's rights come back at the end. ok() is false where the switch is not
// permitted (or the process is not root).
class ActingAsNobody {
 public:
  static constexpr uid_t kNobody = 65534;
  ActingAsNobody() {
    if (::geteuid() != 0 || ::setegid(kNobody) != 0) return;
    if (::seteuid(kNobody) != 0) {
      (void)!::setegid(0);
      return;
    }
    ok_ = true;
  }
  ~ActingAsNobody() {
    if (!ok_) return;
    (void)!::seteuid(0);
    (void)!::setegid(0);
  }
  ActingAsNobody(const ActingAsNobody&) = delete;
  ActingAsNobody& operator=(const ActingAsNobody&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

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
  {
    // Root writes into any folder: the folder's permissions must be made to hold.
    std::optional<ActingAsNobody> acting;
    if (::geteuid() == 0) {
      acting.emplace();
      if (!acting->ok()) GTEST_SKIP() << "cannot act as another user here";
    }
    written = WriteFileBytes(PathOf("ro/f"), next);
    created = WriteFileBytes(PathOf("ro/new"), next);
  }
  ::chmod(ro.c_str(), 0755);
  EXPECT_TRUE(written);
  EXPECT_EQ(ReadRaw(ro / "f"), next);
  const struct stat after = StatOf(ro / "f");
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, truncated and written
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // A new file cannot be made there at all.
  EXPECT_FALSE(created);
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

TEST_F(FilesTest, WritesThroughASymbolicLink) {
  WriteRaw(dir_ / "real", {1});
  fs::create_symlink(dir_ / "real", dir_ / "link");
  ASSERT_TRUE(WriteFileBytes(PathOf("link"), {9, 9}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(ReadRaw(dir_ / "real"), (Bytes{9, 9}));
  EXPECT_EQ(ReadFileBytes(PathOf("link")), (Bytes{9, 9}));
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
  EXPECT_FALSE(WriteFileBytes(FromNativePath((mnt / "keep.bin").string()), Pattern(20000, 9)));
  EXPECT_EQ(ReadRaw(mnt / "keep.bin"), earlier);
  EXPECT_EQ(Listing(mnt), before);
  EXPECT_FALSE(WriteFileBytes(FromNativePath((mnt / "new.bin").string()), Pattern(20000, 9)));
  EXPECT_FALSE(fs::exists(mnt / "new.bin"));

  // With room again the same write goes through.
  fs::remove(mnt / "filler");
  EXPECT_TRUE(WriteFileBytes(FromNativePath((mnt / "keep.bin").string()), Pattern(20000, 9)));
  EXPECT_EQ(ReadRaw(mnt / "keep.bin"), Pattern(20000, 9));
  EXPECT_EQ(Listing(mnt), std::set<std::string>{"keep.bin"});
}
