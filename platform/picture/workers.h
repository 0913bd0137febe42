// The worker threads of the picture service (platform/picture/ only): started on first need, kept
// as long as the program runs, so that splitting a stretch over threads costs a wake-up and not a
// thread start per frame.
#pragma once

#include <functional>
#include <memory>

namespace omb::picture_detail {

// How many threads RunParts may use, the calling one included (at least 1).
int WorkerCount();

// Runs part(0) .. part(parts - 1) on at most threads threads, the calling one included, and returns
// when all have run. Parts are handed out one at a time, so a worker that the system holds back
// takes fewer. A call made while another thread's call is running (or when no worker could be
// started) runs every part on the calling thread. part must not throw.
void RunParts(int parts, int threads, const std::function<void(int)>& part);

// Work a worker does beside the caller's own, for work that may as well be left undone (faulting
// in memory that the caller is about to fill, say): started at once on an idle worker, waited for
// when the SideWork ends. Only one at a time in the program: while another is running, or when no
// worker can be had, the work is not done at all. work must not throw.
class SideWork {
 public:
  explicit SideWork(std::function<void()> work);
  ~SideWork();
  SideWork(const SideWork&) = delete;
  SideWork& operator=(const SideWork&) = delete;

 private:
  bool started_;
};

// Work for a result wanted later (a picture's first frame, say): handed at once to an idle worker,
// and Wait() returns once it has run. When no worker has taken it by the time Wait() is called
// (none could be had, or all are busy), Wait() runs it on the calling thread; either way it runs
// exactly once. When the LaterWork ends without a Wait(), work that no worker has begun is
// dropped and work that one has begun is waited for. work must not throw.
class LaterWork {
 public:
  explicit LaterWork(std::function<void()> work);
  ~LaterWork();
  LaterWork(const LaterWork&) = delete;
  LaterWork& operator=(const LaterWork&) = delete;
  void Wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace omb::picture_detail
