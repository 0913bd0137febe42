// A name server that takes every question and never answers, and the system's resolver pointed at
// it for the threads (and the processes they start) of one test only.
//
// A UDP socket on port 53 of a loopback address of its own reads the questions and never writes.
// RunInside runs a routine on a thread that has a mount namespace of its own, in which
// /etc/resolv.conf names that socket (30 s per try, 5 tries: far longer than any test), /etc/hosts
// knows only localhost and kLocalName (127.0.0.1), and /etc/nsswitch.conf asks files, then DNS, for
// host names. Threads and child processes started from there keep that view; the rest of the
// process, and the machine, keep theirs. It takes root (a mount namespace and port 53); where that
// is not permitted, available() is false and why() says why, and the test skips.
//
//   HangingResolver resolver;
//   if (!resolver.available()) GTEST_SKIP() << resolver.why();
//   resolver.RunInside([&] { HttpReadFile(Text(std::string("http://") + HangingResolver::kHangingName + "/")); });
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace omb::test {

class HangingResolver {
 public:
  static constexpr const char* kHangingName = "update.ombrisk-hang.test";  // only DNS knows it
  static constexpr const char* kLocalName = "server.ombrisk-local.test";   // /etc/hosts: 127.0.0.1

  HangingResolver();
  ~HangingResolver();
  HangingResolver(const HangingResolver&) = delete;
  HangingResolver& operator=(const HangingResolver&) = delete;

  bool available() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // Runs the routine inside (see above) and returns when it has returned. False, with why() set,
  // when the namespace could not be made.
  bool RunInside(const std::function<void()>& routine);

  // How many questions the socket has taken so far.
  int Questions();

 private:
  // Gives the calling thread the namespace described above; "" or why not.
  std::string EnterNamespace() const;

  std::string why_;
  int fd_ = -1;
  std::string dir_;
  std::mutex mutex_;
  int questions_ = 0;
};

}  // namespace omb::test
