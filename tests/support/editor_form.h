// A main window made only of the runtime's own controls (picture box, handles, overlays, dialogs),
// for testing the editor's handlers without the skinned kit.
#pragma once

#include <string>

#include "support/runtime_fixture.h"

namespace omb::test {

inline std::string EditorControlsJson() {
  std::string c = "[";
  for (int i = 1; i <= 6; ++i) {
    const int top[] = {15, 88, 152, 216, 264, 312};
    c += R"J({"type":"TransLabel","name":"透明标签)J" + std::to_string(7 - i) +
         R"J(","parent":"图片框1","left":8,"top":)J" + std::to_string(top[6 - i]) +
         R"J(,"width":200,"height":30,"visible":false,"caption":"请输入文字)J" + std::to_string(7 - i) +
         R"J(","fontHeight":-20,"textColor":0,"events":{"-1":"OnOverlay)J" + std::to_string(7 - i) + R"J(Pressed"}},)J";
  }
  c += R"J({"type":"CommonDlg","name":"通用对话框2","kind":1,"filter":"JPG文件(*.JPG)","defaultExt":"JPG","visible":false},)J";
  c += R"J({"type":"CommonDlg","name":"通用对话框1","kind":0,"visible":false},)J";
  c += R"J({"type":"PicBox","name":"图片框1","left":24,"top":248,"width":552,"height":392,"events":{"-1":"OnPictureBoxPressed"}},)J";
  const char* handles[][2] = {{"外形框1", "OnBottomRightHandlePressed"}, {"外形框2", "OnTopLeftHandlePressed"},
                              {"外形框3", "OnBottomLeftHandlePressed"},  {"外形框4", "OnLeftHandlePressed"},
                              {"外形框5", "OnTopHandlePressed"},         {"外形框6", "OnTopRightHandlePressed"},
                              {"外形框7", "OnRightHandlePressed"},       {"外形框8", "OnBottomHandlePressed"}};
  for (auto& h : handles)
    c += std::string(R"J({"type":"ShapeBox","name":")J") + h[0] +
         R"J(","left":700,"top":300,"width":8,"height":8,"events":{"-1":")J" + h[1] + R"J("}},)J";
  c.pop_back();
  return c + "]";
}

// Loads the editor test form as the main window (the created handler is not bound).
inline void LoadEditorForm() {
  UseSimpleForms();
  SetFormDataOverrideForTests(Form::MainWindow, FormJson("MainWindow", 681, 659, EditorControlsJson(), "{}"));
  InitRuntime();
  LoadForm(Form::MainWindow, false);
}

}  // namespace omb::test
