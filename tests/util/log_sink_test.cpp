#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "util/fd.h"
#include "util/log.h"

namespace util::log {
namespace {

using test_support::ReadFile;
using test_support::TempDir;

// A descriptor that stays open for the whole test program.
int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// The logger is process-wide and cannot be taken down again: each test installs its
// own files and, when done, points the logger at /dev/null so that no later line can
// land in a descriptor number that has been closed and reused.
class LogFiles {
 public:
  explicit LogFiles(bool debug, int fileFlags = O_WRONLY | O_APPEND | O_CREAT)
      : file_(::open(dir_.File("log").c_str(), fileFlags | O_CLOEXEC, 0600)),
        second_(::open(dir_.File("stdout").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_TRUE(file_.valid());
    EXPECT_TRUE(second_.valid());
    install(file_.get(), second_.get(), debug);
  }
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;
  ~LogFiles() { install(DevNull(), -1, false); }

  std::string File() const { return ReadFile(dir_.File("log")); }
  std::string Second() const { return ReadFile(dir_.File("stdout")); }

 private:
  TempDir dir_;
  UniqueFd file_;
  UniqueFd second_;
};

// The lines of a log, each checked for its time field and given without it.
std::vector<std::string> Records(const std::string& content) {
  static const std::regex kTime(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << content.substr(start);
      break;
    }
    const std::string line = content.substr(start, end - start);
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && std::regex_match(line.substr(0, space), kTime)) {
      out.push_back(line.substr(space + 1));
    } else {
      ADD_FAILURE() << "no time field: " << line;
      out.push_back(line);
    }
    start = end + 1;
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(LogClassic, BeforeInstallWritesDateAndMessageToStandardError) {
  // Run in a fresh process: once any test has installed the logger, this route is gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Classic("Failed to open file '/no/such/dir/trelvik.log' for logging: no such file or directory");
        Classic("second\n");
        std::exit(1);
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to open file '/no/such/dir/trelvik\\.log' for "
      "logging: no such file or directory\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} second\n$");
}

TEST(LogInstall, ThresholdIsInfoUnlessDebug) {
  {
    LogFiles files(/*debug=*/false);
    EXPECT_FALSE(enabled(Level::Debug));
    EXPECT_TRUE(enabled(Level::Info));
    Debug("Locale detected and will be initialized", {{"locale", "de_DE"}});
    Info("info");
    Warn("warn");
    Error("error", {{"n", 3}});
    EXPECT_EQ(Records(files.File()),
              Lines({"level=INFO msg=info", "level=WARN msg=warn", "level=ERROR msg=error n=3"}));
  }
  LogFiles files(/*debug=*/true);
  EXPECT_TRUE(enabled(Level::Debug));
  Debug("Locale detected and will be initialized", {{"locale", "de_DE"}});
  Info("info");
  EXPECT_EQ(Records(files.File()),
            Lines({"level=DEBUG msg=\"Locale detected and will be initialized\" locale=de_DE", "level=INFO msg=info"}));
}

TEST(LogInstall, FileFirstThenTheSecondOutput) {
  LogFiles files(/*debug=*/false);
  Info("one", {{"k", "v"}});
  Error("Failed to store disk event", {{"error", util::Error{"database is locked (5)"}}});
  const std::string file = files.File();
  EXPECT_EQ(Records(file), Lines({"level=INFO msg=one k=v",
                                  "level=ERROR msg=\"Failed to store disk event\" error=\"database is locked (5)\""}));
  EXPECT_EQ(files.Second(), file);
}

TEST(LogInstall, LineTheFileRefusesIsNotWrittenToTheSecondOutput) {
  // A descriptor open for reading only: every write to it fails.
  LogFiles files(/*debug=*/false, O_RDONLY | O_CREAT);
  Info("lost");
  EXPECT_EQ(files.File(), "");
  EXPECT_EQ(files.Second(), "");
}

TEST(LogInstall, SecondOutputMayBeAbsent) {
  TempDir dir;
  UniqueFd fd(::open(dir.File("log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  install(fd.get(), -1, false);
  Info("only file");
  install(DevNull(), -1, false);
  EXPECT_EQ(Records(ReadFile(dir.File("log"))), Lines({"level=INFO msg=\"only file\""}));
}

TEST(LogInstall, ClassicAfterInstallIsAnInfoRecord) {
  LogFiles files(/*debug=*/false);
  Classic("Cannot start server: 'trelvik_port' does not exist in the database");
  Classic("Failed to bind to the '127.0.0.1:8443': listen tcp 127.0.0.1:8443: bind: address already in use\n");
  EXPECT_EQ(Records(files.File()),
            Lines({"level=INFO msg=\"Cannot start server: 'trelvik_port' does not exist in the database\"",
                   "level=INFO msg=\"Failed to bind to the '127.0.0.1:8443': listen tcp 127.0.0.1:8443: bind: address "
                   "already in use\""}));
  EXPECT_EQ(files.Second(), files.File());
}

TEST(LogInstall, ConcurrentLinesStayWholeAndInTheSameOrderOnBothOutputs) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  // Long enough that a line could be torn if it were written in pieces.
  const std::string filler(2000, 'x');
  LogFiles files(/*debug=*/false);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) Warn("concurrent line", {{"thread", t}, {"seq", i}, {"pad", filler}});
    });
  }
  for (auto& th : threads) th.join();

  const std::string file = files.File();
  EXPECT_EQ(files.Second(), file);
  std::map<std::string, int> seen;
  for (const std::string& r : Records(file)) ++seen[r];
  std::map<std::string, int> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      want["level=WARN msg=\"concurrent line\" thread=" + std::to_string(t) + " seq=" + std::to_string(i) +
           " pad=" + filler] = 1;
    }
  }
  EXPECT_TRUE(seen == want) << "lines torn, lost or doubled";

  // Each thread's own lines keep the order it wrote them in.
  std::vector<int> next(kThreads, 0);
  for (const std::string& r : Records(file)) {
    const std::size_t t = r.find(" thread=");
    const std::size_t i = r.find(" seq=");
    ASSERT_TRUE(t != std::string::npos && i != std::string::npos) << r;
    const int thread = std::stoi(r.substr(t + 8));
    EXPECT_EQ(std::stoi(r.substr(i + 5)), next[thread]++);
  }
}

// The file named by -log, rotated away by logrotate and reopened on a signal.
class PathLog {
 public:
  PathLog() : second_(::open(dir_.File("stdout").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_TRUE(InstallFile(Path(), second_.get(), false));
  }
  PathLog(const PathLog&) = delete;
  PathLog& operator=(const PathLog&) = delete;
  ~PathLog() { install(DevNull(), -1, false); }

  std::string Path() const { return dir_.File("trelvik.log"); }
  // The name of the n-th rotated file, as logrotate gives it.
  std::string Rotated(int n) const {
    std::string path = Path();
    path += '.';
    path += std::to_string(n);
    return path;
  }
  std::string Second() const { return ReadFile(dir_.File("stdout")); }
  void Rotate(int n) const { ASSERT_EQ(::rename(Path().c_str(), Rotated(n).c_str()), 0); }

 private:
  TempDir dir_;
  UniqueFd second_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LogReopen, LinesAfterReopenGoToANewFileAtThePath) {
  PathLog log;
  EXPECT_EQ(ModeOf(log.Path()), 0600);
  Info("before rotation");
  log.Rotate(1);
  Info("rotated, not yet reopened");
  ASSERT_TRUE(Reopen());
  Info("after reopen");

  EXPECT_EQ(Records(ReadFile(log.Rotated(1))),
            Lines({"level=INFO msg=\"before rotation\"", "level=INFO msg=\"rotated, not yet reopened\""}));
  EXPECT_EQ(Records(ReadFile(log.Path())), Lines({"level=INFO msg=\"after reopen\""}));
  EXPECT_EQ(ModeOf(log.Path()), 0600);
  // Standard output is not reopened: it carries every line.
  EXPECT_EQ(log.Second(), ReadFile(log.Rotated(1)) + ReadFile(log.Path()));
}

TEST(LogReopen, LinesWrittenWhileReopeningAreNeitherLostNorSplit) {
  constexpr int kThreads = 4;
  constexpr int kRotations = 20;
  const std::string filler(1000, 'x');
  PathLog log;
  // The threads log from before the first rotation until after the last one.
  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  std::vector<int> written(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      for (; i == 0 || !stop.load(); ++i) {
        Warn("line", {{"thread", t}, {"seq", i}, {"pad", filler}});
        if (i == 0) ++started;
      }
      written[t] = i;
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  for (int r = 1; r <= kRotations; ++r) {
    log.Rotate(r);
    EXPECT_TRUE(Reopen());
  }
  stop = true;
  for (auto& th : threads) th.join();

  // The files in the order they were written: every line whole, in exactly one of them,
  // and each thread's lines in the order it wrote them.
  std::string all;
  for (int r = 1; r <= kRotations; ++r) all += ReadFile(log.Rotated(r));
  all += ReadFile(log.Path());
  EXPECT_EQ(all, log.Second());
  std::vector<int> next(kThreads, 0);
  for (const std::string& rec : Records(all)) {
    const std::size_t t = rec.find(" thread=");
    const std::size_t i = rec.find(" seq=");
    ASSERT_TRUE(t != std::string::npos && i != std::string::npos) << rec;
    const int thread = std::stoi(rec.substr(t + 8));
    ASSERT_EQ(rec, "level=WARN msg=line thread=" + std::to_string(thread) + " seq=" + std::to_string(next[thread]) +
                       " pad=" + filler);
    ++next[thread];
  }
  EXPECT_EQ(next, written);
}

TEST(LogReopen, FailureKeepsTheFileInUse) {
  TempDir dir;
  const std::string folder = dir.File("logs");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/trelvik.log";

  ASSERT_TRUE(InstallFile(path, -1, false));
  Info("one");
  // Nothing at a path whose folder is missing: the error names the path, as start-up shows
  // it, and the logger goes on as before.
  const std::string nowhere = dir.File("missing") + "/trelvik.log";
  auto installed = InstallFile(nowhere, -1, false);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "open " + nowhere + ": " + util::errnoText(ENOENT));
  Info("two");

  // The whole folder moved away: the path cannot be opened again, the old file goes on.
  ASSERT_EQ(::rename(folder.c_str(), dir.File("moved").c_str()), 0);
  auto reopened = Reopen();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().text, "open " + path + ": " + util::errnoText(ENOENT));
  Info("three");
  EXPECT_EQ(Records(ReadFile(dir.File("moved") + "/trelvik.log")),
            Lines({"level=INFO msg=one", "level=INFO msg=two", "level=INFO msg=three"}));
  EXPECT_FALSE(std::filesystem::exists(path));

  // A logger given a descriptor has no path to open again.
  install(DevNull(), -1, false);
  EXPECT_FALSE(Reopen());
}

}  // namespace
}  // namespace util::log
