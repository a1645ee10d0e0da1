#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "util/fd.h"
#include "util/sys.h"

extern char** environ;

namespace util {

namespace {

// Lower-case signal descriptions, so that the reason reads as part of a log line
// ("signal: killed"); the C library's strsignal() capitalises and varies with the locale.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

// Owns the spawn attribute objects so that every way out of RunProgram destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsReady = false;
  bool attrReady = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

// Prepares the child's descriptors and signal state: stdin and stderr on /dev/null,
// stdout on the pipe, no blocked signals and SIGPIPE back to its default action, as the
// collector's own mask and dispositions are no business of the program it runs.
int prepareSpawn(SpawnSetup& s, int stdoutFd) {
  if (int err = posix_spawn_file_actions_init(&s.actions)) return err;
  s.actionsReady = true;
  if (int err = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
    return err;
  }
  if (int err = posix_spawn_file_actions_adddup2(&s.actions, stdoutFd, STDOUT_FILENO)) return err;
  if (int err = posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) {
    return err;
  }
  if (int err = posix_spawnattr_init(&s.attr)) return err;
  s.attrReady = true;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int err = posix_spawnattr_setsigmask(&s.attr, &none)) return err;
  if (int err = posix_spawnattr_setsigdefault(&s.attr, &defaults)) return err;
  return posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Reads until end of input; a read error ends the collection with what was read so far,
// as the exit status decides the outcome.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = sys::Read(fd, buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Why a process did not end cleanly: "exit status N" or "signal: <name>".
std::string exitText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    std::string text = "signal: " + signalName(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return text;
  }
  return "exit status unknown";
}

}  // namespace

Result<std::string> RunProgram(const std::string& program, std::span<const std::string> args) {
  const auto startFailure = [&program](int err) { return Fail("fork/exec " + program + ": " + errnoText(err)); };

  auto pipe = sys::makePipe();
  if (!pipe) return startFailure(pipe.error().code);
  UniqueFd& readEnd = pipe->readEnd;
  UniqueFd& writeEnd = pipe->writeEnd;

  SpawnSetup setup;
  if (int err = prepareSpawn(setup, writeEnd.get())) return startFailure(err);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int err = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)) {
    return startFailure(err);
  }
  // Only the child may hold the write end now, so the read below ends when it is done.
  writeEnd.reset();
  std::string out = readAll(readEnd.get());
  readEnd.reset();

  TRY(const int status, sys::waitFor(pid));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  return Fail(exitText(status));
}

}  // namespace util
