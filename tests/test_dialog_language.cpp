// The dialogs that Qt draws for the program speak the user's language, as the system's own dialogs
// would: under a Chinese locale the save dialog's button and its replace prompt are Chinese. Each
// case runs in a child process started under that locale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/editor.h"
#include "support/editor_form.h"
#include "support/modal_script.h"

using namespace omb;
using namespace omb::test;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

// Sets the locale variables for the child processes that this scope starts, and restores them.
class LocaleForChildren {
 public:
  explicit LocaleForChildren(const char* lang) {
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
      unsetenv(name);
    }
    setenv("LANG", lang, 1);
  }
  ~LocaleForChildren() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

QString AcceptButtonText(QFileDialog* d) {
  auto* box = d->findChild<QDialogButtonBox*>("buttonBox");
  if (!box) return {};
  for (QAbstractButton* b : box->buttons())
    if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) return b->text();
  return {};
}

// In the child: the program's translations, then a save onto a file that exists, answered "no" at
// the replace prompt. Prints what the dialog and the prompt say.
void SaveOntoAnExistingFile() {
  InstallSystemTranslations();
  LoadEditorForm();
  RegisterHandlers(EditorHandlers());
  QTemporaryDir dir;
  const QString existing = dir.path() + "/picture.JPG";
  QFile f(existing);
  if (!f.open(QIODevice::WriteOnly)) std::_Exit(3);
  f.close();
  ModalScript script;
  script
      .Then<QFileDialog>([&](QFileDialog* d) {
        std::fprintf(stderr, "TITLE[%s]\nACCEPT[%s]\n", d->windowTitle().toUtf8().constData(),
                     AcceptButtonText(d).toUtf8().constData());
        TypeNameAndEnter(d, existing);
      })
      .Then<QMessageBox>([](QMessageBox* box) {
        std::fprintf(stderr, "PROMPT[%s]\n", box->text().toUtf8().constData());
        ClickButton(box, QMessageBox::No);
      })
      .Then<QFileDialog>([](QFileDialog* d) { ClickCancel(d); });
  OnSavePicture();
  std::_Exit(script.AllStarted() && !script.unexpected() ? 0 : 4);
}

}  // namespace

TEST(DialogLanguage, UnderAChineseLocaleTheSaveDialogAndItsReplacePromptAreChinese) {
  const LocaleForChildren zh("zh_CN.UTF-8");
  // "保存" (save), "另存为" (save as), "已存在" (already exists), "替换" (replace), not Qt's English.
  EXPECT_EXIT(SaveOntoAnExistingFile(), ::testing::ExitedWithCode(0),
              AllOf(HasSubstr("ACCEPT[保存"), HasSubstr("TITLE[另存为"), HasSubstr("已存在"), HasSubstr("替换"),
                    ::testing::Not(HasSubstr("replace it"))));
}

TEST(DialogLanguage, UnderAnEnglishLocaleTheyStayEnglish) {
  const LocaleForChildren en("en_US.UTF-8");
  EXPECT_EXIT(SaveOntoAnExistingFile(), ::testing::ExitedWithCode(0),
              AllOf(HasSubstr("ACCEPT[&Save]"), HasSubstr("already exists"), HasSubstr("replace it")));
}
