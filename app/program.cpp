#include "app/program.h"

#include "platform/runtime.h"

namespace omb {

int ProgramEntry() {
  InitRuntime();
  LoadStartForm(Form::MainWindow);
  RunMessageLoop();
  return 0;
}

}  // namespace omb
