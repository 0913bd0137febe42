// Test forms and helpers for driving the runtime in-process.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/runtime/control.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/runtime_internal.h"

namespace omb::test {

// A minimal form description of the given size with the given controls (JSON array text).
inline std::string FormJson(const std::string& name, int width, int height, const std::string& controls = "[]",
                            const std::string& events = "{\"0\":\"On" + std::string("Created\"}")) {
  return "{\"form\":\"" + name + "\",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"caption\":\"\",\"events\":" + events + ",\"controls\":" + controls + "}";
}

// Runs the event loop until the predicate holds or the time is up; true when it held.
inline bool WaitFor(const std::function<bool()>& predicate, int timeoutMs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!predicate()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
  return true;
}

// An exit routine that says on stderr how often it has run ("EXIT-ROUTINE 1", ...), for the
// tests whose child process ends the program.
inline void CountingExitRoutine() {
  static int runs = 0;
  ++runs;
  std::fprintf(stderr, "EXIT-ROUTINE %d\n", runs);
}

// Loads three small forms that use only the runtime's own control types.
inline void UseSimpleForms() {
  SetFormDataOverrideForTests(Form::MainWindow, FormJson("MainWindow", 300, 200));
  SetFormDataOverrideForTests(Form::SecondWindow, FormJson("SecondWindow", 200, 100));
  SetFormDataOverrideForTests(Form::UpdateWindow, FormJson("UpdateWindow", 150, 100));
}

inline void UseRealForms() {
  for (Form f : {Form::MainWindow, Form::SecondWindow, Form::UpdateWindow}) SetFormDataOverrideForTests(f, std::nullopt);
}

}  // namespace omb::test
