// Where the keyboard goes back to when a window of the program closes.
//
// A window that the program opens (a form, a file or colour dialog, a prompt inside a dialog, a
// message box) takes the activation from the window that had it: its opener. When it closes while
// it has the activation, the opener gets the activation back, and with it the keyboard goes to the
// control that had it there (each window keeps its focused control while another window is
// active). Window managers mostly do this by themselves for a dialog that has a parent, but not for
// a window without one, and without a window manager nobody does.
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "platform/runtime/runtime_internal.h"

namespace omb {
namespace {

// A top-level window that takes the activation: a form, a dialog or a message box (not a pop-up,
// a tool tip or the like, which Qt gives the keyboard back from itself).
bool IsActivatingWindow(QObject* object) {
  if (!object->isWidgetType()) return false;
  auto* w = static_cast<QWidget*>(object);
  if (!w->isWindow()) return false;
  const Qt::WindowType type = w->windowType();
  return type == Qt::Window || type == Qt::Dialog;
}

class KeyboardReturn : public QObject {
 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    switch (event->type()) {
      case QEvent::WindowActivate:
        if (IsActivatingWindow(object)) lastActive_ = static_cast<QWidget*>(object);
        break;
      case QEvent::Show:
        if (!event->spontaneous() && IsActivatingWindow(object)) Opened(static_cast<QWidget*>(object));
        break;
      case QEvent::Hide:
        // Only a close by the program or the user counts; a window that the window system hides
        // (minimised, another desktop) leaves the activation to the window system.
        if (!event->spontaneous() && IsActivatingWindow(object)) Closed(static_cast<QWidget*>(object));
        break;
      default:
        break;
    }
    return false;
  }

 private:
  struct Opening {
    QPointer<QWidget> window;
    QPointer<QWidget> opener;
  };

  void Forget() {
    openings_.erase(std::remove_if(openings_.begin(), openings_.end(), [](const Opening& o) { return !o.window; }),
                    openings_.end());
  }

  // The opener is the window that has the activation as this one shows; when the program has none
  // (the user is in another program), the program's window that had it last.
  void Opened(QWidget* window) {
    Forget();
    QWidget* opener = QApplication::activeWindow();
    if (!opener || opener == window || !opener->isVisible()) opener = lastActive_;
    if (!opener || opener == window || !opener->isVisible()) opener = nullptr;
    for (Opening& o : openings_) {
      if (o.window == window) {
        o.opener = opener;
        return;
      }
    }
    openings_.push_back({window, opener});
  }

  void Closed(QWidget* window) {
    Forget();
    auto it = std::find_if(openings_.begin(), openings_.end(), [&](const Opening& o) { return o.window == window; });
    if (it == openings_.end()) return;
    QPointer<QWidget> opener = it->opener;
    openings_.erase(it);
    // Nothing to give back when the window did not have the activation.
    if (!opener || QApplication::activeWindow() != window) return;
    QPointer<QWidget> closed = window;
    // After the close has been dealt with: a window that opens right after it (a message box after
    // the dialog) keeps the activation it takes.
    QTimer::singleShot(0, this, [closed, opener] {
      if (!opener || !opener->isVisible() || opener->isMinimized()) return;
      QWidget* active = QApplication::activeWindow();
      if (active && active != closed && active->isVisible()) return;  // another window has it by now
      // A modal window open over the opener is the one to have the keyboard.
      if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != opener && modal->isVisible()) return;
      opener->activateWindow();
    });
  }

  std::vector<Opening> openings_;
  QPointer<QWidget> lastActive_;
};

}  // namespace

void ReturnKeyboardToOpeners() {
  static KeyboardReturn* watcher = nullptr;
  if (watcher || !qApp) return;
  watcher = new KeyboardReturn();  // lives to the end of the process
  qApp->installEventFilter(watcher);
}

}  // namespace omb
