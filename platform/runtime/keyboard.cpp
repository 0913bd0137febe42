// Where the keyboard goes back to when a window of the program closes.
//
// A window that the program opens (a form, a file or colour dialog, a prompt inside a dialog, a
// message box) takes the activation from the window that had it: its opener. When it closes while
// it has the activation, the opener gets the activation back, and with it the keyboard goes to the
// control that had it there (each window keeps its focused control while another window is
// active). Window managers mostly do this by themselves for a dialog that has a parent, but not for
// a window without one, and without a window manager nobody does.
#include <QApplication>
#include <QGuiApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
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

bool IsPopup(QObject* object) {
  auto* w = static_cast<QWidget*>(object);
  return w->isWindow() && w->windowType() == Qt::Popup && w->parentWidget();
}

// Whether the window has the activation: Qt's active window, or the window system's focus window.
// A window that closes right after one that it opened (the save dialog after its replace prompt)
// takes over the activation that the closed one still holds.
bool HasActivation(QWidget* window) {
  QWindow* focus = QGuiApplication::focusWindow();
  return QApplication::activeWindow() == window || (window->windowHandle() && focus == window->windowHandle()) ||
         (focus && !focus->isVisible());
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
        if (event->spontaneous() || !object->isWidgetType()) break;
        if (IsActivatingWindow(object)) Closed(static_cast<QWidget*>(object));
        else if (IsPopup(object)) PopupClosed(static_cast<QWidget*>(object));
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
  struct Pending {
    QPointer<QWidget> closed;
    QPointer<QWidget> to;
  };

  void Forget() {
    openings_.erase(std::remove_if(openings_.begin(), openings_.end(), [](const Opening& o) { return !o.window; }),
                    openings_.end());
  }

  // The opener is the window that has the activation as this one shows; else the one that is to
  // get it back from a window that has just closed (a message box right after the dialog); when the
  // program has none (the user is in another program), the program's window that had it last.
  void Opened(QWidget* window) {
    Forget();
    const auto usable = [window](QWidget* w) { return w && w != window && w->isVisible(); };
    QWidget* opener = QApplication::activeWindow();
    if (!usable(opener) && !pending_.empty()) opener = pending_.back().to;
    if (!usable(opener)) opener = lastActive_;
    if (!usable(opener)) opener = nullptr;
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
    // A give-back to this window that is still to come (from a prompt that it opened and that
    // closed just before it) goes on to its opener.
    for (Pending& p : pending_)
      if (p.to == window) p.to = opener;
    // Nothing to give back when the window did not have the activation.
    if (opener && HasActivation(window)) GiveBack(window, opener);
  }

  // A pop-up (the colour pop-up) that the window system made the focus window while it was open
  // gives it back to the window it lies over.
  void PopupClosed(QWidget* popup) {
    if (popup->windowHandle() && QGuiApplication::focusWindow() == popup->windowHandle())
      GiveBack(popup, popup->parentWidget()->window());
  }

  void GiveBack(QWidget* window, QWidget* to) {
    pending_.push_back({window, to});
    // After the close has been dealt with: a window that opens right after it (a message box after
    // the dialog) keeps the activation it takes.
    QTimer::singleShot(0, this, [this] { Deliver(0); });
  }

  void Deliver(int attempt) {
    if (pending_.empty()) return;
    QWidget* opener = pending_.front().to;
    // A modal form's loop gives the forms under it their input back as it ends, just after this.
    if (opener && !opener->isEnabled() && attempt < 50) {
      QTimer::singleShot(attempt < 5 ? 0 : 10, this, [this, attempt] { Deliver(attempt + 1); });
      return;
    }
    const Pending p = pending_.front();
    pending_.erase(pending_.begin());
    if (!opener || !opener->isVisible() || opener->isMinimized()) return;
    QWindow* focus = QGuiApplication::focusWindow();
    if (focus && focus == opener->windowHandle() && QApplication::activeWindow() == opener) return;  // it has it
    // Another window has it by now.
    if (focus && focus->isVisible() && (!p.closed || focus != p.closed->windowHandle()) &&
        focus != opener->windowHandle())
      return;
    // A modal window open over the opener is the one to have the keyboard.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != opener && modal->isVisible()) return;
    opener->activateWindow();
  }

  std::vector<Opening> openings_;
  std::vector<Pending> pending_;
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
