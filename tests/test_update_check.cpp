// The update check and the progress figures.
#include <gtest/gtest.h>

#include "support/runtime_fixture.h"
#include "update/update.h"

using namespace omb;
using namespace omb::test;

TEST(UpdateProgress, LabelFloorsAndBarRoundsToTwoDecimals) {
  struct Case {
    double done, total;
    int label;
    std::int64_t bar;
  };
  // For 999960/1000000 the share is 99.996, so the floored label is 99 while the bar is 100; a
  // total of 0 gives 0 for both without dividing.
  const Case cases[] = {
      {29, 100, 29, 29},                 // 28.999999999999996 in doubles counts as 29
      {123456, 1000000, 12, 12},
      {999960, 1000000, 99, 100},        // the bar reaches 100 within 0.005 of it
      {1000000, 1000000, 100, 100},
      {1050, 1000, 105, 105},            // the bar control clamps this to 100
      {500, 0, 0, 0},                    // no size yet: 0 without dividing
      {0, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressLabelPercent(c.done, c.total), c.label) << c.done << "/" << c.total;
    EXPECT_EQ(ProgressBarPosition(c.done, c.total), c.bar) << c.done << "/" << c.total;
  }
  EXPECT_EQ(FloorToInt(28.5), 28);
  // FloorToInt is not a plain floor: a value 5e-13 below 29 gives 29, the same way 29/100*100
  // lands just under 29 in the first case and still gives 29.
  EXPECT_EQ(FloorToInt(28.9999999999995), 29);
  EXPECT_DOUBLE_EQ(RoundNumber(12.344999, 2), 12.34);
  // Halves round up: 12.345 gives 12.35, while 12.344999 stays at 12.34.
  EXPECT_DOUBLE_EQ(RoundNumber(12.345, 2), 12.35);
  EXPECT_DOUBLE_EQ(RoundNumber(0, 2), 0);
}

TEST(UpdateCheck, OnlyExactlyTheOwnVersionOrNothingKeepsTheWindowClosed) {
  UseSimpleForms();
  InitRuntime();
  int opened = 0;
  // Each opening of the update window is counted and the window is destroyed at once, so
  // OnFrameEvent10 returns instead of waiting in the modal loop.
  RegisterHandlers(std::vector<HandlerBinding>{{"OnCreated", [&](const EventArgs&) {
                                                  ++opened;
                                                  DestroyForm(Form::UpdateWindow);  // ends the modal loop
                                                }}});
  struct Case {
    const char* version;
    bool opens;
  };
  // Only an exact "1.0.0" or an empty string keeps the window closed; a trailing space or newline,
  // an extra part, a lower or higher version, or a prefix all open it.
  const Case cases[] = {{"1.0.0", false}, {"", false},        {"1.0.0 ", true}, {"1.0.0\n", true},
                        {"0.9", true},     {"2.0.1", true},   {"1.0.0.0", true}, {"V1.0.0", true}};
  for (const Case& c : cases) {
    LatestVersion = Text(c.version);
    opened = 0;
    OnFrameEvent10();
    EXPECT_EQ(opened, c.opens ? 1 : 0) << '"' << c.version << '"';
    EXPECT_FALSE(IsFormAlive(Form::UpdateWindow));
  }
  // LatestVersion and the runtime are shared globals, so they are freed and reset here so that
  // later tests do not inherit them.
  FreeMemory(LatestVersion);
  ResetRuntimeForTests();
}
