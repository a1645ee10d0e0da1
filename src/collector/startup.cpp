#include "collector/startup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "alerts/alerting.h"
#include "collector/agent_watch.h"
#include "collector/alertmanager.h"
#include "collector/auth.h"
#include "collector/command_line.h"
#include "collector/event_loop.h"
#include "collector/heartbeat.h"
#include "collector/https_server.h"
#include "collector/metrics.h"
#include "collector/report_handler.h"
#include "collector/routes.h"
#include "collector/service_status.h"
#include "control/control.h"
#include "control/settings.h"
#include "i18n/catalogue.h"
#include "mailer/courier.h"
#include "mailer/mailer.h"
#include "mmonit/mmonit.h"
#include "moduledb/moduledb.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/paths.h"
#include "util/sd_notify.h"
#include "util/sys.h"
#include "util/time.h"

namespace collector {

namespace {

// Reports run on this many worker threads; a stop waits this long for the reports in progress
// (their inserts may wait on the panel's locks), and this long for the mail senders, whose
// attempts are cut off at once.
constexpr std::size_t kWorkers = 8;
constexpr std::chrono::seconds kDrainLimit{90};
constexpr std::chrono::seconds kMailStopLimit{10};
// An alert waiting longer than this makes the heartbeat tell a failure: the mail is stuck.
constexpr std::uint64_t kOutboxHealthLimit = 600;
// How often the metrics file is written: node_exporter's own scrapes come every 15 s or more.
constexpr std::chrono::milliseconds kMetricsEvery{15000};

void writeStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// A fatal start-up message: through the classic route, then exit status 1.
int fatal(const std::string& message) {
  util::log::Classic(message);
  return 1;
}

// After a rotation the log file at the path is a new one; a failure leaves the old file in use.
void reopenLog() {
  if (auto reopened = util::log::Reopen(); !reopened) {
    util::log::Error("Failed to reopen the log file", {{"error", reopened.error()}});
  }
}

// systemd is told of each change of state; it may not be listening, and a message it misses
// changes nothing for the collector, so a failed send is not an error here.
void tell(const util::Notifier& systemd, std::string_view message) { (void)systemd.Notify(message); }

// The signals the collector answers, on the event loop. SIGTERM and SIGINT stop it
// gracefully; SIGHUP reopens the log and reloads the certificate; SIGUSR1 reopens the log
// (logrotate's postrotate); SIGUSR2 is taken so that it ends nothing.
void handleSignals(EventLoop& loop, HttpsServer& server, const std::string& certFile, const util::Notifier& systemd) {
  for (int sig : {SIGTERM, SIGINT}) {
    loop.onSignal(sig, [&loop, &systemd, sig] {
      tell(systemd, util::kNotifyStopping);
      util::log::Info("Stopping on signal", {{"signal", sig}});
      loop.stop();
    });
  }
  loop.onSignal(SIGHUP, [&server, &systemd, certFile] {
    tell(systemd, util::ReloadingMessage());
    reopenLog();
    // "Reloaded" only when it was: after a failure the ERROR line is the whole story, and the
    // old certificate stays in use.
    if (auto reloaded = server.reloadCertificate(certFile); !reloaded) {
      util::log::Error("Failed to reload the certificate", {{"error", reloaded.error()}});
    } else {
      util::log::Info("Reloaded on signal", {{"signal", SIGHUP}});
    }
    tell(systemd, util::kNotifyReady);
  });
  loop.onSignal(SIGUSR1, [] { reopenLog(); });
  loop.onSignal(SIGUSR2, [] {});
}

// The silence check: a timer on the event loop, the check itself (maintenance probe, mail)
// on a worker. While an alert is out the watch has no deadline, and the timer looks again
// after the shortest limit, so a silence after the recovery is never noticed late.
void watchAgent(EventLoop& loop, AgentWatch& watch, const mmonit::Reader& reader, alerts::Alerting& mail) {
  const auto untilNext = [&watch]() -> std::optional<std::chrono::milliseconds> {
    const std::uint64_t now = util::NowSeconds();
    if (auto at = watch.nextCheckAt()) {
      return std::chrono::milliseconds(std::chrono::seconds(*at > now ? *at - now : 0));
    }
    if (watch.off()) return std::nullopt;
    return std::chrono::milliseconds(std::chrono::seconds(watch.shortestLimit()));
  };
  const auto first = untilNext();
  if (!first) return;
  loop.schedule(*first, [&watch, &reader, &mail, untilNext] {
    if (auto alert = watch.check(util::NowSeconds(), reader.MaintenanceUnderWay())) sendAgentAlert(*alert, mail);
    return untilNext();
  });
}

// Readiness and the watchdog, from the loop's own thread: READY=1 once the loop turns with the
// port listening, then WATCHDOG=1 at half the watchdog time, so that a loop that hangs stops
// the pings and systemd restarts the collector. A busy worker pool delays nothing here.
void watchSystemd(EventLoop& loop, const util::Notifier& systemd, std::string readyStatus) {
  if (!systemd.Active()) return;
  const auto interval = systemd.WatchdogInterval();
  const auto every = interval
                         ? std::optional(std::max(std::chrono::milliseconds(1),
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(*interval)))
                         : std::nullopt;
  loop.scheduleOnLoop(std::chrono::milliseconds(0), [&systemd, every, readyStatus, ready = false]() mutable {
    const std::string message =
        ready ? std::string(util::kNotifyWatchdog) : std::string(util::kNotifyReady) + "\nSTATUS=" + readyStatus;
    tell(systemd, message);
    ready = true;
    return every;
  });
}

// The one line of a healthy start: where the agent must post, which build answers, and how
// many alert mails an earlier run left in the outbox ("unknown" when it can't be read).
void logListening(std::uint16_t port, std::optional<std::size_t> waiting) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (waiting) {
    util::log::Info("Listening for reports",
                    {{"address", address}, {"version", TRELVIK_VERSION}, {"alerts_waiting", *waiting}});
  } else {
    util::log::Info("Listening for reports",
                    {{"address", address}, {"version", TRELVIK_VERSION}, {"alerts_waiting", "unknown"}});
  }
}

// 1. Command line. Help, a bad option and a missing required one end start-up here, with
// exit status 0, 2 and 1; otherwise the options to run with.
std::variant<Options, int> readCommandLine(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "trelvik";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const CommandLine cl = parseCommandLine(args);
  if (cl.outcome == CommandLine::Outcome::Help) {
    writeStderr("Usage of " + program + ":\n");
    writeStderr(kOptionListing);
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::Error) {
    writeStderr(cl.error + "\nUsage of " + program + ":\n");
    writeStderr(kOptionListing);
    return 2;
  }
  if (cl.options.log.empty() || cl.options.cert.empty()) {
    writeStderr(kOptionListing);
    return 1;
  }
  return cl.options;
}

// The host may send SIGHUP or SIGUSR1 (a reload, a log rotation) while start-up still runs;
// their default action would end the collector. They wait, blocked, until the event loop
// takes them (step 13), and no other thread ever sees them.
void holdSignalsUntilServing() {
  constexpr int kHostSignals[] = {SIGHUP, SIGUSR1, SIGUSR2};
  util::sys::BlockSignals(kHostSignals);
}

// 2.-3. Log file (appended, never truncated, created owner-only), then the structured
// logger: the file first, then standard output. The error is the fatal message.
util::Status openLog(const Options& opts) {
  if (auto opened = util::log::InstallFile(opts.log, STDOUT_FILENO, opts.debug); !opened) {
    return util::Fail("Failed to open file '" + opts.log + "' for logging: ", opened.error());
  }
  return {};
}

// 8. Mount table and report reader. The error is the fatal message.
util::Result<mmonit::Reader> newReportReader(moduledb::Services services) {
  mmonit::MaintenancePaths maintenance{util::paths::kInstallerLock, util::paths::kBackupLock, util::paths::kDpkgLock,
                                       util::paths::kProcDir};
  auto reader = mmonit::Reader::New(std::move(services), util::paths::kMountTable, maintenance);
  if (!reader) return util::Fail("Failed to initialize M/Monit parser: ", reader.error());
  return std::move(*reader);
}

// 13. HTTPS server, until it stops; the exit status. A connection costs a descriptor, so the
// soft limit goes up to the hard one: under the usual soft limit of 1024 a few hundred idle
// clients would exhaust it.
int serveUntilStopped(const Options& opts, const std::string& port, const authMiddleware& auth, AgentWatch& watch,
                      const mmonit::Reader& reader, mailer::Courier& courier, alerts::Alerting& alerting,
                      const util::Notifier& systemd, const control::ControlHooks& controlHooks,
                      const std::function<void(bool running)>& writeMetrics) {
  util::sys::IgnoreSignal(SIGPIPE);
  (void)util::sys::RaiseFileLimit();
  EventLoop loop(kWorkers, kDrainLimit);
  auto server =
      HttpsServer::listen(loop, "127.0.0.1", port, opts.cert, [&auth](Request& req) { return auth.serveHTTP(req); });
  if (auth.refusals != nullptr) {
    auth.refusals->onLeftOut([&loop, refusals = auth.refusals] {
      loop.scheduleOnLoop(std::chrono::seconds(1), [refusals]() -> std::optional<std::chrono::milliseconds> {
        if (refusals->summarise()) return std::chrono::seconds(1);
        return std::nullopt;
      });
    });
  }
  if (!server) return fatal("Failed to bind to the '127.0.0.1:" + port + "': " + server.error().text);
  handleSignals(loop, **server, opts.cert, systemd);
  watchAgent(loop, watch, reader, alerting);
  // What the incident ledger has due (a settled flapper, a reminder, a digest), on a worker.
  loop.schedule(alerts::kTickEvery, [&alerting]() -> std::optional<std::chrono::milliseconds> {
    alerting.tick();
    return std::chrono::milliseconds(alerts::kTickEvery);
  });
  // The metrics file for node_exporter, at once and then every 15 s, on a worker.
  if (writeMetrics) {
    loop.schedule(std::chrono::milliseconds(0), [&writeMetrics]() -> std::optional<std::chrono::milliseconds> {
      writeMetrics(true);
      return kMetricsEvery;
    });
  }
  // The alerts waiting are counted here, before the loop runs.
  const std::optional<std::size_t> waiting = courier.Waiting();
  logListening((*server)->port(), waiting);
  watchSystemd(loop, systemd, statusText(ServiceFacts{std::nullopt, waiting}));
  // The senders cut off their attempts when a stop begins; what is left stays queued.
  loop.onStop([&courier] { courier.Stop(); });
  courier.Start();
  // trelvikctl's way in. Without it the collector still does its work; only the tool must
  // fall back to the files.
  auto controlServer = control::ControlServer::start(
      util::paths::kRuntimeDir, util::paths::kControlSocket,
      [&controlHooks](std::string_view request) { return control::answerControl(controlHooks, request); });
  if (!controlServer) {
    util::log::Error("Failed to open the control socket",
                     {{"path", util::paths::kControlSocket}, {"error", controlServer.error()}});
  }
  (void)util::DropCleanFilePages();  // start-up's code need not stay resident (util/memory.h)
  const util::Status served = loop.run();
  // Gone before anything is torn down, even on the paths that end the process at once.
  if (controlServer) (*controlServer)->stop();
  if (!served) {
    util::log::Classic("Failed to bind to the '127.0.0.1:" + port + "': " + served.error().text);
    std::_Exit(1);  // connections and workers may still be busy
  }
  // Attempts in progress were cut off when the stop began; their alerts stay queued.
  const bool mailEnded = courier.Join(std::chrono::steady_clock::now() + kMailStopLimit);
  // The last metrics say the collector is no longer up, with what it leaves queued.
  if (writeMetrics && loop.drained()) writeMetrics(false);
  if (!loop.drained() || !mailEnded) {
    // Some report or mail attempt outlived the drain limit; its thread still runs, so nothing
    // may be torn down under it. Each insert and each outbox change is committed by itself
    // and log lines are unbuffered.
    std::_Exit(0);
  }
  return 0;
}

// The collector's state lock. trelvikctl takes it for the moment it writes the state file, so a
// start waits a little for it; a second collector fails its start. A folder that can't be made
// or a lock file that can't be opened leaves the collector without one (ERROR): its outbox then
// lives in memory as well, and that is said on its own.
util::Result<std::optional<util::UniqueFd>> lockState(const std::string& dir, const std::string& path) {
  constexpr int kTries = 50;  // 5 s
  util::Result<util::UniqueFd> opened = std::unexpected(util::Error{});
  if (auto made = util::sys::MakeDirectory(dir, 0700); !made) {
    opened = std::unexpected(made.error());
  } else {
    opened = util::sys::Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  if (!opened) {
    util::log::Error("Failed to lock the state folder", {{"path", path}, {"error", opened.error()}});
    return std::optional<util::UniqueFd>();
  }
  for (int i = 0; i < kTries; ++i) {
    auto taken = util::sys::TryLockExclusive(opened->get());
    if (!taken) {
      util::log::Error("Failed to lock the state folder", {{"path", path}, {"error", taken.error()}});
      return std::optional<util::UniqueFd>();
    }
    if (*taken) return std::optional<util::UniqueFd>(std::move(*opened));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return util::Fail("Another collector holds " + path);
}

}  // namespace

int Main(int argc, char** argv) {
  const std::uint64_t started = util::NowSeconds();
  auto commandLine = readCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&commandLine)) return *status;
  const Options& opts = std::get<Options>(commandLine);
  holdSignalsUntilServing();
  if (auto opened = openLog(opts); !opened) return fatal(opened.error().text);

  // 4. The panel's language.
  i18n::InitLocale(util::paths::kSettingsTool);

  // 5.-7. Module database, configuration, services.
  auto module = control::ReadModuleDatabase(util::paths::kModuleDatabase, util::paths::kSettingsFile);
  if (!module) return fatal(module.error().text);
  control::LogSettingsFileNotes(module->fileNotes);
  // The settings, read once from the parameter table; each part gets its typed values.
  auto systemName = util::sys::HostName();
  const control::Settings settings =
      control::ReadSettings(module->config, systemName ? *systemName : std::string("localhost"));
  control::LogSettingWarnings(settings);
  auto reader = newReportReader(std::move(module->services));
  if (!reader) return fatal(reader.error().text);

  // The state lock, held until the process ends: trelvikctl tells from it that a collector runs
  // (and does not write the state file beside it) even before the control socket answers.
  auto stateLock = lockState(util::paths::kStateDir, util::paths::kStateLock);
  if (!stateLock) return fatal(stateLock.error().text);

  // 9. Mailer, and the outbox its alerts go through.
  const mailer::Mailer mail = mailer::Mailer::New(settings.mail);
  const std::unique_ptr<mailer::Courier> courier =
      mailer::Courier::New(mail, util::paths::kStateDir, util::paths::kOutbox, settings.retry, alerts::LedgerTables());
  // Between the reports and the outbox: incidents rather than raw events.
  const std::unique_ptr<alerts::Alerting> alerting =
      alerts::Alerting::New(mail, *courier, *reader, settings.incidents, util::paths::kOldLedger);

  // 10.-11. Route table behind the credential test.
  // The agent's silence is watched from here on: reports accepted on the workers move the
  // deadline, a timer on the event loop looks when it passes (step 13).
  // systemd's status line shows the last accepted report and the mail waiting in the outbox.
  const util::Notifier systemd = util::Notifier::FromEnvironment();
  AgentWatch watch(settings.silence, util::NowSeconds());
  // A silence an earlier run mailed is resumed by this run's first report.
  if (alerting->agentSilentOpen()) watch.restoreSilent();
  ReportCounts counts;
  const ReportContext reports{*reader, module->db, *alerting,
                              [&watch, &courier, &alerting, &systemd](std::optional<std::uint64_t> poll) {
                                const std::uint64_t now = util::NowSeconds();
                                tell(systemd, "STATUS=" + statusText(ServiceFacts{now, courier->Waiting()}));
                                if (auto alert = watch.noteAccepted(now, poll)) {
                                  sendAgentAlert(*alert, *alerting);
                                }
                              },
                              &counts};
  Routes routes;
  // Reports block on the body, the database and the outbox: they run on the event loop's workers.
  routes.post = [&reports](Request&) -> Response {
    return Deferred{[&reports](Request& req) { return handleRequest(reports, req); }, kBodyLimit};
  };
  routes.get = liveness;
  // A refused request is logged (a wrong agent password would otherwise leave no trace), at
  // most a few lines a second per client address; the count left out follows a second later.
  RefusalLog refusals;
  const authMiddleware auth{[&routes](Request& req) { return routes.serveHTTP(req); }, settings.monitLogin,
                            settings.monitPassword, &refusals};

  // What trelvikctl asks of the running collector (control/control.h).
  const control::ControlHooks controlHooks{
      .status =
          [&] {
            control::ControlFacts f;
            f.pid = util::sys::ProcessId();
            f.version = TRELVIK_VERSION;
            f.started = started;
            f.lastReport = watch.lastAccepted().value_or(0);
            f.waiting = courier->Waiting().value_or(0);
            f.entries = courier->Entries();
            f.incidents = alerting->openIncidents();
            f.mutes = alerting->mutes();
            return f;
          },
      .flush = [&] { return courier->Flush(); },
      .mute = [&](alerts::Mute m) { alerting->mute(std::move(m)); },
      .unmute = [&](const std::string& name) { return alerting->unmute(name); },
      .resolve = [&](const std::string& name, const std::string& reason) { return alerting->resolve(name, reason); },
      .ack = [&](const std::string& name, std::uint64_t seconds) { return alerting->ack(name, seconds); },
      .now = [] { return util::NowSeconds(); },
  };

  // The metrics, when a file is set for them: gathered at one moment from every part.
  std::optional<MetricsWriter> metrics;
  if (!settings.metricsFile.empty()) metrics.emplace(settings.metricsFile);
  std::function<void(bool)> writeMetrics;
  if (metrics) {
    writeMetrics = [&](bool running) {
      MetricFacts f;
      f.version = TRELVIK_VERSION;
      f.running = running;
      f.started = started;
      f.lastReport = watch.lastAccepted().value_or(0);
      f.reportsTaken = counts.taken.load();
      f.refusedUnauthorized = refusals.total();
      f.refusedTooLarge = counts.tooLarge.load();
      f.refusedUnparsable = counts.unparsable.load();
      f.writes = module->db.writes();
      f.services = counts.lastStatuses();
      f.incidents = alerting->openIncidents();
      f.mutes = alerting->mutes();
      f.now = util::NowSeconds();
      f.waiting = courier->Waiting().value_or(0);
      f.entries = courier->Entries();
      metrics->write(f);
    };
  }

  // 12. Port.
  auto port = control::ConfiguredPort(settings);
  if (!port) return fatal(port.error().text);

  // The dead man's switch, when a URL is set: healthy while reports come, the module's database
  // takes its rows and no alert has waited in the outbox for 10 minutes.
  std::optional<Heartbeat> heartbeat;
  if (settings.heartbeat) {
    heartbeat.emplace(*settings.heartbeat, std::chrono::seconds(settings.heartbeatSeconds),
                      [&]() -> std::optional<std::string> {
                        const std::uint64_t now = util::NowSeconds();
                        if (auto silent = watch.silentFor(now)) return fmt::format("no report for {} s", *silent);
                        if (module->db.writes().lastFailed) return "module database: its last write failed";
                        std::uint64_t oldest = 0;
                        for (const mailer::EntrySnapshot& e : courier->Entries()) {
                          if (e.oldestWaiting != 0 && (oldest == 0 || e.oldestWaiting < oldest))
                            oldest = e.oldestWaiting;
                        }
                        if (oldest != 0 && now > oldest + kOutboxHealthLimit) {
                          return fmt::format("outbox: oldest alert waiting {} s", now - oldest);
                        }
                        return std::nullopt;
                      });
    heartbeat->start();
  }
  // The fleet's Alertmanager cluster, when its members are set.
  std::optional<Alertmanagers> fleet;
  if (!settings.alertmanagers.empty()) {
    fleet.emplace(settings.alertmanagers, settings.mail.hostname, [&] { return alerting->fleetAlerts(); });
    fleet->start();
  }
  return serveUntilStopped(opts, *port, auth, watch, *reader, *courier, *alerting, systemd, controlHooks, writeMetrics);
}

}  // namespace collector
