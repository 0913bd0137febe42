// Saving the picture box: the dialog, the default extension, cancel, replace and failed writes.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "app/editor.h"
#include "platform/files.h"
#include "support/editor_form.h"

using namespace omb;
using namespace omb::test;

namespace {

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    LoadEditorForm();
    RegisterHandlers(EditorHandlers());
    SetFileDialogHookForTests([this](const FileDialogRequest& r) {
      requests_.push_back(r);
      return answer_;
    });
  }
  void TearDown() override {
    SetFileDialogHookForTests(nullptr);
    SetWriteFailureForTests(-1);
    ResetRuntimeForTests();
  }
  Text Path(const char* name) const { return FromUtf8((dir_.path() + "/" + name).toStdString()); }
  Bytes Capture() const { return SnapshotWindow(GetWindowHandle(Form::MainWindow, "图片框1")); }

  QTemporaryDir dir_;
  std::optional<Text> answer_;
  std::vector<FileDialogRequest> requests_;
};

}  // namespace

TEST_F(SaveTest, TheCaptureIsWrittenAsBmpWhateverTheNameWithJpgAddedToANameWithoutExtension) {
  struct Case {
    const char* typed;
    const char* written;
  };
  for (Case c : {Case{"图片", "图片.JPG"}, Case{"picture.bmp", "picture.bmp"}}) {
    answer_ = Path(c.typed);
    OnSavePicture();
    const Bytes saved = ReadFileBytes(Path(c.written));
    ASSERT_GT(saved.size(), 54u) << c.written;
    EXPECT_EQ(saved[0], 'B');
    EXPECT_EQ(saved[1], 'M');
    EXPECT_EQ(saved, Capture());
  }
  ASSERT_FALSE(requests_.empty());
  EXPECT_EQ(requests_[0].kind, 1);
  EXPECT_EQ(ToUtf8(requests_[0].filter), "JPG文件(*.JPG)");
  EXPECT_EQ(ToUtf8(requests_[0].defaultExt), "JPG");
  EXPECT_TRUE(requests_[0].fileName.empty());
  // The next dialog offers the last confirmed path.
  EXPECT_EQ(requests_[1].fileName, Path("图片.JPG"));
}

TEST_F(SaveTest, CancelWritesNothingAndKeepsTheEarlierFileAndPath) {
  answer_ = Path("first.bmp");
  OnSavePicture();
  const Bytes first = ReadFileBytes(Path("first.bmp"));
  ASSERT_FALSE(first.empty());
  WriteProperty(Form::MainWindow, "图片框1", kPropWidth, 101);  // a different capture
  answer_ = std::nullopt;
  OnSavePicture();
  EXPECT_EQ(ReadFileBytes(Path("first.bmp")), first);
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files).size(), 1);
  EXPECT_EQ(ReadProperty(Form::MainWindow, "通用对话框2", kPropPicture).AsText(), Path("first.bmp"));
}

TEST_F(SaveTest, ReplacingAFileWritesItWholeAndAFailedWriteLeavesTheEarlierOne) {
  answer_ = Path("out.bmp");
  WriteFileBytes(Path("out.bmp"), Bytes(100000, 7));  // an earlier, larger file
  OnSavePicture();
  EXPECT_EQ(ReadFileBytes(Path("out.bmp")), Capture());
  const Bytes saved = ReadFileBytes(Path("out.bmp"));
  // A disk that fills up part-way: the earlier file stays exactly as it was, nothing is left over.
  WriteProperty(Form::MainWindow, "图片框1", kPropWidth, 300);
  SetWriteFailureForTests(1000);
  OnSavePicture();
  EXPECT_EQ(ReadFileBytes(Path("out.bmp")), saved);
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
  // A folder that does not exist: nothing is written, nothing is reported.
  SetWriteFailureForTests(-1);
  answer_ = Path("missing/out.bmp");
  OnSavePicture();
  EXPECT_TRUE(ReadFileBytes(Path("missing/out.bmp")).empty());
}
