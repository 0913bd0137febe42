// Timer: property 8 is the period in milliseconds (0 stops it); event 0 each period.
#include <QTimer>

#include "platform/runtime/control_types.h"

namespace omb::controls {
namespace {

// A Timer control with no widget: its QTimer raises event 0 on each timeout, and property 8 holds
// the period. The period comes from the design's "interval" at construction and from Set later.
// SetPeriod turns a negative period into 0, starts the timer for a positive period and stops it at
// 0.
class TimerControl : public Control {
 public:
  TimerControl(FormWindow& form, const ControlRecord& record, QWidget*) : Control(form, record) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Raise(0); });
    SetPeriod(record.props.value("interval").toInt(0));
  }
  Value Get(int index) const override { return index == 8 ? Value(period_) : Control::Get(index); }
  void Set(int index, const Value& value) override {
    if (index == 8) SetPeriod(static_cast<int>(value.AsInt()));
    else Control::Set(index, value);
  }

 private:
  void SetPeriod(int period) {
    period_ = std::max(0, period);
    // start restarts the count, so writing the same period again puts off the next event.
    if (period_ > 0) timer_.start(period_);
    else timer_.stop();
  }
  QTimer timer_;
  int period_ = 0;
};

}  // namespace

std::unique_ptr<Control> MakeTimer(FormWindow& form, const ControlRecord& record, QWidget* parent) {
  return std::make_unique<TimerControl>(form, record, parent);
}

}  // namespace omb::controls
