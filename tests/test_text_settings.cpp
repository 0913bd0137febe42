/*
 * Checks that the three settings readers give fixed defaults when their variable is unset or set
 * to an empty string, and that they read the variable again on every call instead of keeping the
 * first value. ScopedEnv changes one variable for the length of a test and restores it in its
 * destructor.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/system/settings.h"
#include "platform/text/text.h"

using namespace omb;

namespace {

// Sets or clears a variable for one test and puts the earlier value back afterwards.
class ScopedEnv {
 public:
  // The earlier value is copied before Set overwrites it; if the variable was unset, old_ stays
  // empty and the destructor unsets it again.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  void Set(const char* value) {
    // nullptr unsets the variable rather than setting an empty string, so the tests can check both
    // cases separately.
    if (value) setenv(name_, value, 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Settings, DefaultsWhenUnsetOrEmpty) {
  ScopedEnv host("OMBRISK_SERVER_HOST", nullptr);
  ScopedEnv cert("OMBRISK_PUBLISHER_CERT", nullptr);
  ScopedEnv ftp("OMBRISK_FTP_PASSWORD", nullptr);
  EXPECT_EQ(ServerHost(), "127.0.0.1");
  EXPECT_EQ(PublisherCertPath(), "");
  EXPECT_EQ(DefaultFtpPassword(), Text("guest@ombrisk.com"));
  // An empty value must give the same defaults as an unset one.
  host.Set("");
  cert.Set("");
  ftp.Set("");
  EXPECT_EQ(ServerHost(), "127.0.0.1");
  EXPECT_EQ(PublisherCertPath(), "");
  EXPECT_EQ(DefaultFtpPassword(), Text("guest@ombrisk.com"));
}

TEST(Settings, ReadAtEveryCall) {
  ScopedEnv host("OMBRISK_SERVER_HOST", "127.0.0.1:8080");
  ScopedEnv cert("OMBRISK_PUBLISHER_CERT", "/etc/ombrisk/publisher.pem");
  ScopedEnv ftp("OMBRISK_FTP_PASSWORD", "密码pw");
  EXPECT_EQ(ServerHost(), "127.0.0.1:8080");
  EXPECT_EQ(PublisherCertPath(), "/etc/ombrisk/publisher.pem");
  EXPECT_EQ(DefaultFtpPassword(), FromUtf8("密码pw"));
  // The new values must show up at once, which proves nothing was cached from the first calls.
  host.Set("localhost:1");
  cert.Set("/tmp/other.pem");
  ftp.Set("x");
  EXPECT_EQ(ServerHost(), "localhost:1");
  EXPECT_EQ(PublisherCertPath(), "/tmp/other.pem");
  EXPECT_EQ(DefaultFtpPassword(), Text("x"));
}
