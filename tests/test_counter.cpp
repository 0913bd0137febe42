// The counter thread: the first text at once, the stop during a wait, texts dropped without the
// main window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/system/thread.h"
#include "support/runtime_fixture.h"
#include "update/update.h"

using namespace omb;
using namespace omb::test;

namespace {

class CounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseSimpleForms();
    SetFormDataOverrideForTests(
        Form::MainWindow,
        FormJson("MainWindow", 300, 200,
                 R"J([{"type":"TransLabel","name":"标签EX11","left":0,"top":0,"width":200,"height":20,"caption":""}])J", "{}"));
    InitRuntime();
    LoadForm(Form::MainWindow, false);
  }
  void TearDown() override {
    StopCounterThread();
    SetDelayScaleForTests(1.0);
    FreeMemory(OnlineCountText);
    ResetRuntimeForTests();
  }
  static std::string Label() { return ToUtf8(ReadProperty(Form::MainWindow, "标签EX11", kPropCaption).AsText()); }
};

}  // namespace

TEST_F(CounterTest, TheFirstTextIsWrittenAsSoonAsTheLoopRunsAndKeepsLineBreaks) {
  OnlineCountText = Text("123\r\n");
  ASSERT_TRUE(StartCounterThread());
  EXPECT_TRUE(WaitFor([] { return Label() == "当前软件在线人数:123\r\n"; }));
}

TEST_F(CounterTest, AnEmptyCountLeavesThePrefixAlone) {
  ASSERT_TRUE(StartCounterThread());
  EXPECT_TRUE(WaitFor([] { return Label() == "当前软件在线人数:"; }));
}

TEST_F(CounterTest, TheStopEndsAWaitAtOnceAndNoTextFollows) {
  OnlineCountText = Text("7");
  ASSERT_TRUE(StartCounterThread());  // now waiting 30 s for its second cycle
  ASSERT_TRUE(WaitFor([] { return !Label().empty(); }));
  StopCounterThread();  // returns only when the thread has ended
  WriteProperty(Form::MainWindow, "标签EX11", kPropCaption, Text("x"));
  QTest::qWait(30);
  EXPECT_EQ(Label(), "x");
}

TEST_F(CounterTest, CyclesRepeatThroughTheDelayAndTextsAreDroppedWithoutTheMainWindow) {
  SetDelayScaleForTests(0.001);  // 30 ms cycles
  OnlineCountText = Text("42");
  ASSERT_TRUE(StartCounterThread());
  ASSERT_TRUE(WaitFor([] { return Label() == "当前软件在线人数:42"; }));
  WriteProperty(Form::MainWindow, "标签EX11", kPropCaption, Text(""));
  EXPECT_TRUE(WaitFor([] { return Label() == "当前软件在线人数:42"; }));  // written again
  DestroyForm(Form::MainWindow, true);
  QTest::qWait(100);  // cycles go on; their texts find no window and are dropped
  EXPECT_FALSE(IsFormAlive(Form::MainWindow));
}

TEST_F(CounterTest, StoppingTheCounterDoesNotCutTheHandOversWait) {
  OnlineCountText = Text("7");
  ASSERT_TRUE(StartCounterThread());
  ASSERT_TRUE(WaitFor([] { return !Label().empty(); }));
  std::atomic<int> whole{-1};
  std::thread handOver([&] { whole = WaitBeforeHandOver() ? 1 : 0; });
  StopCounterThread();  // the counter's wait ends at once; the hand-over's goes on
  handOver.join();
  EXPECT_EQ(whole.load(), 1) << "the counter's stop cut the hand-over's wait short";
}
