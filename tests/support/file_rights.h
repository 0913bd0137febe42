// What a test needs to meet the file system's refusals for real: acting as an ordinary user
// ("nobody") while root, and a small file system of its own that fills up at once.
#pragma once

#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace omb::test {

// While alive, a process run as root acts as the user and group "nobody", so that permissions hold
// for it as for anyone; root's rights come back at the end. ok() is false where the switch is not
// permitted (or the process is not root).
class ActingAsNobody {
 public:
  static constexpr uid_t kNobody = 65534;
  ActingAsNobody() {
    if (::geteuid() != 0 || ::setegid(kNobody) != 0) return;
    if (::seteuid(kNobody) != 0) {
      (void)!::setegid(0);
      return;
    }
    ok_ = true;
  }
  ~ActingAsNobody() {
    if (!ok_) return;
    (void)!::seteuid(0);
    (void)!::setegid(0);
  }
  ActingAsNobody(const ActingAsNobody&) = delete;
  ActingAsNobody& operator=(const ActingAsNobody&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A tmpfs of the given size (mount's "size=" option, such as "64k") mounted on an existing empty
// folder while the object lives. Mounting needs root's rights; error() tells why it failed.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& folder, const std::string& size) : folder_(folder) {
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace omb::test
