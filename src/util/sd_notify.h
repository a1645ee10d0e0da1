// Telling systemd how the service is doing, as sd_notify(3) does: each message is one
// datagram of "KEY=value" lines sent to the AF_UNIX socket named in $NOTIFY_SOCKET (a path,
// or an abstract name written with a leading '@'). Without that variable nobody listens and
// nothing is sent. The watchdog is on when $WATCHDOG_USEC holds a time and $WATCHDOG_PID, if
// set, names this process; WATCHDOG=1 must then come more often than that time.
//
// Notifier::FromEnvironment() — the notifier systemd's variables describe (a silent one when
//                          they are absent).
// Notifier::Make()       — the same from the variables' values and this process's id.
// Notifier::Active()     — whether messages go anywhere.
// Notifier::Notify()     — sends one message (lines joined by '\n') in one datagram; a silent
//                          notifier succeeds at once. "sendto: reason" and the like.
// Notifier::WatchdogInterval() — how often to send WATCHDOG=1: half the watchdog time, as
//                          sd_watchdog_enabled(3) advises; none while the watchdog is off.
// ReloadingMessage()     — RELOADING=1 with MONOTONIC_USEC, the monotonic clock now (what
//                          Type=notify-reload waits for).
//
// A Notifier never changes after it is made and opens a socket per message, so any thread
// may send with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

inline constexpr std::string_view kNotifyReady = "READY=1";
inline constexpr std::string_view kNotifyStopping = "STOPPING=1";
inline constexpr std::string_view kNotifyWatchdog = "WATCHDOG=1";

class Notifier {
 public:
  static Notifier FromEnvironment();
  static Notifier Make(std::string_view socket, std::string_view watchdogUsec, std::string_view watchdogPid,
                       pid_t self);

  bool Active() const { return !socket_.empty(); }
  Status Notify(std::string_view message) const;
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdogInterval_; }

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdogInterval_;
};

std::string ReloadingMessage();

}  // namespace util
