// The start-up step of the main window: the online count, the update notice and the counter
// thread; and the captions written last.
#include <string>

#include "platform/net/http.h"
#include "platform/system/settings.h"
#include "update/notice.h"
#include "update/update.h"

namespace omb {
namespace {

Text PageAddress(const char* path) { return Text("http://" + ServerHost() + path); }

Text Marker(const char* utf8) { return FromUtf8(utf8); }

}  // namespace

void ReadStartupPages() {
  // 1. The online count, shown as it came.
  Bytes page = HttpReadFile(PageAddress("/Fennrow.asp"));
  OnlineCountText = ToText(page);
  FreeMemory(page);
  // 2. The update notice, deciphered under the empty key.
  page = HttpReadFile(PageAddress("/UploadFiles/001.html"));
  Text notice = ToText(page);
  FreeMemory(page);
  const Text key;
  UpdatePageText = DecipherHexText(notice, key);
  FreeMemory(notice);
  // 3. The counter, which reads OnlineCountText from now on.
  StartCounterThread();
  // 4 to 6. The three texts of the notice.
  LatestVersion = CutBetweenMarkers(UpdatePageText, Marker("[最新版本]"), Marker("[尾1]"), 0, false);
  UpdateNotes = CutBetweenMarkers(UpdatePageText, Marker("[更新内容]"), Marker("[尾2]"), 0, false);
  DownloadAddress = CutBetweenMarkers(UpdatePageText, Marker("[下载地址]"), Marker("[尾3]"), 0, false);
}

void WriteStartupCaptions() {
  const Text key;
  Text cipher(kMainWindowCaptionCipher);
  WriteProperty(Form::MainWindow, kFormItself, kPropCaption, DecipherHexText(cipher, key));
  cipher = Text(kSecondWindowButtonCaptionCipher);
  WriteProperty(Form::MainWindow, "按钮EX2", kPropCaption, DecipherHexText(cipher, key));
}

}  // namespace omb
