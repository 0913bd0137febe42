// Move and sizing loops: a control follows the mouse from the last press until the left button is
// released (SendControlMessage); and MoveControl.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

#include "platform/runtime/control.h"
#include "platform/runtime/runtime_internal.h"
#include "platform/runtime/window_system.h"

namespace omb {
namespace {

QPointF g_lastPress;

constexpr int kMinTrackSize = 2;  // a box is never smaller than its border

class TrackingLoop : public QObject {
 public:
  TrackingLoop(QWidget* target, int edge) : target_(target), edge_(edge) {
    startRect_ = target->geometry();
    startGlobal_ = g_lastPress;
  }

  void Run() {
    qApp->installEventFilter(this);
    // The press that started the loop holds the pointer for its window until the release (the
    // window system's implicit grab); an explicit grab keeps it where a window manager would take
    // it otherwise. Wayland lets only pop-ups grab: there the implicit grab is all.
    const bool grab = !IsWaylandPlatform();
    if (grab) target_->grabMouse();
    loop_.exec();
    if (grab && target_) target_->releaseMouse();
    qApp->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (!target_) {
      Finish();
      return false;
    }
    if (done_) return false;
    switch (event->type()) {
      case QEvent::MouseMove:
        if (!object->isWidgetType()) return false;
        Follow(static_cast<QMouseEvent*>(event)->globalPosition());
        return true;
      case QEvent::MouseButtonRelease:
        if (!object->isWidgetType()) return false;
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
          Follow(static_cast<QMouseEvent*>(event)->globalPosition());
          Finish();
        }
        return true;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
        return object->isWidgetType();
      case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
          target_->setGeometry(startRect_);
          Finish();
        }
        return true;
      case QEvent::ApplicationDeactivate:
        Finish();
        return false;
      default:
        return false;
    }
  }

 private:
  void Finish() {
    done_ = true;
    loop_.quit();
  }
  void Follow(QPointF global) {
    const QPoint d = (global - startGlobal_).toPoint();
    QRect r = startRect_;
    if (edge_ == 0) {
      r.moveTopLeft(startRect_.topLeft() + d);
    } else {
      const bool left = edge_ == WMSZ_LEFT || edge_ == WMSZ_TOPLEFT || edge_ == WMSZ_BOTTOMLEFT;
      const bool right = edge_ == WMSZ_RIGHT || edge_ == WMSZ_TOPRIGHT || edge_ == WMSZ_BOTTOMRIGHT;
      const bool top = edge_ == WMSZ_TOP || edge_ == WMSZ_TOPLEFT || edge_ == WMSZ_TOPRIGHT;
      const bool bottom = edge_ == WMSZ_BOTTOM || edge_ == WMSZ_BOTTOMLEFT || edge_ == WMSZ_BOTTOMRIGHT;
      // The opposite edges stay put; the size never goes below the minimum.
      if (left) r.setLeft(std::min(startRect_.left() + d.x(), startRect_.right() + 1 - kMinTrackSize));
      if (right) r.setRight(std::max(startRect_.right() + d.x(), startRect_.left() + kMinTrackSize - 1));
      if (top) r.setTop(std::min(startRect_.top() + d.y(), startRect_.bottom() + 1 - kMinTrackSize));
      if (bottom) r.setBottom(std::max(startRect_.bottom() + d.y(), startRect_.top() + kMinTrackSize - 1));
    }
    if (r != target_->geometry()) target_->setGeometry(r);
  }

  QPointer<QWidget> target_;
  int edge_;
  QRect startRect_;
  QPointF startGlobal_;
  QEventLoop loop_;
  bool done_ = false;
};

}  // namespace

void RecordPressPosition(QPointF globalPosition) { g_lastPress = globalPosition; }

void MoveControl(Form form, std::string_view control, int left, int top) {
  Control* c = FindControl(form, control);
  if (!c) return;
  if (QWidget* w = c->widget()) {
    if (w->pos() != QPoint(left, top)) w->move(left, top);
    return;
  }
  c->Set(kPropLeft, Value(left));
  c->Set(kPropTop, Value(top));
}

std::intptr_t SendControlMessage(Form form, std::string_view control, std::uint32_t message, std::intptr_t wParam,
                                 std::intptr_t) {
  Control* c = FindControl(form, control);
  QWidget* w = c ? c->widget() : nullptr;
  if (!w) return 0;
  if (message == WM_NCLBUTTONDOWN && wParam == HTCAPTION) {
    TrackingLoop(w, 0).Run();
  } else if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_SIZE) {
    const int edge = static_cast<int>(wParam & 0xF);
    if (edge >= WMSZ_LEFT && edge <= WMSZ_BOTTOMRIGHT) TrackingLoop(w, edge).Run();
  }
  return 0;
}

}  // namespace omb
