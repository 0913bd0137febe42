// The picture service's worker threads: one set for the whole program, started as work first asks
// for them, waiting on a condition variable in between, joined when the program's statics are
// destroyed (the program's own end, std::_Exit, simply ends them where they wait).
#include "platform/picture/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace omb::picture_detail {

struct LaterWork::State {
  std::function<void()> work;
  enum class Phase { Queued, Running, Done, Dropped } phase = Phase::Queued;
};

namespace {

// Threads in all, the caller included: the stretch is bound by memory bandwidth well before more
// would help.
constexpr unsigned kMaxThreads = 8;

class Workers {
 public:
  Workers() : count_(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads))) {}

  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    std::lock_guard<std::mutex> lock(threadsMutex_);
    for (std::thread& t : threads_) t.join();
  }

  int Count() const { return count_; }

  void Run(int parts, int threads, const std::function<void(int)>& part) {
    // One split at a time: a second caller meanwhile does its own parts itself.
    std::unique_lock<std::mutex> caller(callerMutex_, std::try_to_lock);
    const int wanted = std::min(parts, threads) - 1;
    const int helpers = caller.owns_lock() && wanted > 0 ? Grow(wanted) : 0;
    if (helpers == 0) {
      for (int i = 0; i < parts; ++i) part(i);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    part_ = &part;
    parts_ = parts;
    next_ = 0;
    done_ = 0;
    if (helpers <= wanted) {
      wake_.notify_all();
    } else {
      for (int i = 0; i < wanted; ++i) wake_.notify_one();
    }
    TakeParts(lock);
    finished_.wait(lock, [this] { return done_ == parts_; });
    part_ = nullptr;
  }

  bool StartSide(std::function<void()> work) {
    if (Grow(1) == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (sideBusy_) return false;
    side_ = std::move(work);
    sideBusy_ = true;
    sidePending_ = true;
    wake_.notify_one();
    return true;
  }

  void WaitSide() {
    std::unique_lock<std::mutex> lock(mutex_);
    sideDone_.wait(lock, [this] { return !sideBusy_; });
  }

  // Queues the work for the next idle worker; false when there is no worker at all.
  bool StartLater(const std::shared_ptr<LaterWork::State>& state) {
    if (Grow(1) == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    later_.push_back(state);
    wake_.notify_one();
    return true;
  }

  // Runs the work here if no worker has begun it (or drops it), else waits until it is done.
  void FinishLater(const std::shared_ptr<LaterWork::State>& state, bool run) {
    using Phase = LaterWork::State::Phase;
    std::unique_lock<std::mutex> lock(mutex_);
    if (state->phase == Phase::Queued) {
      later_.erase(std::remove(later_.begin(), later_.end(), state), later_.end());
      std::function<void()> work = std::move(state->work);
      state->phase = run ? Phase::Running : Phase::Dropped;
      lock.unlock();
      if (run) work();
      work = nullptr;
      lock.lock();
      if (run) state->phase = Phase::Done;
      return;
    }
    laterDone_.wait(lock, [&] { return state->phase != Phase::Running; });
  }

 private:
  // Starts workers until there are wanted of them (at most count_ - 1, and as many as can be had);
  // returns how many there are.
  int Grow(int wanted) {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    wanted = std::min(wanted, count_ - 1);
    try {
      while (static_cast<int>(threads_.size()) < wanted) threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      // Fewer threads than hoped: the caller takes whatever the others leave.
    }
    return static_cast<int>(threads_.size());
  }

  // Runs parts of the current split while any is left; called and returns with the lock held.
  void TakeParts(std::unique_lock<std::mutex>& lock) {
    while (part_ && next_ < parts_) {
      const int i = next_++;
      const std::function<void(int)>* part = part_;
      lock.unlock();
      (*part)(i);
      lock.lock();
      if (++done_ == parts_) finished_.notify_all();
    }
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock,
                 [this] { return stop_ || sidePending_ || !later_.empty() || (part_ && next_ < parts_); });
      if (stop_) return;
      if (!later_.empty() && !sidePending_) {
        std::shared_ptr<LaterWork::State> state = std::move(later_.front());
        later_.pop_front();
        state->phase = LaterWork::State::Phase::Running;
        std::function<void()> work = std::move(state->work);
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
        state->phase = LaterWork::State::Phase::Done;
        laterDone_.notify_all();
        continue;
      }
      if (sidePending_) {
        sidePending_ = false;
        std::function<void()> work = std::move(side_);
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
        sideBusy_ = false;
        sideDone_.notify_all();
        continue;
      }
      TakeParts(lock);
    }
  }

  const int count_;
  std::mutex callerMutex_;   // held by the thread whose split is running
  std::mutex threadsMutex_;  // guards threads_
  std::vector<std::thread> threads_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::condition_variable sideDone_;
  std::condition_variable laterDone_;
  std::deque<std::shared_ptr<LaterWork::State>> later_;  // waiting for a worker, oldest first
  const std::function<void(int)>* part_ = nullptr;
  int parts_ = 0;
  int next_ = 0;
  int done_ = 0;
  std::function<void()> side_;
  bool sidePending_ = false;  // side_ waits for a worker
  bool sideBusy_ = false;     // from the start of a side work to its end
  bool stop_ = false;
};

Workers& TheWorkers() {
  static Workers workers;
  return workers;
}

}  // namespace

int WorkerCount() { return TheWorkers().Count(); }

void RunParts(int parts, int threads, const std::function<void(int)>& part) {
  TheWorkers().Run(parts, threads, part);
}

SideWork::SideWork(std::function<void()> work) : started_(TheWorkers().StartSide(std::move(work))) {}

SideWork::~SideWork() {
  if (started_) TheWorkers().WaitSide();
}

LaterWork::LaterWork(std::function<void()> work) : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  TheWorkers().StartLater(state_);  // without a worker it stays queued, for Wait() to run
}

LaterWork::~LaterWork() {
  if (state_) TheWorkers().FinishLater(state_, false);
}

void LaterWork::Wait() {
  if (state_) TheWorkers().FinishLater(state_, true);
}

}  // namespace omb::picture_detail
