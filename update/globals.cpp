#include "update/update.h"

#include "platform/system/settings.h"

namespace omb {

Text OnlineCountText;
Text UpdatePageText;
Text LatestVersion;
Text UpdateNotes;
Text DownloadAddress;

Download* DownloadObject = nullptr;
TaskParam* TaskRecord = nullptr;

void InitDownloadTask() {
  DownloadObject = new Download();
  TaskRecord = new TaskParam();
  TaskParam& p = *TaskRecord;
  p.Flags = 1;
  p.Url = Text();
  p.SavePath = Text();
  p.FtpUser = Text("anonymous");
  p.FtpPassword = DefaultFtpPassword();
  p.Connections = 1;
  p.SpeedLimit = 0;
  p.ConnectTimeout = 20000;
  p.SendTimeout = 20000;
  p.ReceiveTimeout = 20000;
  p.StopWait = 1000;
  p.ReceiveBlock = 20480;
  p.SendBlock = 1024;
  p.RemoteName = Text();
  p.TransferType = 1;
  p.BinaryExtensions = Text(".exe|.rar|.zip|.gif|.jpg|.mp3|.rm");
}

void ReleaseGlobals() {
  FreeMemory(OnlineCountText);
  FreeMemory(UpdatePageText);
  FreeMemory(LatestVersion);
  FreeMemory(UpdateNotes);
  FreeMemory(DownloadAddress);
  if (!DownloadObject) return;
  const bool heldTask = DownloadObject->slot.load() != nullptr;
  DestroyDownload(*DownloadObject);
  // The stopped task's hand-over removes its partial file and then ends the program; the longest
  // it takes is ending a process of the new program's name (about 1 s) after a last-moment finish.
  if (heldTask) WaitForHandOvers(3000);
  if (!heldTask) {
    delete TaskRecord;
    delete DownloadObject;
    TaskRecord = nullptr;
    DownloadObject = nullptr;
  }
  // A task was started: its thread may still read the slot and the record, which stay to the end.
}


}  // namespace omb
