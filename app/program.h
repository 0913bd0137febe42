// The program entry and the editor's module initialisers.
#pragma once

namespace omb {

// Called once by the runtime on the UI thread; returns 0 when the message loop has ended.
int ProgramEntry();

int RunModuleInit1();
int RunModuleInit2();
int RunModuleInit3();
int RunModuleInit4();

}  // namespace omb
