/*
 * Turns the notification variables into a Notifier and sends its datagrams. FromEnvironment only
 * reads the variables; Make decides from plain values whether the watchdog applies. Notify builds
 * the address on each call, so a malformed socket name surfaces there as an error, not when the
 * Notifier is made.
 */
#include "util/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/sys.h"

namespace util {

namespace {

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

// Takes the text only if it is a number to its last character: "30s", "-1", an empty text and a
// value too large for the type all give nullopt.
std::optional<unsigned long long> WholeNumber(std::string_view text) {
  unsigned long long v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Notifier Notifier::FromEnvironment() {
  return Make(Env("NOTIFY_SOCKET"), Env("WATCHDOG_USEC"), Env("WATCHDOG_PID"), ::getpid());
}

Notifier Notifier::Make(std::string_view socket, std::string_view watchdogUsec, std::string_view watchdogPid,
                        pid_t self) {
  Notifier n;
  n.socket_ = std::string(socket);
  const auto usec = WholeNumber(watchdogUsec);
  // A watchdog meant for another process (a parent that passed its environment on) is not ours.
  const auto pid = WholeNumber(watchdogPid);
  // A pid that does not parse, such as "12x", matches no process and leaves the watchdog off.
  const bool ours = watchdogPid.empty() || (pid && *pid == static_cast<unsigned long long>(self));
  if (n.Active() && usec && *usec > 0 && ours) n.watchdogInterval_ = std::chrono::microseconds(*usec / 2);
  return n;
}

Status Notifier::Notify(std::string_view message) const {
  if (!Active()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length limit keeps the memcpy below inside sun_path; Active() has already ruled out an
  // empty name.
  if ((socket_[0] != '/' && socket_[0] != '@') || socket_.size() > sizeof addr.sun_path) {
    return Fail("NOTIFY_SOCKET " + socket_ + ": not an AF_UNIX socket address");
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // An abstract name starts with a zero byte and is exactly as long as given.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // A path counts its terminating zero when there is room for it: "/run/x" adds 6 + 1 bytes to the
  // offset, "@abc" just 4.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                                           (socket_[0] == '/' && socket_.size() < sizeof addr.sun_path ? 1 : 0));
  TRY(auto fd, sys::openSocket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  TRY_STATUS(sys::sendTo(fd.get(), message.data(), message.size(), reinterpret_cast<const sockaddr*>(&addr), size));
  return {};
}

std::string ReloadingMessage() {
  // libstdc++'s steady_clock is CLOCK_MONOTONIC, the clock systemd compares this with.
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now.count());
}

}  // namespace util
