/*
 * Checks the notifier against a real datagram socket that stands in for systemd, and checks how it
 * derives the watchdog interval. Most tests pass the settings straight to Notifier::Make; one goes
 * through the environment instead. Where delivery is tested, the listener has to be bound before
 * the first Notify, since a datagram needs an existing receiver.
 */
#include "util/sd_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "support/env.h"
#include "support/temp_dir.h"

namespace util {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// A datagram socket bound where the notifier sends, as systemd's own is; "@name" is abstract.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // A path counts its closing NUL, but in an abstract name every counted byte is part of the
    // name, so an extra one would bind a different address. "/tmp/x" adds 6 + 1 to the offset,
    // "@trelvik-test-42" just 16.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/'));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0) << std::strerror(errno);
    // After five seconds without a datagram recv fails and Next returns "(nothing)", so a lost
    // message fails the test instead of hanging it.
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Listener() { ::close(fd_); }

  std::string Next() {
    char buf[4096];
    // One recv takes exactly one datagram, which lets the caller see where each message ends.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

TEST(Notifier, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName) {
  TempDir dir;
  // Abstract names lie outside the file system, so the temporary directory cannot keep them apart;
  // the process id does that for test programs running at the same time.
  const std::string abstract = "@trelvik-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir.File("notify"), abstract}) {
    SCOPED_TRACE(name);
    Listener systemd(name);
    const Notifier n = Notifier::Make(name, "", "", ::getpid());
    ASSERT_TRUE(n.Active());
    ASSERT_TRUE(n.Notify("READY=1\nSTATUS=No report accepted yet").has_value());
    // Both messages are sent before either is read, so joined messages would show up in the first
    // Next.
    ASSERT_TRUE(n.Notify(kNotifyStopping).has_value());
    EXPECT_EQ(systemd.Next(), "READY=1\nSTATUS=No report accepted yet");
    EXPECT_EQ(systemd.Next(), "STOPPING=1");
  }
}

TEST(Notifier, WithoutNotifySocketSendsNothingAndSucceeds) {
  // A valid watchdog time is given on purpose: without a socket there is still no interval.
  const Notifier n = Notifier::Make("", "30000000", "", ::getpid());
  EXPECT_FALSE(n.Active());
  EXPECT_TRUE(n.Notify(kNotifyReady).has_value());
  EXPECT_EQ(n.WatchdogInterval(), std::nullopt);
}

TEST(Notifier, NamesTheFailure) {
  TempDir dir;
  const auto gone = Notifier::Make(dir.File("nobody-listens"), "", "", ::getpid()).Notify(kNotifyReady);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, "sendto: No such file or directory");
  // The name starts with neither "/" nor "@". Make accepts it, and the error comes only from
  // Notify.
  const auto odd = Notifier::Make("vsock-or-so", "", "", ::getpid()).Notify(kNotifyReady);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text, "NOTIFY_SOCKET vsock-or-so: not an AF_UNIX socket address");
}

TEST(Notifier, WatchdogIntervalIsHalfTheTimeWhenMeantForThisProcess) {
  using std::chrono::microseconds;
  struct Case {
    const char* usec;
    const char* pid;  // "self" for this process
    std::optional<microseconds> interval;
  };
  // 30000000 microseconds are 30 seconds, so the interval is 15. An empty pid applies to any
  // process; zero, a unit suffix or a negative number gives no interval.
  const Case cases[] = {
      {"30000000", "", microseconds(15'000'000)},
      {"30000000", "self", microseconds(15'000'000)},
      {"30000000", "1", std::nullopt},  // another process's watchdog
      {"", "", std::nullopt},
      {"0", "", std::nullopt},
      {"30s", "", std::nullopt},
      {"-5", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec) + " pid " + c.pid);
    const std::string pid = std::string(c.pid) == "self" ? std::to_string(::getpid()) : c.pid;
    EXPECT_EQ(Notifier::Make("/run/systemd/notify", c.usec, pid, ::getpid()).WatchdogInterval(), c.interval);
  }
}

TEST(Notifier, ReadsSystemdsVariables) {
  // Nothing listens at this name: Active depends on the address being set, not on a receiver.
  ScopedEnv socket("NOTIFY_SOCKET", "@trelvik-env-test");
  ScopedEnv usec("WATCHDOG_USEC", "2000000");
  ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()));
  const Notifier n = Notifier::FromEnvironment();
  EXPECT_TRUE(n.Active());
  EXPECT_EQ(n.WatchdogInterval(), std::chrono::microseconds(1'000'000));
}

TEST(ReloadingMessage, CarriesTheMonotonicClock) {
  // The message's clock reading must fall between two readings taken around the call. All are
  // whole microseconds, so equal values are allowed.
  const auto before =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const std::string m = ReloadingMessage();
  const auto after =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  // Stops the test on a wrong prefix, before stoll tries to parse what follows it.
  ASSERT_EQ(m.substr(0, prefix.size()), prefix);
  const long long usec = std::stoll(m.substr(prefix.size()));
  EXPECT_GE(usec, before.count());
  EXPECT_LE(usec, after.count());
}

}  // namespace
}  // namespace util
