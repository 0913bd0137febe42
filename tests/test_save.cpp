// Saving the picture box through the real save dialog, worked as a user works it: the file type,
// the default extension, a folder that does not exist, the replace prompt, cancel, and failed writes,
// which the user is told of.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QListView>
#include <QTemporaryDir>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "app/editor.h"
#include "platform/system/files.h"
#include "support/editor_form.h"
#include "support/file_rights.h"
#include "support/modal_script.h"

using namespace omb;
using namespace omb::test;

namespace {

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    cwd_ = QDir::currentPath();  // a confirmed dialog makes the chosen folder the current one
    LoadEditorForm();
    RegisterHandlers(EditorHandlers());
  }
  void TearDown() override {
    SetWriteFailureForTests(-1);
    ResetRuntimeForTests();
    QDir::setCurrent(cwd_);
  }
  QString Native(const char* name) const { return dir_.path() + "/" + QString::fromUtf8(name); }
  Text Path(const char* name) const { return FromUtf8(Native(name).toStdString()); }
  Bytes Capture() const { return SnapshotWindow(GetWindowHandle(Form::MainWindow, "图片框1")); }
  Text DialogFileName() const { return ReadProperty(Form::MainWindow, "通用对话框2", kPropPicture).AsText(); }
  QStringList Entries() const {
    return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }
  // Clicks "保存图片" and works the dialog with the script; every step of it must have been taken.
  static void Save(ModalScript& script, std::size_t steps) {
    OnSavePicture();
    EXPECT_EQ(script.started(), steps);
    EXPECT_FALSE(script.unexpected());
  }
  static void Save(const std::function<void(QFileDialog*)>& act) {
    ModalScript script;
    script.Then<QFileDialog>(act);
    Save(script, 1);
  }

  QTemporaryDir dir_;
  QString cwd_;
};

// The message that a failed save shows: the picture was not saved, the file and the reason.
void ExpectFailureMessage(QMessageBox* box, const QString& file, const char* reason) {
  EXPECT_EQ(box->windowTitle().toStdString(), "保存图片");
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  ASSERT_NE(box->button(QMessageBox::Ok), nullptr);
  EXPECT_EQ(box->button(QMessageBox::Ok)->text().toStdString(), "确定");
  EXPECT_EQ(box->text().toStdString(),
            "图片未保存。\n\n文件：" + file.toStdString() + "\n原因：" + std::string(reason));
}

// The names that the dialog's view lists in the folder it shows.
QStringList Listed(QFileDialog* d) {
  QStringList names;
  auto* view = d->findChild<QListView*>("listView");
  if (!view || !view->model()) return names;
  const QModelIndex root = view->rootIndex();
  for (int r = 0; r < view->model()->rowCount(root); ++r) names << view->model()->index(r, 0, root).data().toString();
  return names;
}

}  // namespace

TEST_F(SaveTest, TheDialogOffersOneFileTypeShownAsItsDescriptionAndListsEveryFile) {
  for (const char* name : {"a.bmp", "b.JPG", "c.txt"}) ASSERT_TRUE(WriteFileBytes(Path(name), {1}));
  Save([&](QFileDialog* d) {
    EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(FileTypes(d).join('|').toStdString(), "JPG文件(*.JPG)");
    EXPECT_EQ(FileTypeCombo(d)->currentText().toStdString(), "JPG文件(*.JPG)");
    EXPECT_TRUE(FileNameEdit(d)->text().isEmpty());  // nothing offered at the first save
    TypeNameAndEnter(d, Native("图片"));
  });
  ASSERT_EQ(DialogFileName(), Path("图片.JPG"));
  // The next dialog opens on the last confirmed file, in its folder, and lists every file there,
  // whatever its extension.
  Save([&](QFileDialog* d) {
    EXPECT_EQ(FileNameEdit(d)->text().toStdString(), "图片.JPG");
    EXPECT_EQ(d->directory().absolutePath().toStdString(), QDir(dir_.path()).absolutePath().toStdString());
    const QStringList all = {"a.bmp", "b.JPG", "c.txt", QStringLiteral("图片.JPG")};
    EXPECT_TRUE(WaitFor([&] {
      const QStringList listed = Listed(d);
      return std::all_of(all.begin(), all.end(), [&](const QString& n) { return listed.contains(n); });
    })) << Listed(d).join(", ").toStdString();
    EXPECT_EQ(FileTypes(d).join('|').toStdString(), "JPG文件(*.JPG)");
    ClickCancel(d);
  });
}

TEST_F(SaveTest, TheCaptureIsWrittenAsBmpWhateverTheNameWithJpgAddedToANameWithoutExtension) {
  struct Case {
    const char* typed;
    const char* written;
  };
  for (Case c : {Case{"图片", "图片.JPG"}, Case{"picture.bmp", "picture.bmp"}, Case{"photo.jpg", "photo.jpg"}}) {
    SCOPED_TRACE(c.typed);
    Save([&](QFileDialog* d) { TypeNameAndEnter(d, Native(c.typed)); });
    const Bytes saved = ReadFileBytes(Path(c.written));
    ASSERT_GT(saved.size(), 54u) << c.written;
    EXPECT_EQ(saved[0], 'B');
    EXPECT_EQ(saved[1], 'M');
    EXPECT_EQ(saved, Capture());
    EXPECT_EQ(DialogFileName(), Path(c.written));
  }
  EXPECT_EQ(Entries().join('|').toStdString(), "photo.jpg|picture.bmp|图片.JPG");
}

TEST_F(SaveTest, ANameInAFolderThatDoesNotExistIsRefusedAndTheDialogStaysOpen) {
  for (const char* typed : {"missing/out.bmp", "missing/deeper/图片", "a.bmp/out.bmp"}) {
    SCOPED_TRACE(typed);
    if (QString(typed).startsWith("a.bmp")) {
      ASSERT_TRUE(WriteFileBytes(Path("a.bmp"), {1}));  // a file, no folder
    }
    QFileDialog* first = nullptr;
    ModalScript script;
    script
        .Then<QFileDialog>([&](QFileDialog* d) {
          first = d;
          TypeNameAndEnter(d, Native(typed));
        })
        .Then<QMessageBox>([&](QMessageBox* box) {
          // The user is told which folder is not there.
          EXPECT_TRUE(box->text().contains(QFileInfo(Native(typed)).absolutePath())) << box->text().toStdString();
          ClickButton(box, QMessageBox::Ok);
        })
        .Then<QFileDialog>([&](QFileDialog* d) {
          // Still the same dialog, with the name as typed; the user can go on.
          EXPECT_EQ(d, first);
          EXPECT_TRUE(d->isVisible());
          EXPECT_EQ(FileNameEdit(d)->text().toStdString(), Native(typed).toStdString());
          TypeNameAndEnter(d, Native("good"));
        });
    Save(script, 3);
    EXPECT_FALSE(QFileInfo::exists(Native("missing")));
    EXPECT_EQ(ReadFileBytes(Path("good.JPG")), Capture());
    EXPECT_EQ(DialogFileName(), Path("good.JPG"));
    ASSERT_TRUE(RemoveFile(Path("good.JPG")));
  }
}

TEST_F(SaveTest, CancelWritesNothingAndKeepsTheEarlierFileAndPath) {
  // Cancelled at the first save: nothing at all.
  Save([](QFileDialog* d) { ClickCancel(d); });
  EXPECT_TRUE(Entries().isEmpty());
  EXPECT_TRUE(DialogFileName().empty());

  Save([&](QFileDialog* d) { TypeNameAndEnter(d, Native("first.bmp")); });
  const Bytes first = ReadFileBytes(Path("first.bmp"));
  ASSERT_FALSE(first.empty());
  WriteProperty(Form::MainWindow, "图片框1", kPropWidth, 101);  // a different capture
  // Cancelled by its button and by Esc, with the earlier file offered: it stays as it was.
  Save([](QFileDialog* d) { ClickCancel(d); });
  Save([](QFileDialog* d) { QTest::keyClick(FileNameEdit(d), Qt::Key_Escape); });
  EXPECT_EQ(ReadFileBytes(Path("first.bmp")), first);
  EXPECT_EQ(Entries().join('|').toStdString(), "first.bmp");
  EXPECT_EQ(DialogFileName(), Path("first.bmp"));
}

TEST_F(SaveTest, ReplacingAFileWritesItWholeAndAFailedWriteLeavesTheEarlierOne) {
  ASSERT_TRUE(WriteFileBytes(Path("out.bmp"), Bytes(100000, 7)));  // an earlier, larger file
  // Typed without extension: the prompt is about the name with ".JPG" added.
  ASSERT_TRUE(WriteFileBytes(Path("out.JPG"), Bytes(10, 7)));
  for (const char* typed : {"out.bmp", "out"}) {
    SCOPED_TRACE(typed);
    const QString shown = QString::fromUtf8(typed).endsWith(".bmp") ? "out.bmp" : "out.JPG";
    const Bytes earlier = ReadFileBytes(Path(shown.toUtf8().constData()));
    ModalScript script;
    script.Then<QFileDialog>([&](QFileDialog* d) { TypeNameAndEnter(d, Native(typed)); })
        .Then<QMessageBox>([&](QMessageBox* box) {
          EXPECT_TRUE(box->text().contains(shown)) << box->text().toStdString();
          ClickButton(box, QMessageBox::No);
        })
        .Then<QFileDialog>([&](QFileDialog* d) {
          // Not replaced yet, and the dialog is still there.
          EXPECT_EQ(ReadFileBytes(Path(shown.toUtf8().constData())), earlier);
          QTest::keyClick(FileNameEdit(d), Qt::Key_Return);
        })
        .Then<QMessageBox>([](QMessageBox* box) { ClickButton(box, QMessageBox::Yes); });
    Save(script, 4);
    EXPECT_EQ(ReadFileBytes(Path(shown.toUtf8().constData())), Capture());
  }
  const Bytes saved = ReadFileBytes(Path("out.JPG"));

  // A disk that fills up part-way: the earlier file stays exactly as it was, nothing is left over,
  // and the user is told.
  WriteProperty(Form::MainWindow, "图片框1", kPropWidth, 300);
  SetWriteFailureForTests(1000);
  ModalScript script;
  script.Then<QFileDialog>([](QFileDialog* d) { QTest::keyClick(FileNameEdit(d), Qt::Key_Return); })
      .Then<QMessageBox>([](QMessageBox* box) { ClickButton(box, QMessageBox::Yes); })
      .Then<QMessageBox>([&](QMessageBox* box) {
        ExpectFailureMessage(box, Native("out.JPG"), "磁盘空间不足");
        ClickButton(box, QMessageBox::Ok);
      });
  Save(script, 3);
  EXPECT_EQ(ReadFileBytes(Path("out.JPG")), saved);
  EXPECT_EQ(Entries().join('|').toStdString(), "out.JPG|out.bmp");
}

// Saves that the file system refuses for real: a disk too small for the capture, and a folder that
// the user may not write. Each tells the user that the picture was not saved, with the file and
// the reason; an earlier file keeps its bytes and no new file is left. With room again the same
// save goes through without a word.
TEST_F(SaveTest, ARefusedSaveTellsTheFileAndTheReasonAndLeavesTheEarlierFile) {
  const QString small = Native("small"), locked = Native("locked");
  ASSERT_TRUE(QDir().mkdir(small));
  ASSERT_TRUE(QDir().mkdir(locked));
  SmallFileSystem disk(small.toStdString(), "64k");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
  const Bytes earlier(3000, 5);
  for (const QString& folder : {small, locked}) {
    ASSERT_TRUE(WriteFileBytes(FromUtf8((folder + "/old.bmp").toStdString()), earlier));
  }
  // Everyone may read the folders, nobody but root may write them.
  ASSERT_EQ(::chmod(dir_.path().toUtf8().constData(), 0755), 0);
  ASSERT_EQ(::chmod(locked.toUtf8().constData(), 0755), 0);
  ASSERT_GT(Capture().size(), 64u * 1024u);  // more than the small disk holds

  struct Case {
    const char* what;
    QString folder;
    const char* name;
    bool exists;
    const char* reason;
  };
  const Case cases[] = {
      {"over a file on a full disk", small, "old.bmp", true, "磁盘空间不足"},
      {"a new file on a full disk", small, "new.bmp", false, "磁盘空间不足"},
      {"over a file in a folder without write access", locked, "old.bmp", true, "没有写入权限"},
      {"a new file in a folder without write access", locked, "new.bmp", false, "没有写入权限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString file = c.folder + "/" + c.name;
    std::optional<ActingAsNobody> acting;
    if (c.folder == locked) {
      // Root writes into any folder: the user is an ordinary one here.
      acting.emplace();
      if (!acting->ok()) GTEST_SKIP() << "cannot act as another user here";
    }
    ModalScript script;
    script.Then<QFileDialog>([&](QFileDialog* d) { TypeNameAndEnter(d, file); });
    if (c.exists) script.Then<QMessageBox>([](QMessageBox* box) { ClickButton(box, QMessageBox::Yes); });
    script.Then<QMessageBox>([&](QMessageBox* box) {
      ExpectFailureMessage(box, file, c.reason);
      ClickButton(box, QMessageBox::Ok);
    });
    Save(script, c.exists ? 3 : 2);
    acting.reset();
    EXPECT_EQ(ReadFileBytes(FromUtf8((c.folder + "/old.bmp").toStdString())), earlier);
    EXPECT_EQ(QDir(c.folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join('|').toStdString(),
              "old.bmp");
  }

  // With room again: written whole, and no message comes.
  ASSERT_TRUE(RemoveFile(FromUtf8((small + "/old.bmp").toStdString())));
  ModalScript script;
  script.Then<QFileDialog>([&](QFileDialog* d) { TypeNameAndEnter(d, small + "/tiny.bmp"); });
  WriteProperty(Form::MainWindow, "图片框1", kPropWidth, 60);
  WriteProperty(Form::MainWindow, "图片框1", kPropHeight, 40);
  Save(script, 1);
  EXPECT_EQ(ReadFileBytes(FromUtf8((small + "/tiny.bmp").toStdString())), Capture());
}

// A file with a second name, over which a picture is saved on a disk that has no room for it: the
// user is told, both names keep every earlier byte and no room stays taken, on a file system that
// takes room ahead and on one that cannot (there the bytes written are put back). With room the
// same save goes through: both names show the picture, still one file.
TEST_F(SaveTest, ASaveOverAFileWithASecondNameOnAFullDiskLeavesBothNamesAsTheyWere) {
  const QString small = Native("small");
  ASSERT_TRUE(QDir().mkdir(small));
  const Bytes picture = Capture();
  SmallFileSystem disk(small.toStdString(), std::to_string(picture.size() * 2 / 1024 + 64) + "k");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
  const QString file = small + "/old.bmp";
  const std::string first = file.toStdString(), second = (small + "/twin.bmp").toStdString();
  const std::string filler = (small + "/filler").toStdString();
  const Bytes earlier(3000, 5);
  ASSERT_TRUE(WriteFileBytes(FromUtf8(first), earlier));
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  const struct stat linked = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(first.c_str(), &st), 0);
    return st;
  }();
  auto sameFile = [&] {
    struct stat a {}, b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && a.st_ino == linked.st_ino &&
           b.st_ino == linked.st_ino && a.st_nlink == 2;
  };
  auto freeBlocks = [&] {
    struct statvfs fs {};
    EXPECT_EQ(::statvfs(small.toUtf8().constData(), &fs), 0);
    return fs.f_bfree;
  };
  auto folder = [&] {
    return QDir(small).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name).join('|').toStdString();
  };

  for (const bool reserving : {true, false}) {
    SCOPED_TRACE(reserving ? "room taken ahead" : "no room taken ahead");
    {
      // Everything that is left, taken.
      const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const Bytes chunk(4096, 0xAB);
      while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
      }
      ::close(fd);
    }
    const auto room = freeBlocks();
    WriteFaultsForTests faults;
    faults.noReserving = !reserving;
    SetWriteFaultsForTests(faults);
    ModalScript script;
    script.Then<QFileDialog>([&](QFileDialog* d) { TypeNameAndEnter(d, file); })
        .Then<QMessageBox>([](QMessageBox* box) { ClickButton(box, QMessageBox::Yes); })
        .Then<QMessageBox>([&](QMessageBox* box) {
          ExpectFailureMessage(box, file, "磁盘空间不足");
          ClickButton(box, QMessageBox::Ok);
        });
    Save(script, 3);
    EXPECT_EQ(ReadFileBytes(FromUtf8(first)), earlier);
    EXPECT_EQ(ReadFileBytes(FromUtf8(second)), earlier);
    EXPECT_TRUE(sameFile());
    EXPECT_EQ(freeBlocks(), room);
    EXPECT_EQ(folder(), "filler|old.bmp|twin.bmp");
    ASSERT_EQ(::unlink(filler.c_str()), 0);
  }

  // With room: saved, and both names show it.
  SetWriteFailureForTests(-1);
  ModalScript script;
  script.Then<QFileDialog>([&](QFileDialog* d) { TypeNameAndEnter(d, file); })
      .Then<QMessageBox>([](QMessageBox* box) { ClickButton(box, QMessageBox::Yes); });
  Save(script, 2);
  EXPECT_EQ(ReadFileBytes(FromUtf8(first)), picture);
  EXPECT_EQ(ReadFileBytes(FromUtf8(second)), picture);
  EXPECT_TRUE(sameFile());
  EXPECT_EQ(folder(), "old.bmp|twin.bmp");
}

// A FIFO chosen in the save dialog, by its own name or through a link: the save is refused with
// the file and the reason, waits for no reader, and the FIFO stays with nothing new beside it.
TEST_F(SaveTest, ASaveOntoAFifoIsRefusedAndTheFifoStays) {
  const std::string fifo = Native("pipe.bmp").toStdString();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), Native("link.bmp").toUtf8().constData()), 0);
  for (const char* name : {"pipe.bmp", "link.bmp"}) {
    SCOPED_TRACE(name);
    ModalScript script;
    script.Then<QFileDialog>([&](QFileDialog* d) { TypeNameAndEnter(d, Native(name)); })
        .Then<QMessageBox>([](QMessageBox* box) { ClickButton(box, QMessageBox::Yes); })
        .Then<QMessageBox>([&](QMessageBox* box) {
          ExpectFailureMessage(box, Native(name), "不是普通文件");
          ClickButton(box, QMessageBox::Ok);
        });
    Save(script, 3);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(QFileInfo(Native("link.bmp")).isSymLink());
    const QStringList all = QDir(dir_.path()).entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);  // FIFOs too
    EXPECT_EQ(all.join('|').toStdString(), "link.bmp|pipe.bmp");
  }
}

// The open dialog starts in its initial directory, byte for byte. A folder that Qt cannot name (a
// name in raw GBK bytes, not UTF-8) cannot be shown: the dialog starts in the nearest folder above
// it that Qt can name. A file chosen there comes back byte for byte.
TEST_F(SaveTest, TheOpenDialogStartsInItsFolderOrTheNearestOneAboveThatQtCanName) {
  const std::string base = QFile::encodeName(dir_.path()).toStdString();
  struct RemoveRawNames {  // Qt cannot name them, so the temporary folder could not remove them
    std::string base;
    ~RemoveRawNames() {
      std::error_code ec;
      std::filesystem::remove_all(base + "/\310\355\274\376", ec);
      std::filesystem::remove_all(base + "/图片夹/\310\355\274\376", ec);
    }
  } removeRawNames{base};
  struct Case {
    std::string folder;  // below the test folder, as bytes
    std::string shown;   // the folder the dialog shows, below the test folder
  };
  const std::vector<Case> cases = {
      {"图片夹", "图片夹"},
      {"图片夹/\310\355\274\376", "图片夹"},
      {"\310\355\274\376/内层", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::error_code ec;
    std::filesystem::create_directories(base + "/" + c.folder, ec);
    ASSERT_FALSE(ec);
    WriteProperty(Form::MainWindow, "通用对话框1", kPropInitialDir, FromNativePath(base + "/" + c.folder));
    WriteProperty(Form::MainWindow, "通用对话框1", kPropPicture, Text());  // no earlier file to open on
    QString shown;
    ModalScript script;
    script.Then<QFileDialog>([&](QFileDialog* d) {
      shown = d->directory().absolutePath();
      TypeNameAndEnter(d, shown + QString::fromUtf8("/图片.bmp"));
    });
    ASSERT_TRUE(WriteFileBytes(FromNativePath(base + (c.shown.empty() ? "" : "/" + c.shown) + "/图片.bmp"), {1}));
    EXPECT_TRUE(OpenCommonDialog(Form::MainWindow, "通用对话框1"));
    EXPECT_EQ(QFile::encodeName(shown).toStdString(), base + (c.shown.empty() ? "" : "/" + c.shown));
    EXPECT_EQ(ToNativePath(ReadProperty(Form::MainWindow, "通用对话框1", kPropPicture).AsText()),
              base + (c.shown.empty() ? "" : "/" + c.shown) + "/图片.bmp");
  }
}

