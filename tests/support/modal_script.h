// Answering the modal windows that the code under test opens (file dialogs, their message boxes) as
// a user would, from inside their own event loops: each step waits until the active modal window is
// of its kind, then acts on it.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <vector>

namespace omb::test {

class ModalScript {
 public:
  ModalScript() {
    QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
    poll_.start(10);
    idle_.start();
  }
  ~ModalScript() { poll_.stop(); }
  ModalScript(const ModalScript&) = delete;
  ModalScript& operator=(const ModalScript&) = delete;

  // The next step: once the active modal window is a W (and no earlier step is still acting on
  // it), act on it.
  template <typename W>
  ModalScript& Then(std::function<void(W*)> act) {
    steps_.push_back({[](QWidget* w) -> QWidget* { return qobject_cast<W*>(w); },
                      [act](QWidget* w) { act(static_cast<W*>(w)); }});
    return *this;
  }

  // How many steps have begun to act.
  std::size_t started() const { return next_; }
  bool AllStarted() const { return next_ == steps_.size(); }
  // A modal window came that no step was waiting for; it was closed.
  bool unexpected() const { return unexpected_; }

 private:
  struct Step {
    std::function<QWidget*(QWidget*)> match;
    std::function<void(QWidget*)> act;
  };

  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) {
      idle_.restart();
      return;
    }
    const bool busy = std::find(acting_.begin(), acting_.end(), modal) != acting_.end();
    if (next_ < steps_.size() && !busy) {
      if (QWidget* w = steps_[next_].match(modal)) {
        auto act = steps_[next_].act;
        ++next_;
        idle_.restart();
        acting_.push_back(w);
        // Acted on from a call of its own, so that polling goes on while the step waits in a
        // window that it opens.
        QPointer<QWidget> guard(w);
        QTimer::singleShot(0, &poll_, [this, act, guard, w] {
          if (guard) act(guard);
          acting_.erase(std::find(acting_.begin(), acting_.end(), w));
        });
        return;
      }
    }
    // Nothing more to do here, and nobody closes it: bounded, so that a test that fails cannot hang.
    if (!busy && idle_.elapsed() > 20000) {
      unexpected_ = true;
      ADD_FAILURE() << "a modal window that the test did not expect: " << modal->metaObject()->className();
      if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
      else modal->close();
      idle_.restart();
    }
  }

  QTimer poll_;
  QElapsedTimer idle_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::vector<QWidget*> acting_;
  bool unexpected_ = false;
};

// The parts of Qt's own file dialog that a user works with.
inline QLineEdit* FileNameEdit(QFileDialog* d) { return d->findChild<QLineEdit*>("fileNameEdit"); }
inline QComboBox* FileTypeCombo(QFileDialog* d) { return d->findChild<QComboBox*>("fileTypeCombo"); }
inline QStringList FileTypes(QFileDialog* d) {
  QStringList out;
  if (QComboBox* c = FileTypeCombo(d))
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

// Types text into a line edit: plain keys for ASCII, a committed input-method text for the rest
// (as a Chinese input method delivers it).
inline void TypeText(QWidget* w, const QString& text) {
  for (QChar c : text) {
    if (c.unicode() < 0x80) {
      QTest::keyClick(w, c.toLatin1());
    } else {
      QInputMethodEvent e;
      e.setCommitString(QString(c));
      QApplication::sendEvent(w, &e);
    }
  }
}

// Types a name over the dialog's file name and presses Enter, as a user does.
inline void TypeNameAndEnter(QFileDialog* d, const QString& name) {
  QLineEdit* edit = FileNameEdit(d);
  ASSERT_NE(edit, nullptr);
  // The user types into the dialog's own window, where the name box has the focus (without it
  // the dialog rewrites the box from the files it selects as the name is typed).
  d->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(d));
  edit->setFocus();
  EXPECT_TRUE(edit->hasFocus());
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  TypeText(edit, name);
  // A completion list that came up while typing takes the first Enter; it is closed first, as a
  // user closes it by going on.
  if (QCompleter* c = edit->completer(); c && c->popup() && c->popup()->isVisible()) c->popup()->hide();
  QTest::keyClick(edit, Qt::Key_Return);
}

inline void ClickCancel(QFileDialog* d) {
  auto* box = d->findChild<QDialogButtonBox*>("buttonBox");
  ASSERT_NE(box, nullptr);
  QPushButton* cancel = box->button(QDialogButtonBox::Cancel);
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
}

inline void ClickButton(QMessageBox* box, QMessageBox::StandardButton which) {
  QAbstractButton* b = box->button(which);
  ASSERT_NE(b, nullptr) << "no such button in: " << box->text().toStdString();
  QTest::mouseClick(b, Qt::LeftButton);
}

}  // namespace omb::test
