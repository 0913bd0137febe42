// CommonDlg: an open or save dialog, shown by OpenCommonDialog.
#include <unistd.h>

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <optional>

#include "platform/net/http.h"
#include "platform/runtime/control_types.h"
#include "platform/runtime/runtime_internal.h"
#include "platform/system/files.h"

namespace omb::controls {
namespace {

// What the start needs right after the user has chosen is made ready while the dialog waits for
// the user: the network's global set-up (on a thread of its own) and the glyphs that the forms'
// controls will draw first. It begins once the dialog has drawn itself, so that the dialog shows no
// later for it; it is done once in the program's life.
class PrepareWhileTheUserChooses : public QObject {
 public:
  explicit PrepareWhileTheUserChooses(QWidget* dialog) : QObject(dialog), dialog_(dialog) {
    if (!done_) dialog->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == dialog_ && event->type() == QEvent::Paint) {
      dialog_->removeEventFilter(this);
      // After this paint has reached the screen.
      QTimer::singleShot(0, this, [this] {
        if (done_ || !dialog_ || !dialog_->isVisible()) return;
        done_ = true;
        PrepareNetworking();
        for (const Form form : {Form::MainWindow, Form::SecondWindow, Form::UpdateWindow}) {
          if (FormWindow* window = FormWindowOf(form))
            for (const auto& control : window->controls()) control->PrepareDrawing();
        }
      });
    }
    return false;
  }

 private:
  static inline bool done_ = false;  // UI thread only
  QPointer<QWidget> dialog_;
};

// The file dialog itself. A save dialog takes a name only in a folder that exists: for any other
// the user is told that the folder is not there and stays in the dialog. (Qt's own checks follow:
// the prompt before an existing file is replaced.)
class FileDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;

  void accept() override {
    if (acceptMode() == AcceptSave) {
      const QStringList files = selectedFiles();
      if (!files.isEmpty()) {
        const QFileInfo chosen(files.first());
        const QString folder = chosen.absolutePath();
        if (!chosen.isDir() && !QFileInfo(folder).isDir()) {
          QMessageBox::warning(
              this, windowTitle(),
              tr("%1\nDirectory not found.\nPlease verify the correct directory name was given.").arg(folder));
          return;
        }
      }
    }
    QFileDialog::accept();
  }
};

class CommonDlg : public Control {
 public:
  CommonDlg(FormWindow& form, const ControlRecord& record, QWidget*) : Control(form, record) {
    const QJsonObject& p = record.props;
    kind_ = p.value("kind").toInt(0);
    title_ = FromQString(p.value("title").toString());
    fileName_ = PathFromQString(p.value("fileName").toString());
    filter_ = FromQString(p.value("filter").toString());
    filterIndex_ = p.value("filterIndex").toInt(0);
    initialDir_ = PathFromQString(p.value("initialDir").toString());
    defaultExt_ = FromQString(p.value("defaultExt").toString());
  }
  Value Get(int index) const override {
    switch (index) {
      case 8: return Value(kind_);
      case 9: return Value(title_);
      case 10: return Value(fileName_);
      case 11: return Value(filter_);
      case 12: return Value(filterIndex_);
      case 13: return Value(initialDir_);
      case 14: return Value(defaultExt_);
      default: return Control::Get(index);
    }
  }
  void Set(int index, const Value& value) override {
    switch (index) {
      case 8: kind_ = static_cast<int>(value.AsInt()); break;
      case 9: title_ = value.AsText(); break;
      case 10: fileName_ = value.AsText(); break;
      case 11: filter_ = value.AsText(); break;
      case 12: filterIndex_ = static_cast<int>(value.AsInt()); break;
      case 13: initialDir_ = value.AsText(); break;
      case 14: defaultExt_ = value.AsText(); break;
      default: Control::Set(index, value);
    }
  }

  bool Open() {
    const std::optional<Text> chosen = ShowDialog();
    if (!chosen || chosen->empty()) return false;
    fileName_ = *chosen;
    // The dialog does not keep the current directory: the chosen file's folder becomes it.
    const std::string native = ToNativePath(fileName_);  // the exact name: it came from the dialog
    const auto slash = native.rfind('/');
    if (slash != std::string::npos) {
      const std::string dir = slash == 0 ? "/" : native.substr(0, slash);
      if (chdir(dir.c_str()) != 0) {
        // The folder vanished after the confirmation; the current directory stays.
      }
    }
    return true;
  }

 private:
  std::optional<Text> ShowDialog() {
    FileDialog dialog(form().isVisible() ? &form() : nullptr);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::ReadOnly, false);
    // A file type shows its description alone, as the filter text gives it; its pattern is not added.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    if (!title_.empty()) dialog.setWindowTitle(ToQString(title_));
    if (kind_ == 1) {
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setFileMode(QFileDialog::AnyFile);
      if (!defaultExt_.empty()) dialog.setDefaultSuffix(ToQString(defaultExt_));
    } else {
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
      dialog.setFileMode(QFileDialog::ExistingFile);
    }
    const QStringList filters = NameFilters(filter_);
    if (!filters.isEmpty()) {
      dialog.setNameFilters(filters);
      dialog.selectNameFilter(filters.value(std::clamp(filterIndex_ - 1, 0, int(filters.size()) - 1)));
    }
    // Paths go to Qt and come back byte for byte. A folder or name that Qt cannot name (not UTF-8)
    // is never given to it changed, since that would name another one: the dialog starts in the
    // nearest folder above it that Qt can name (Qt can neither show nor open the folder itself), and
    // a file name that Qt cannot name is not offered.
    if (!initialDir_.empty()) {
      if (const std::optional<QString> dir = NearestFolderQtCanName(initialDir_)) dialog.setDirectory(*dir);
    }
    if (!fileName_.empty()) {
      if (const std::optional<QString> name = PathToQString(fileName_)) dialog.selectFile(*name);
    }
    new PrepareWhileTheUserChooses(&dialog);  // owned by the dialog
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return PathFromQString(dialog.selectedFiles().first());
  }

  static std::optional<QString> NearestFolderQtCanName(const Text& folder) {
    std::string native = ToNativePath(folder);
    while (!native.empty()) {
      if (std::optional<QString> named = PathToQString(FromNativePath(native))) return named;
      const auto slash = native.rfind('/');
      if (slash == std::string::npos) return std::nullopt;  // a relative name: its start is unnamed
      native = native.substr(0, slash == 0 ? 1 : slash);  // "/" is always named
    }
    return std::nullopt;
  }

  // "desc|pattern|desc|pattern": one name filter "desc (patterns)" per pair, of which the dialog
  // shows only the description. An empty pattern lists every file.
  static QStringList NameFilters(const Text& filter) {
    QString f = ToQString(filter).trimmed();
    if (f.isEmpty()) return {};
    if (!f.endsWith("||")) f += "||";
    const QStringList parts = f.split('|');
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
      if (parts[i].isEmpty() && parts[i + 1].isEmpty()) break;
      const QString pattern = parts[i + 1].trimmed().isEmpty() ? QStringLiteral("*") : parts[i + 1];
      out << QStringLiteral("%1 (%2)").arg(parts[i], QString(pattern).replace(';', ' '));
    }
    return out;
  }

  int kind_ = 0;
  Text title_, fileName_, filter_, initialDir_, defaultExt_;
  int filterIndex_ = 0;
};

}  // namespace

std::unique_ptr<Control> MakeCommonDlg(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<CommonDlg>(form, record, parent);
}

}  // namespace omb::controls

namespace omb {

bool OpenCommonDialog(Form form, std::string_view control) {
  auto* dialog = dynamic_cast<controls::CommonDlg*>(FindControl(form, control));
  return dialog && dialog->Open();
}

}  // namespace omb
