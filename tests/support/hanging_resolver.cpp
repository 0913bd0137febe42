#include "tests/support/hanging_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace omb::test {

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The system's nsswitch.conf with host names asked of files, then DNS, only.
std::string NsswitchWithFilesThenDns() {
  std::istringstream in(ReadText("/etc/nsswitch.conf"));
  std::string out, line;
  while (std::getline(in, line)) {
    const size_t from = line.find_first_not_of(" \t");
    if (from != std::string::npos && line.compare(from, 6, "hosts:") == 0) continue;
    out += line + "\n";
  }
  return out + "hosts: files dns\n";
}

}  // namespace

HangingResolver::HangingResolver() {
  if (::geteuid() != 0) {
    why_ = "needs root (a mount namespace, port 53)";
    return;
  }
  // A loopback address of its own, so that tests that run at the same time do not meet.
  std::random_device seed;
  std::mt19937 pick(seed());
  std::string address;
  for (int tries = 0; tries < 30 && fd_ < 0; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    address = "127." + std::to_string(20 + pick() % 200) + "." + std::to_string(1 + pick() % 250) + "." +
              std::to_string(1 + pick() % 250);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  if (fd_ < 0) {
    why_ = "cannot take port 53 on a loopback address: " + std::string(std::strerror(errno));
    return;
  }
  char tmpl[] = "/tmp/ombrisk_resolver_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why_ = "cannot make a folder";
    return;
  }
  dir_ = tmpl;
  std::ofstream(dir_ + "/resolv.conf") << "nameserver " << address << "\noptions timeout:30 attempts:5\n";
  std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost " << kLocalName << "\n::1 localhost ip6-localhost ip6-loopback\n";
  std::ofstream(dir_ + "/nsswitch.conf") << NsswitchWithFilesThenDns();
  // Whether a namespace can be made here at all (a container may not permit it): tried once on a
  // thread of its own, whose namespace goes with it.
  std::string failed;
  std::thread probe([&] { failed = EnterNamespace(); });
  probe.join();
  why_ = failed;
}

std::string HangingResolver::EnterNamespace() const {
  // unshare() of the mount namespace concerns the calling thread only (and what it starts).
  if (::unshare(CLONE_NEWNS) != 0) return "no mount namespace of its own: " + std::string(std::strerror(errno));
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private: " + std::string(std::strerror(errno));
  for (const char* name : {"resolv.conf", "hosts", "nsswitch.conf"}) {
    const std::string from = dir_ + "/" + name, to = std::string("/etc/") + name;
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "cannot put " + to + " in place: " + std::strerror(errno);
  }
  return {};
}

HangingResolver::~HangingResolver() {
  if (fd_ >= 0) ::close(fd_);
  if (!dir_.empty()) {
    for (const char* name : {"/resolv.conf", "/hosts", "/nsswitch.conf"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }
}

bool HangingResolver::RunInside(const std::function<void()>& routine) {
  if (!available()) return false;
  std::string failed;
  // unshare() of the mount namespace concerns the calling thread only (and what it starts).
  std::thread inside([&] {
    failed = EnterNamespace();
    if (failed.empty()) routine();
  });
  inside.join();
  if (!failed.empty()) why_ = failed;
  return failed.empty();
}

int HangingResolver::Questions() {
  std::lock_guard<std::mutex> lock(mutex_);
  char buf[1500];
  while (fd_ >= 0 && ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++questions_;
  return questions_;
}

}  // namespace omb::test
