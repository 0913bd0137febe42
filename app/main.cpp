/*
 * Hands the runtime the program entry; main returns what RunProgram returns.
 */
#include "app/program.h"
#include "platform/runtime/runtime.h"

int main(int argc, char** argv) { return omb::RunProgram(argc, argv, omb::ProgramEntry); }
