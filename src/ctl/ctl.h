// trelvikctl, the operator's tool for the collector: its state, its queue, forcing retries,
// mutes, a test mail and a check of the settings. A running collector is asked through its
// control socket (control/control.h); without one, status and queue read the collector's
// files read-only, and mute and unmute write its ledger so that they hold from its next start.
//
// Places    — the socket and the files a command uses: the fixed host paths (util/paths.h)
//             in the program, a test's own elsewhere.
// Output    — where a command writes: standard output and standard error in the program.
// Run()     — one parsed command; its exit status.
// Main()    — the program: the command line (args.h), then Run() at the host's paths.
// kExit...  — the exit statuses: done; failed; wrong usage (nothing done); the collector does
//             not run (status, and flush, which needs it).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "ctl/args.h"

namespace ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;

struct Places {
  std::string socket;
  std::string stateDir;
  std::string outbox;  // the state file: the outbox and the incident ledger
  std::string lock;    // the collector's state lock
  std::string moduleDatabase;
  std::string cert;          // the collector's -cert, unless check is given another
  std::string settingsFile;  // what the fleet's configuration management sets
  // How long a collector that holds its lock may take to answer on its socket: it opens the
  // socket last in its start-up, after its files.
  std::chrono::milliseconds startingLimit{5000};
};

Places HostPlaces();

struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

int Run(const Invocation& invocation, const Places& places, const Output& output);
int Main(int argc, char** argv);

}  // namespace ctl
