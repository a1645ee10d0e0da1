/*
 * Renders gathered facts as metrics text and puts that text on disk. RenderMetrics() fills one
 * Text family by family, deriving some values on the way: incidents per condition, mutes and acks
 * still in force, the age of the oldest mail. Expiries and ages are measured against f.now, not a
 * clock read here, so one file describes one moment. MetricsWriter::write() hands the result to
 * WriteMetricsFile() and compares its outcome with that of the call before to decide what to log.
 */
#include "collector/metrics.h"

#include <fcntl.h>

#include <map>

#include "util/fd.h"
#include "util/log.h"
#include "util/sys.h"

namespace collector {

namespace {

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Collects the output in one string, in call order. The text format wants a family's samples
// together under their header, so callers finish one family before they start the next.
class Text {
 public:
  // A metric's HELP and TYPE lines, once, before its samples.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // Label values are escaped here, so callers pass them raw; names and label keys go out
  // unchanged. Without labels the braces are left out: a value of 2 for trelvik_mutes gives
  // "trelvik_mutes 2".
  void sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              std::uint64_t value) {
    out_ += name;
    if (labels.size() != 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        out_ += escaped(v);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }
  // Moves the text out, so this is the last call on a Text.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The position in kNames is the type number, so the order must stay: 3 gives "process", 8 gives
// "network", and -1 or 9 gives "other".
std::string_view typeName(std::int64_t type) {
  static constexpr std::string_view kNames[] = {"filesystem", "directory", "file",    "process", "host",
                                                "system",     "fifo",      "program", "network"};
  if (type >= 0 && static_cast<std::size_t>(type) < std::size(kNames)) return kNames[type];
  return "other";
}

// Where an entry stands, as trelvikctl status says it.
std::string_view entryState(const mailer::EntrySnapshot& e, std::uint64_t now) {
  // The wait is tested first because an entry can have failures and a backoff at once. When
  // backoffUntil is no longer later than now, the same entry reads "failing" until its failures
  // are back at 0.
  if (e.backoffUntil > now) return "backing_off";
  if (e.failures > 0) return "failing";
  return "ok";
}

}  // namespace

std::string RenderMetrics(const MetricFacts& f) {
  Text t;
  t.family("trelvik_up", "gauge", "1 while the collector runs; 0 in the file it leaves at a stop.");
  t.sample("trelvik_up", {}, f.running ? 1 : 0);
  t.family("trelvik_build_info", "gauge", "The collector's version, as a label.");
  t.sample("trelvik_build_info", {{"version", f.version}}, 1);
  t.family("trelvik_start_time_seconds", "gauge", "When the collector started, in seconds since 1970.");
  t.sample("trelvik_start_time_seconds", {}, f.started);
  t.family("trelvik_last_report_timestamp_seconds", "gauge",
           "When the agent's last report was taken, in seconds since 1970; 0 before the first.");
  t.sample("trelvik_last_report_timestamp_seconds", {}, f.lastReport);

  t.family("trelvik_reports_taken_total", "counter", "Status reports taken (answered 200) since the start.");
  t.sample("trelvik_reports_taken_total", {}, f.reportsTaken);
  t.family("trelvik_reports_refused_total", "counter", "Requests to the report route refused since the start, by why.");
  t.sample("trelvik_reports_refused_total", {{"reason", "unauthorized"}}, f.refusedUnauthorized);
  t.sample("trelvik_reports_refused_total", {{"reason", "too_large"}}, f.refusedTooLarge);
  t.sample("trelvik_reports_refused_total", {{"reason", "unparsable"}}, f.refusedUnparsable);
  t.family("trelvik_rows_stored_total", "counter", "Rows written into the module's database since the start.");
  t.sample("trelvik_rows_stored_total", {{"table", "service_event"}}, f.writes.serviceEvents);
  t.sample("trelvik_rows_stored_total", {{"table", "disk_event"}}, f.writes.diskEvents);
  t.sample("trelvik_rows_stored_total", {{"table", "sys_stat"}}, f.writes.samples);
  t.family("trelvik_row_write_failures_total", "counter", "Writes into the module's database that failed.");
  t.sample("trelvik_row_write_failures_total", {}, f.writes.failed);

  t.family("trelvik_open_incidents", "gauge", "Open incidents by condition.");
  // The keys are views, so the names from conditionName() must outlive the map. Its sorted order
  // keeps the samples in the same order from file to file.
  std::map<std::string_view, std::uint64_t> byCondition;
  for (const alerts::Condition c : {alerts::Condition::Down, alerts::Condition::Released, alerts::Condition::Full,
                                    alerts::Condition::Unmounted, alerts::Condition::Silent}) {
    // Seeding with 0 gives a condition without incidents a sample of 0, where it would otherwise
    // have no sample.
    byCondition[alerts::conditionName(c)] = 0;
  }
  std::uint64_t acked = 0;
  for (const alerts::Incident& i : f.incidents) {
    ++byCondition[alerts::conditionName(i.condition)];
    // An ack counts only while its end is still ahead: one that ends exactly at f.now has run out.
    // Mutes follow the same rule below.
    if (i.ackedUntil > f.now) ++acked;
  }
  for (const auto& [condition, n] : byCondition) t.sample("trelvik_open_incidents", {{"condition", condition}}, n);
  std::uint64_t mutes = 0;
  for (const alerts::Mute& m : f.mutes) mutes += m.until > f.now ? 1 : 0;
  t.family("trelvik_mutes", "gauge", "Mutes in force.");
  t.sample("trelvik_mutes", {}, mutes);
  t.family("trelvik_acked_incidents", "gauge", "Open incidents whose reminders an ack stops.");
  t.sample("trelvik_acked_incidents", {}, acked);

  t.family("trelvik_service_up", "gauge",
           "Each service and device of the agent's last report: 1 when every check passed, 0 when not.");
  for (const ServiceState& s : f.services) {
    t.sample("trelvik_service_up", {{"service", s.name}, {"type", typeName(s.type)}}, s.fine ? 1 : 0);
  }

  t.family("trelvik_outbox_waiting", "gauge", "Alert mails waiting in the outbox.");
  t.sample("trelvik_outbox_waiting", {}, f.waiting);
  std::uint64_t oldest = 0;
  for (const mailer::EntrySnapshot& e : f.entries) {
    // An oldestWaiting of 0 means no mail to date, so it must not win as the smallest: entries
    // with 0, 500 and 300 give 300.
    if (e.oldestWaiting != 0 && (oldest == 0 || e.oldestWaiting < oldest)) oldest = e.oldestWaiting;
  }
  t.family("trelvik_outbox_oldest_age_seconds", "gauge", "How long the oldest waiting alert mail has waited.");
  // The subtraction is unsigned, so a time at or after f.now gives 0 instead of wrapping to a huge
  // age. With now at 1000, an oldest of 940 gives 60 and one of 1005 gives 0.
  t.sample("trelvik_outbox_oldest_age_seconds", {}, oldest != 0 && f.now > oldest ? f.now - oldest : 0);
  t.family("trelvik_mails_sent_total", "counter", "Alert mails each mail server entry took since the start.");
  for (const mailer::EntrySnapshot& e : f.entries) t.sample("trelvik_mails_sent_total", {{"server", e.server}}, e.sent);
  t.family("trelvik_mail_attempts_failed_total", "counter", "Attempts to a mail server entry that failed.");
  for (const mailer::EntrySnapshot& e : f.entries) {
    t.sample("trelvik_mail_attempts_failed_total", {{"server", e.server}}, e.failed);
  }
  t.family("trelvik_mail_server_state", "gauge", "Each mail server entry's state: 1 for the one it is in.");
  for (const mailer::EntrySnapshot& e : f.entries) {
    const std::string_view now = entryState(e, f.now);
    // Each entry gets a sample for all three states, so the state it has left drops to 0. The
    // strings must match those entryState() returns, or no state would read 1.
    for (const std::string_view state : {"ok", "failing", "backing_off"}) {
      t.sample("trelvik_mail_server_state", {{"server", e.server}, {"state", state}}, state == now ? 1 : 0);
    }
  }
  return t.take();
}

util::Status WriteMetricsFile(const std::string& path, std::string_view text) {
  // Same folder as the target, so the rename stays within one file system and can replace the file
  // in one step.
  const std::string temporary = path + ".tmp";
  {
    // O_TRUNC clears what an earlier failed attempt may have left under this name, and O_NOFOLLOW
    // makes the open fail if the name is a symbolic link. A failure in this block returns before
    // the rename, so the file at path stays as it was.
    TRY(util::UniqueFd fd, util::sys::Open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    // The mode is the one asked for whatever the umask: node_exporter reads it as its own user.
    TRY_STATUS(util::sys::ChangeMode(temporary, 0644));
    TRY_STATUS(util::sys::writeAll(fd.get(), text));
  }
  return util::sys::Rename(temporary, path);
}

// failing_ has no lock, so calls on one writer must not overlap.
void MetricsWriter::write(const MetricFacts& facts) {
  const util::Status written = WriteMetricsFile(path_, RenderMetrics(facts));
  if (!written && !failing_) {
    util::log::Warn("Failed to write the metrics file", {{"path", path_}, {"error", written.error()}});
  } else if (written && failing_) {
    util::log::Info("Writing the metrics file again", {{"path", path_}});
  }
  // Set after both tests, which need the previous outcome: fail, fail, success logs a warning,
  // nothing, then the info line.
  failing_ = !written;
}

}  // namespace collector
