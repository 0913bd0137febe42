/*
 * Starts the program. It sets up the runtime and registers the editor and update handlers. It
 * installs the exit and cleanup steps and runs the four module initialisers. Then it loads the
 * main window and runs the message loop until it ends.
 */
#include "app/program.h"

#include <cfenv>

#include "app/editor.h"
#include "platform/runtime/runtime.h"
#include "update/update.h"

namespace omb {
namespace {

void ModuleInit1() {}
void ModuleInit2() {}
void ModuleInit4() {}

}  // namespace

int RunModuleInit1() {
  ModuleInit1();
  return 0;
}
int RunModuleInit2() {
  ModuleInit2();
  return 0;
}
int RunModuleInit3() { return 0; }
int RunModuleInit4() {
  ModuleInit4();
  return 0;
}

int ProgramEntry() {
  InitRuntime();
  RegisterHandlers(EditorHandlers());
  RegisterHandlers(UpdateHandlers());
  // Every floating-point exception masked, rounding to nearest.
  std::fesetenv(FE_DFL_ENV);
  InitDownloadTask();
  SetExitCallback(ReleaseGlobals);
  SetCleanupFirstStep(StopCounterThread);
  RunModuleInit1();
  RunModuleInit2();
  RunModuleInit3();
  RunModuleInit4();
  // The main window loads only after every initialiser has run.
  LoadStartForm(Form::MainWindow);
  RunMessageLoop();
  return 0;
}

}  // namespace omb
