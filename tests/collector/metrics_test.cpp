// The metrics file: Prometheus' text format as promtool reads it, label values that can't
// break it, and a write that a scrape never sees half done.
#include "collector/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace collector {
namespace {

using test_support::TempDir;

// Builds one fixed set of facts, renders it, looks for exact sample lines in the text, then writes
// that text to a temporary folder and feeds it to promtool. The second test drives the file writer
// alone with one-line texts. The clock is part of the facts, so ages and expiries come out the
// same on each run. The numbers here and the expected lines in the first test belong together:
// change one and the other must follow.
MetricFacts Facts() {
  MetricFacts f;
  f.version = "1.0";
  f.started = 1765700000;
  f.lastReport = 1765700200;
  // Expiries and ages are measured from here: the oldest waiting mail is 60 s old, the mute on
  // host ended 160 s ago while mysql's has 3340 s left, and the relay backs off for another 40 s.
  f.now = 1765700260;
  f.reportsTaken = 12;
  f.refusedUnauthorized = 3;
  f.writes.serviceEvents = 2;
  f.writes.samples = 40;
  // The third name holds a quote, a backslash and a line break, which the text format needs
  // escaped inside a label value.
  f.services = {{"nginx", 3, false}, {"rootfs", 0, true}, {"we\"ird\\name\nwith a break", 3, true}};
  alerts::Incident nginx;
  nginx.key = {alerts::Kind::Service, "nginx"};
  nginx.since = 1765700100;
  nginx.ackedUntil = alerts::kUntilClosed;
  f.incidents = {nginx};
  f.mutes = {alerts::Mute{"host", 1765700000, 1765700100, ""}, alerts::Mute{"mysql", 1765700000, 1765703600, ""}};
  f.waiting = 2;
  mailer::EntrySnapshot relay;
  relay.server = "localhost:25";
  relay.failures = 2;
  relay.backoffUntil = 1765700300;
  relay.waiting = 2;
  relay.oldestWaiting = 1765700200;
  relay.sent = 5;
  relay.failed = 2;
  f.entries = {relay};
  return f;
}

// A file that can't be opened reads as an empty string, so it shows up as a mismatch in the
// caller's comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Metrics, PromtoolFindsNothingAndEachValueIsWhereItBelongs) {
  const std::string text = RenderMetrics(Facts());
  // Each expected line ends in its newline, so the value must match to its last digit:
  // "trelvik_mutes 1" alone would also be found in "trelvik_mutes 12".
  for (const char* line : {
           "trelvik_up 1\n",
           "trelvik_build_info{version=\"1.0\"} 1\n",
           "trelvik_last_report_timestamp_seconds 1765700200\n",
           "trelvik_reports_taken_total 12\n",
           "trelvik_reports_refused_total{reason=\"unauthorized\"} 3\n",
           "trelvik_rows_stored_total{table=\"service_event\"} 2\n",
           "trelvik_open_incidents{condition=\"down\"} 1\n",
           "trelvik_open_incidents{condition=\"silent\"} 0\n",
           "trelvik_mutes 1\n",  // the other has ended
           "trelvik_acked_incidents 1\n",
           "trelvik_service_up{service=\"nginx\",type=\"process\"} 0\n",
           "trelvik_service_up{service=\"rootfs\",type=\"filesystem\"} 1\n",
           "trelvik_service_up{service=\"we\\\"ird\\\\name\\nwith a break\",type=\"process\"} 1\n",
           "trelvik_outbox_waiting 2\n",
           "trelvik_outbox_oldest_age_seconds 60\n",
           "trelvik_mails_sent_total{server=\"localhost:25\"} 5\n",
           "trelvik_mail_attempts_failed_total{server=\"localhost:25\"} 2\n",
           "trelvik_mail_server_state{server=\"localhost:25\",state=\"backing_off\"} 1\n",
           "trelvik_mail_server_state{server=\"localhost:25\",state=\"ok\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Every line is a comment or one sample: the escaped name kept the file's lines whole.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("# ") || line.starts_with("trelvik_")) << line;
  }

  TempDir dir;
  const std::string path = dir.File("trelvik.prom");
  ASSERT_TRUE(WriteMetricsFile(path, text).has_value());
  // popen hands back stdout only, so stderr is folded in to get promtool's complaints into the
  // failure message.
  const std::string command = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) said += buf;
  EXPECT_EQ(pclose(p), 0) << said;
  EXPECT_EQ(said, "") << "promtool's lint";
}

TEST(Metrics, TheFileIsReplacedWholeAndReadableByNodeExporter) {
  TempDir dir;
  const std::string path = dir.File("trelvik.prom");
  ::umask(077);
  // Under umask 077 a newly created file gets no group or other bits, so the 0644 expected below
  // can't come from the creation mode alone.
  ASSERT_TRUE(WriteMetricsFile(path, "trelvik_up 1\n").has_value());
  ASSERT_TRUE(WriteMetricsFile(path, "trelvik_up 0\n").has_value());
  ::umask(022);
  EXPECT_EQ(Read(path), "trelvik_up 0\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // node_exporter's folder is not the collector's to make.
  EXPECT_FALSE(WriteMetricsFile(dir.File("no-folder/trelvik.prom"), "trelvik_up 1\n").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.File("no-folder")));
}

}  // namespace
}  // namespace collector
