// Window handles of controls and forms, and snapshots of a window as BMP bytes.
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <limits>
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
  // The sizes in 64 bits, checked: R = 4 x floor((24 x W + 31) / 32) bytes a row, S = R x H, the
  // file 54 + S. A file whose length its own 32-bit fields cannot hold cannot be made at all; like
  // a file or an image that cannot be had, it is the runtime's error with the size asked for.
  constexpr std::int64_t kHeaders = 54;
  const std::int64_t row = (std::int64_t{24} * width + 31) / 32 * 4;
  std::int64_t imageSize = 0, fileSize = 0, imageBytes = 0;
  if (__builtin_mul_overflow(row, std::int64_t{height}, &imageSize) ||
      __builtin_add_overflow(imageSize, kHeaders, &fileSize)) {
    ReportOutOfMemory(std::numeric_limits<std::int64_t>::max());
  }
  if (fileSize > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) ReportOutOfMemory(fileSize);
  Bytes bmp;
  ReserveMemory(bmp, fileSize);
  bmp.resize(static_cast<std::size_t>(fileSize));
  // What the window shows in the control's rectangle: the window's background, the control, its
  // children and whatever sibling lies over it. Rendering is not cut at the window's edges, so a
  // part of the control outside the window shows the control's own content there.
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull()) {  // Qt gives a null image when its memory cannot be had
    if (__builtin_mul_overflow(std::int64_t{width} * 4, std::int64_t{height}, &imageBytes))
      imageBytes = std::numeric_limits<std::int64_t>::max();
    ReportOutOfMemory(imageBytes);
  }
  image.fill(Qt::black);
  const QPoint origin = w->mapTo(top, QPoint(0, 0));
  top->render(&image, QPoint(), QRegion(QRect(origin, w->size())),
              QWidget::DrawWindowBackground | QWidget::DrawChildren);

  bmp[0] = 'B';
  bmp[1] = 'M';
  PutLE(bmp, 2, static_cast<std::uint32_t>(fileSize), 4);
  PutLE(bmp, 10, 54, 4);
  PutLE(bmp, 14, 40, 4);
  PutLE(bmp, 18, static_cast<std::uint32_t>(width), 4);
  PutLE(bmp, 22, static_cast<std::uint32_t>(height), 4);
  PutLE(bmp, 26, 1, 2);
  PutLE(bmp, 28, 24, 2);
  PutLE(bmp, 34, static_cast<std::uint32_t>(imageSize), 4);
  for (int y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(height - 1 - y));
    std::uint8_t* dst = bmp.data() + kHeaders + static_cast<std::size_t>(y) * static_cast<std::size_t>(row);
    for (int x = 0; x < width; ++x, dst += 3) {
      dst[0] = static_cast<std::uint8_t>(qBlue(src[x]));
      dst[1] = static_cast<std::uint8_t>(qGreen(src[x]));
      dst[2] = static_cast<std::uint8_t>(qRed(src[x]));
    }
  }
  return bmp;
}

}  // namespace omb
