// Window handles of controls and forms, and snapshots of a window as BMP bytes.
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <map>

#include "platform/runtime/control.h"
#include "platform/runtime/runtime_internal.h"

namespace omb {
namespace {

std::map<std::uintptr_t, QPointer<QWidget>>& Handles() {
  static std::map<std::uintptr_t, QPointer<QWidget>> handles;
  return handles;
}

void PutLE(Bytes& b, size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uintptr_t GetWindowHandle(Form form, std::string_view control) {
  Control* c = FindControl(form, control);
  QWidget* w = c ? c->widget() : (control.empty() ? FormWindowOf(form) : nullptr);
  if (!w) return 0;
  auto& handles = Handles();
  for (auto& [handle, widget] : handles)
    if (widget == w) return handle;
  static std::uintptr_t next = 0x100;
  next += 4;
  handles[next] = w;
  return next;
}

Bytes SnapshotWindow(std::uintptr_t handle) {
  auto it = Handles().find(handle);
  if (it == Handles().end() || !it->second) return {};
  QWidget* w = it->second;
  QWidget* top = w->window();
  const int width = w->width(), height = w->height();
  if (width <= 0 || height <= 0) return {};
  // What the window shows in the control's rectangle: the window's background, the control, its
  // children and whatever sibling lies over it. Rendering is not cut at the window's edges, so a
  // part of the control outside the window shows the control's own content there.
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::black);
  const QPoint origin = w->mapTo(top, QPoint(0, 0));
  top->render(&image, QPoint(), QRegion(QRect(origin, w->size())),
              QWidget::DrawWindowBackground | QWidget::DrawChildren);

  const std::uint32_t row = static_cast<std::uint32_t>(((24u * width + 31u) / 32u) * 4u);
  const std::uint32_t imageSize = row * static_cast<std::uint32_t>(height);
  Bytes bmp(54 + static_cast<size_t>(imageSize), 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  PutLE(bmp, 2, 54 + imageSize, 4);
  PutLE(bmp, 10, 54, 4);
  PutLE(bmp, 14, 40, 4);
  PutLE(bmp, 18, static_cast<std::uint32_t>(width), 4);
  PutLE(bmp, 22, static_cast<std::uint32_t>(height), 4);
  PutLE(bmp, 26, 1, 2);
  PutLE(bmp, 28, 24, 2);
  PutLE(bmp, 34, imageSize, 4);
  for (int y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(height - 1 - y));
    std::uint8_t* dst = bmp.data() + 54 + static_cast<size_t>(y) * row;
    for (int x = 0; x < width; ++x) {
      dst[3 * x] = static_cast<std::uint8_t>(qBlue(src[x]));
      dst[3 * x + 1] = static_cast<std::uint8_t>(qGreen(src[x]));
      dst[3 * x + 2] = static_cast<std::uint8_t>(qRed(src[x]));
    }
  }
  return bmp;
}

}  // namespace omb
