#include "app/editor.h"

#include <array>
#include <utility>
#include <string>
#include <vector>

#include "platform/system/files.h"
#include "update/update.h"

namespace omb {
namespace {

constexpr Form kMain = Form::MainWindow;
constexpr const char* kPictureBox = "图片框1";
constexpr const char* kOpenDialog = "通用对话框1";
constexpr const char* kSaveDialog = "通用对话框2";

std::string RowName(const char* prefix, int row) { return prefix + std::to_string(row); }

}  // namespace

// The created handler of the main window: runs before the window first shows.
void OnMainWindowCreated() {
  // 1. The open dialog starts in the run directory.
  Text dir = GetRunDirectory();
  WriteProperty(kMain, kOpenDialog, kPropInitialDir, dir);
  FreeMemory(dir);
  // 2. The user picks a picture; confirmed or cancelled, the start goes on.
  OpenCommonDialog(kMain, kOpenDialog);
  // 3. The chosen file's bytes (none after a cancel).
  Text name = ReadProperty(kMain, kOpenDialog, kPropPicture).AsText();
  Bytes bytes = ReadFileBytes(name);
  FreeMemory(name);
  // 4. Into the picture box, which decodes what it can; the bytes are handed over, not copied.
  WriteProperty(kMain, kPictureBox, kPropPicture, std::move(bytes));
  FreeMemory(bytes);
  // 5. The six overlays show their texts.
  for (int row = 1; row <= 6; ++row) WriteProperty(kMain, RowName("透明标签", row), kPropVisible, 1);
  // 6. The online count, the update notice and the counter thread.
  ReadStartupPages();
  // 7. The handles around the picture box.
  LayoutHandles();
  // 8. The captions of the window and of the second window's button.
  WriteStartupCaptions();
}

// ---------------------------------------------------------------------------------------------
// Text overlays: each row's edit box feeds its overlay's caption, its picker the text colour, and
// a press on the overlay drags it.

void OnOverlayTextChanged(int row) {
  Text t = ReadProperty(kMain, RowName("编辑框EX", row), kPropCaption).AsText();
  WriteProperty(kMain, RowName("透明标签", row), kPropCaption, t);
  FreeMemory(t);
}

void OnOverlayColorPicked(int row) {
  const auto color = static_cast<std::uint32_t>(ReadProperty(kMain, RowName("颜色选择器", row), kPropCaption).AsInt());
  WriteProperty(kMain, RowName("透明标签", row), kPropTextColor, color);
}

void OnOverlayPressed(int row) {
  SendControlMessage(kMain, RowName("透明标签", row), WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

// ---------------------------------------------------------------------------------------------
// Saving: the picture box as the screen shows it, as a 24-bit BMP, to the file the user names; a
// write that fails is told, with the file and the reason.

void OnSavePicture() {
  const std::uintptr_t handle = GetWindowHandle(kMain, kPictureBox);
  Bytes capture = SnapshotWindow(handle);
  if (!OpenCommonDialog(kMain, kSaveDialog)) return;
  Text name = ReadProperty(kMain, kSaveDialog, kPropPicture).AsText();
  Text reason;
  if (!WriteFileBytes(name, capture, &reason)) {
    // Not saved: the user is told, with the file and the reason.
    ShowMessageBox(kMain, FromUtf8("图片未保存。\n\n文件：") + name + FromUtf8("\n原因：") + reason,
                   FromUtf8("保存图片"));
  }
}

// ---------------------------------------------------------------------------------------------
// Resize handles and dragging the picture box.

namespace {

struct Box {
  double L, T, W, H;
};

// Places one handle: reads the box and the handle's own size afresh, works in double precision
// and truncates toward zero.
template <typename LeftFn, typename TopFn>
void PlaceHandle(const char* handle, LeftFn left, TopFn top) {
  auto read = [](const char* control, int index) {
    return static_cast<double>(static_cast<std::int32_t>(ReadProperty(kMain, control, index).AsInt()));
  };
  const Box b{read(kPictureBox, kPropLeft), read(kPictureBox, kPropTop), read(kPictureBox, kPropWidth),
              read(kPictureBox, kPropHeight)};
  const double w = read(handle, kPropWidth);
  const double h = read(handle, kPropHeight);
  MoveControl(kMain, handle, static_cast<std::int32_t>(left(b, w)), static_cast<std::int32_t>(top(b, h)));
}

}  // namespace

void LayoutHandles() {
  PlaceHandle("外形框1", [](const Box& b, double) { return b.L + b.W; },               // bottom-right
              [](const Box& b, double) { return b.T + b.H; });
  PlaceHandle("外形框7", [](const Box& b, double) { return b.L + b.W; },               // right, middle
              [](const Box& b, double h) { return b.T + b.H / 2.0 - h / 2.0; });
  PlaceHandle("外形框6", [](const Box& b, double) { return b.L + b.W; },               // top-right
              [](const Box& b, double h) { return b.T - h; });
  PlaceHandle("外形框8", [](const Box& b, double w) { return b.L + b.W / 2.0 - w; },   // bottom, middle
              [](const Box& b, double) { return b.T + b.H; });
  PlaceHandle("外形框3", [](const Box& b, double w) { return b.L - w; },               // bottom-left
              [](const Box& b, double) { return b.T + b.H; });
  PlaceHandle("外形框4", [](const Box& b, double w) { return b.L - w; },               // left, middle
              [](const Box& b, double h) { return b.T + b.H / 2.0 - h; });
  PlaceHandle("外形框2", [](const Box& b, double w) { return b.L - w; },               // top-left
              [](const Box& b, double h) { return b.T - h; });
  PlaceHandle("外形框5", [](const Box& b, double w) { return b.L + b.W / 2.0 - w; },   // top, middle
              [](const Box& b, double h) { return b.T - h; });
}

void OnBoxOrHandlePressed(int edge) {
  if (edge == 0) SendControlMessage(kMain, kPictureBox, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  else SendControlMessage(kMain, kPictureBox, WM_SYSCOMMAND, SC_SIZE + edge, 0);
  LayoutHandles();
}

// ---------------------------------------------------------------------------------------------
// Frame buttons and the second window.

void OnFrameEvent0(std::int32_t button) {
  if (button == 1) WriteProperty(kMain, kFormItself, kPropWindowState, 2);
  else DestroyForm(kMain);
}

void OnSecondWindowButtonClicked() { LoadForm(Form::SecondWindow, false); }

void OnSecondWindowCreated() {}

void OnSecondFrameEvent0(std::int32_t button) {
  if (button == 1) DestroyForm(Form::SecondWindow);
}

// ---------------------------------------------------------------------------------------------

std::span<const HandlerBinding> EditorHandlers() {
  static const std::vector<HandlerBinding> table = [] {
    std::vector<HandlerBinding> t = {
        {"OnMainWindowCreated", [](const EventArgs&) { OnMainWindowCreated(); }},
        {"OnSavePicture", [](const EventArgs&) { OnSavePicture(); }},
        {"OnFrameEvent0", [](const EventArgs& a) { OnFrameEvent0(static_cast<std::int32_t>(a.a1)); }},
        {"OnSecondWindowButtonClicked", [](const EventArgs&) { OnSecondWindowButtonClicked(); }},
        {"OnSecondWindowCreated", [](const EventArgs&) { OnSecondWindowCreated(); }},
        {"OnSecondFrameEvent0", [](const EventArgs& a) { OnSecondFrameEvent0(static_cast<std::int32_t>(a.a1)); }},
        {"OnPictureBoxPressed", [](const EventArgs&) { OnBoxOrHandlePressed(0); }},
    };
    // The handle family: each handle's handler names its edge.
    static const std::pair<const char*, int> kHandles[] = {
        {"OnBottomRightHandlePressed", WMSZ_BOTTOMRIGHT}, {"OnTopLeftHandlePressed", WMSZ_TOPLEFT},
        {"OnBottomLeftHandlePressed", WMSZ_BOTTOMLEFT},   {"OnLeftHandlePressed", WMSZ_LEFT},
        {"OnTopHandlePressed", WMSZ_TOP},                 {"OnTopRightHandlePressed", WMSZ_TOPRIGHT},
        {"OnRightHandlePressed", WMSZ_RIGHT},             {"OnBottomHandlePressed", WMSZ_BOTTOM},
    };
    for (const auto& [name, edge] : kHandles)
      t.push_back({name, [edge = edge](const EventArgs&) { OnBoxOrHandlePressed(edge); }});
    // The three overlay families, one handler per row.
    for (int row = 1; row <= 6; ++row) {
      const std::string n = std::to_string(row);
      t.push_back({"OnOverlayText" + n + "Changed", [row](const EventArgs&) { OnOverlayTextChanged(row); }});
      t.push_back({"OnOverlayColor" + n + "Picked", [row](const EventArgs&) { OnOverlayColorPicked(row); }});
      t.push_back({"OnOverlay" + n + "Pressed", [row](const EventArgs&) { OnOverlayPressed(row); }});
    }
    return t;
  }();
  return table;
}

}  // namespace omb
