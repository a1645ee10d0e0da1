#include "collector/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "collector/auth.h"
#include "collector/command_line.h"
#include "collector/https_server.h"
#include "collector/report_handler.h"
#include "collector/routes.h"
#include "i18n/catalog.h"
#include "mailer/mailer.h"
#include "mmonit/mmonit.h"
#include "moduledb/moduledb.h"
#include "util/error.h"
#include "util/log.h"
#include "util/paths.h"

namespace collector {

namespace {

void WriteStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// A fatal start-up message: through the classic route, then exit status 1.
int Fatal(const std::string& message) {
  util::log::Classic(message);
  return 1;
}

// Stops the server on SIGTERM or SIGINT, so that reports in progress finish their stores
// and mails before the process ends. The signals are blocked in every thread and taken
// here, by one thread, synchronously.
void StopOnSignal(HttpsServer& server, sigset_t set) {
  std::thread([&server, set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    util::log::Info("Stopping on signal", {{"signal", sig}});
    server.Stop();
  }).detach();
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "trelvik";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // 1. Command line.
  const CommandLine cl = ParseCommandLine(args);
  if (cl.outcome == CommandLine::Outcome::Help) {
    WriteStderr("Usage of " + program + ":\n");
    WriteStderr(kOptionListing);
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::Error) {
    WriteStderr(cl.error + "\nUsage of " + program + ":\n");
    WriteStderr(kOptionListing);
    return 2;
  }
  const Options& opts = cl.options;
  if (opts.log.empty() || opts.cert.empty()) {
    WriteStderr(kOptionListing);
    return 1;
  }

  // 2. Log file: appended, never truncated, created owner-only.
  const int logFd = ::open(opts.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) {
    return Fatal("Failed to open file '" + opts.log + "' for logging: open " + opts.log + ": " +
                 util::ErrnoText(errno));
  }

  // 3. Structured logger: the file first, then standard output.
  util::log::Install(logFd, STDOUT_FILENO, opts.debug);

  // 4. The panel's language.
  i18n::InitLocale(util::paths::kSettingsTool);

  // 5.-7. Module database, configuration, services.
  auto db = moduledb::Connect(util::paths::kModuleDatabase);
  if (!db) return Fatal("Failed to connect to the SQLite database: " + db.error().text);
  auto config = db->GetConfig();
  if (!config) return Fatal("Failed to fetch data from the SQLite database: " + config.error().text);
  auto services = db->GetServices();
  if (!services) return Fatal("Failed to fetch services from the SQLite database: " + services.error().text);

  // 8. Mount table and report reader.
  mmonit::MaintenancePaths maintenance{util::paths::kInstallerLock, util::paths::kBackupLock,
                                       util::paths::kDpkgLock, util::paths::kProcDir};
  auto reader = mmonit::Reader::New(std::move(*services), util::paths::kMountTable, maintenance);
  if (!reader) return Fatal("Failed to initialize M/Monit parser: " + reader.error().text);

  // 9. Mailer.
  const mailer::Mailer mail = mailer::Mailer::New(*config);

  // 10.-11. Route table behind the credential test.
  const ReportContext reports{*reader, *db, mail};
  Routes routes;
  routes.post = [&reports](Request& req) { return handleRequest(reports, req); };
  routes.get = Liveness;
  auto valueOf = [&](const char* key) {
    const auto it = config->find(key);
    return it != config->end() ? it->second : std::string();
  };
  authMiddleware auth{[&routes](Request& req) { return routes.ServeHTTP(req); }, valueOf("monit_login"),
                      valueOf("monit_password")};

  // 12. Port.
  const auto portIt = config->find("trelvik_port");
  if (portIt == config->end()) return Fatal("Cannot start server: 'trelvik_port' does not exist in the database");
  const std::string& port = portIt->second;

  // 13. HTTPS server.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = HttpsServer::Listen("127.0.0.1", port, opts.cert, [&auth](Request& req) { return auth.ServeHTTP(req); });
  if (!server) return Fatal("Failed to bind to the '127.0.0.1:" + port + "': " + server.error().text);
  StopOnSignal(**server, stopSignals);
  if (auto served = (*server)->Serve(); !served) {
    util::log::Classic("Failed to bind to the '127.0.0.1:" + port + "': " + served.error().text);
    std::_Exit(1);  // connection threads may still run: see below
  }
  // Stopped by a signal, with the reports in progress finished. Connection threads may
  // still be unwinding; ending here, without running destructors, keeps them from meeting
  // objects that are already gone. Log lines are written unbuffered, each insert is
  // committed by itself: nothing is left to flush.
  std::_Exit(0);
}

}  // namespace collector
