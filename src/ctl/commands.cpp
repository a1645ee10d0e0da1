// The commands. Each one asks the running collector first (status, flush, mute, unmute; queue
// for the entries' backoff); what it does without one is said in ctl/ctl.h.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "alerts/ledger_file.h"
#include "control/certificate.h"
#include "control/control.h"
#include "control/settings.h"
#include "ctl/ctl.h"
#include "ctl/format.h"
#include "mailer/mailer.h"
#include "mailer/outbox.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/strings.h"
#include "util/sys.h"
#include "util/time.h"

namespace ctl {

namespace {

using alerts::Incident;
using alerts::Mute;
using control::ControlFacts;

// The collector answers at once; it may first finish a report that holds the ledger's lock.
constexpr std::chrono::seconds kAskLimit{10};

// ---- Asking the collector ----

// NotRunning: no collector holds the state lock, and this process does (`held`) until it ends,
// so that none starts while the tool writes its files. Starting: one holds it but its socket
// did not answer within Places::startingLimit.
struct Asked {
  // Unknown covers a lock that cannot be judged and a connection that failed in some other way.
  // The callers treat it as a failure to reach the collector, never as leave to write its files.
  enum class Reach { Running, NotRunning, Starting, Unknown };
  Reach reach = Reach::Unknown;
  std::string reply;  // Running: the whole reply
  std::string error;  // otherwise: what connecting met
  // Shared so that changeLedger can keep a copy taken from a const Asked. The lock goes when the
  // last copy does, so an Asked has to live as long as the work it guards. Null when the lock file
  // did not exist, since there was nothing to lock.
  std::shared_ptr<util::UniqueFd> held;
};

// Free comes in two forms: with a descriptor when the lock was taken here, and without one when
// there is no lock file at all.
enum class Lock { Held, Free, Unknown };

// The state lock: held by a running collector, or taken here (`fd`) when none holds it. A lock
// file that is missing has never had a collector (each makes it at its start); looking makes
// nothing.
Lock probeLock(const Places& p, std::shared_ptr<util::UniqueFd>& fd) {
  // No O_CREAT here, so a status or queue query leaves no lock file behind.
  auto opened = util::sys::Open(p.lock, O_RDWR | O_CLOEXEC);
  // Only ENOENT proves that nobody holds the lock. Any other error, such as EACCES for an ordinary
  // user, leaves the question to the socket.
  if (!opened) return opened.error().code == ENOENT ? Lock::Free : Lock::Unknown;
  auto taken = util::sys::TryLockExclusive(opened->get());
  if (!taken) return Lock::Unknown;
  // The attempt does not wait: a false result means another process has the lock at this moment.
  if (!*taken) return Lock::Held;
  // Moving the descriptor out keeps it open past this function. Closing it here would drop the
  // lock, and a collector could start while the tool is at work.
  fd = std::make_shared<util::UniqueFd>(std::move(*opened));
  return Lock::Free;
}

// Sends one request and sorts the outcome into a Reach. The lock is looked at before the socket
// because it settles the case of no collector at once, without waiting. A held lock makes a silent
// socket worth retrying; an unreadable one leaves only a single try at the socket to go by.
Asked ask(const Places& p, const std::vector<std::string>& fields) {
  std::shared_ptr<util::UniqueFd> held;
  const Lock lock = probeLock(p, held);
  if (lock == Lock::Free) return {Asked::Reach::NotRunning, {}, "no collector holds " + p.lock, held};
  // Counts the retries only. The limit is compared after an attempt, so the socket is tried at
  // least once even with a limit of zero.
  const auto until = std::chrono::steady_clock::now() + p.startingLimit;
  for (;;) {
    auto reply = control::AskControl(p.socket, control::EncodeControlLine(fields), kAskLimit);
    if (reply) return {Asked::Reach::Running, *reply, {}, {}};
    const int code = reply.error().code;
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there with no listener
    // behind it. With the lock held, both are what a collector looks like before it listens.
    const bool nobody = code == ENOENT || code == ECONNREFUSED;
    // Without the lock to go by (it can't be opened): no socket, or one nothing listens on (left
    // by a collector that was killed), means not running.
    if (lock == Lock::Unknown) {
      return {nobody ? Asked::Reach::NotRunning : Asked::Reach::Unknown, {}, reply.error().text, {}};
    }
    // The lock is held but connecting failed in a way that waiting does not cure, such as a
    // permission error, so there is no retry.
    if (!nobody) return {Asked::Reach::Unknown, {}, reply.error().text, {}};
    if (std::chrono::steady_clock::now() >= until) return {Asked::Reach::Starting, {}, reply.error().text, {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string starting(const Places& p) {
  return fmt::format(
      "trelvikctl: trelvik is running (it holds {}) but does not answer on {} yet; nothing was changed: try again\n",
      p.lock, p.socket);
}

// The lines after "ok", each split into its fields; the collector's refusal as the error.
util::Result<std::vector<std::vector<std::string>>> answerOf(const std::string& reply) {
  // A reply that decodes to {"ok"}, {"waiting", "3"} comes back as the single line {"waiting",
  // "3"}, which fieldOf can then search. Empty lines are dropped first, so a reply of nothing but
  // line ends counts as no answer.
  std::vector<std::vector<std::string>> lines;
  for (const std::string_view line : util::Split(reply, '\n')) {
    if (!line.empty()) lines.push_back(control::DecodeControlLine(line));
  }
  if (lines.empty()) return util::Fail("the collector gave no answer");
  // The second field, when there is one, is the collector's own wording. unmute and
  // incidentCommand compare it with exact texts, so it is passed on unaltered.
  if (lines[0][0] == "error") return util::Fail(lines[0].size() > 1 ? lines[0][1] : "refused");
  if (lines[0][0] != "ok") return util::Fail("the collector's answer is not understood");
  lines.erase(lines.begin());
  return lines;
}

// Only lines of exactly a key and a value are considered, and the first match wins. An absent key
// gives an empty string, so the callers that parse a number add their own fallback with value_or.
std::string fieldOf(const std::vector<std::vector<std::string>>& lines, std::string_view key) {
  for (const auto& l : lines) {
    if (l.size() == 2 && l[0] == key) return l[1];
  }
  return "";
}

// The hint about root appears only for other users, for whom a refused connection is likely a
// matter of permissions.
std::string unreachable(const Places& p, const Asked& a) {
  return fmt::format("trelvikctl: cannot reach the collector on {}: {}{}\n", p.socket, a.error,
                     util::sys::UserId() != 0 ? " (trelvikctl needs root)" : "");
}

// ---- Texts ----

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  // Zero takes the plural: 0 gives "0 alert mails", 1 gives "1 alert mail".
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// These words appear in the KIND column and as "kind" in the output of queue --json, so changing
// one changes what scripts read.
const char* kindText(mailer::Alert::Kind k) {
  switch (k) {
    case mailer::Alert::Kind::Disk: return "disk";
    case mailer::Alert::Kind::Service: return "service";
    case mailer::Alert::Kind::AgentSilent: return "agent-silent";
    case mailer::Alert::Kind::AgentResumed: return "agent-resumed";
    case mailer::Alert::Kind::Incident: return "incident";
  }
  // Reached only by a value outside the enumerators above. The switch has no default, which lets
  // the compiler warn when a new kind has no word here.
  return "service";
}

// Also written as "state" in queue --json. Refused reads as "given up", a final state, unlike a
// failed attempt that leaves the delivery waiting.
const char* stateText(mailer::Delivery::State s) {
  switch (s) {
    case mailer::Delivery::State::Waiting: return "waiting";
    case mailer::Delivery::State::Delivered: return "delivered";
    case mailer::Delivery::State::Refused: return "given up";
    case mailer::Delivery::State::NotNeeded: return "not needed";
  }
  return "waiting";
}

// For an agent incident the fixed word stands in place of the key's own name.
std::string incidentName(const alerts::Key& k) { return k.kind == alerts::Kind::Agent ? "agent" : k.name; }

std::string orDash(const std::string& text) { return text.empty() ? "-" : text; }

// ---- The collector's files, read-only ----

struct Files {
  // Set only when the file does not exist. Other failures come back as an error from readOutbox
  // and leave this empty.
  std::string outboxNote;  // why the outbox gave nothing, when it did not
  std::vector<mailer::QueuedAlert> waiting;
  // Filled only when readOutbox is asked for threads. An alert whose message could not be had has
  // no entry, and one with neither header has an empty string; queue treats both as no incident.
  std::map<std::int64_t, std::string> threadOf;  // by alert: the thread its message belongs to
  std::string ledgerNote;
  std::vector<Incident> incidents;
  std::vector<Mute> mutes;
};

// The alerts still waiting for some entry, oldest first. A missing file is an empty queue.
// `threads`: each one's message read too, for the thread it belongs to (queue --json only:
// a long queue's messages are many).
util::Status readOutbox(const Places& p, Files& f, bool threads = false) {
  // Opened read-only, as a collector may be using the file at the same time and a query must not
  // alter it.
  auto outbox = mailer::Outbox::openReadOnly(p.outbox);
  if (!outbox) {
    // ENOENT is turned into success with a note, so that a host where nothing was ever queued is
    // not reported as broken. Every other error goes to the caller.
    if (outbox.error().code != ENOENT) return std::unexpected(outbox.error());
    f.outboxNote = "no outbox file at " + p.outbox;
    return {};
  }
  TRY(std::vector<mailer::StoredAlert> rows, (*outbox)->load());
  for (mailer::StoredAlert& row : rows) {
    // The outbox can hold alerts with nothing left to deliver. They are skipped here, so the size
    // of f.waiting is the number of alert mails waiting.
    if (!row.alert.waiting()) continue;
    // The thread is the first mail's Message-ID: the one this mail answers, or its own.
    if (auto message = threads ? (*outbox)->message(row.alert.id) : std::optional<std::string>(); message && *message) {
      // A view into the message, which the if statement keeps alive to the end of its block. The
      // headers end at the first empty line; without one, find gives npos and the whole message is
      // taken as headers.
      const std::string_view m = **message;
      // Each field after a line end, the first one too.
      const std::string head = "\r\n" + std::string(m.substr(0, m.find("\r\n\r\n")));
      // Searching for a line end, the name and ": " together keeps a name from matching inside a
      // value or at the tail of a longer name. The value starts at name.size() + 4: two bytes for
      // the line end and two for the colon and space, so 15 bytes on for "In-Reply-To". On the
      // last header the second find gives npos, and substr stops at the end of the text.
      const auto field = [&](std::string_view name) -> std::string {
        const auto at = head.find("\r\n" + std::string(name) + ": ");
        if (at == std::string::npos) return {};
        const auto from = at + name.size() + 4;
        return std::string(head.substr(from, head.find("\r\n", from) - from));
      };
      // A follow-up mail carries both headers, and its own Message-ID would not match the
      // incident's thread, so In-Reply-To has to be looked at first.
      std::string thread = field("In-Reply-To");
      if (thread.empty()) thread = field("Message-ID");
      f.threadOf[row.alert.id] = std::move(thread);
    }
    // Moving the alert out comes last, since the code above still needs row.alert.id.
    f.waiting.push_back(std::move(row.alert));
  }
  return {};
}

util::Status readLedger(const Places& p, Files& f) {
  // The ledger is kept in the same file as the outbox, so both are opened from p.outbox.
  auto ledger = alerts::LedgerFile::openReadOnly(p.outbox);
  if (!ledger) {
    if (ledger.error().code != ENOENT) return std::unexpected(ledger.error());
    f.ledgerNote = "no ledger file at " + p.outbox;
    return {};
  }
  TRY(alerts::LoadedLedger loaded, (*ledger)->load());
  // The file's lists are taken as they are. Mutes and acks whose time has passed are still among
  // them, and the functions that print them compare with the present time.
  f.incidents = std::move(loaded.incidents);
  f.mutes = std::move(loaded.mutes);
  return {};
}

// ---- Parts of status ----

std::string incidentsPart(const std::vector<Incident>& list, std::uint64_t now) {
  if (list.empty()) return "Open incidents: none\n";
  Table t({"NAME", "CONDITION", "SINCE", "ACKED", "SUBJECT"});
  for (const Incident& i : list) {
    // kUntilClosed is a marker and not a time, so it is tested before the comparison and never
    // formatted as a date. An ack that ran out shows as none: with now at 1000, an ackedUntil of
    // 1600 prints its time and one of 1000 prints "-".
    const std::string acked = i.ackedUntil == alerts::kUntilClosed ? std::string("until it closes")
                              : i.ackedUntil > now                 ? "until " + WhenText(i.ackedUntil, now)
                                                                   : std::string("-");
    t.add({incidentName(i.key), alerts::conditionName(i.condition), WhenText(i.since, now), acked, i.subject});
  }
  return "Open incidents:\n" + t.render("  ");
}

std::string mutesPart(const std::vector<Mute>& list, std::uint64_t now, bool running) {
  if (list.empty()) return "Mutes: none\n";
  Table t({"NAME", "UNTIL", "REASON"});
  for (const Mute& m : list) {
    std::string until = WhenText(m.until, now);
    // A mute past its time stays listed until the collector ends it. A running collector is about
    // to do so; otherwise nothing ends it before the next start.
    if (m.until <= now) until += running ? ", ending now" : ", ends at the next start";
    t.add({m.name, until, orDash(m.reason)});
  }
  return "Mutes:\n" + t.render("  ");
}

std::string entriesPart(const std::vector<mailer::EntrySnapshot>& entries, std::uint64_t now) {
  Table t({"SERVER", "STATE", "FAILURES", "WAITING", "LAST ERROR"});
  for (const mailer::EntrySnapshot& e : entries) {
    // A backoffUntil of 0 marks an entry with no backoff; queue reads the same 0 as "now".
    const std::string state =
        e.backoffUntil == 0 ? std::string("healthy") : "backing off until " + WhenText(e.backoffUntil, now);
    t.add({e.server, state, std::to_string(e.failures), std::to_string(e.waiting), orDash(e.lastError)});
  }
  return "Mail servers:\n" + t.render("  ");
}

// Without the collector: what the outbox holds for each server, with the last error it met.
std::string offlineEntriesPart(const std::vector<mailer::QueuedAlert>& waiting) {
  // The map sorts by server name, so this list keeps the order in which the servers first turn up
  // in the queue.
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::size_t, std::string>> by;  // server -> waiting, last error
  for (const mailer::QueuedAlert& a : waiting) {
    for (const mailer::Delivery& d : a.deliveries) {
      // Counts are per delivery. With one alert waiting on servers A and B and a second on B only,
      // A shows 1 and B shows 2, while the line for alert mails waiting says 2. A server's
      // finished deliveries add neither a count nor an error.
      if (!d.waiting()) continue;
      auto [it, fresh] = by.try_emplace(d.server);
      if (fresh) order.push_back(d.server);
      ++it->second.first;
      // Later alerts overwrite earlier ones. As the list runs from the oldest alert to the newest,
      // the error shown is that of the newest waiting alert that has one.
      if (d.lastError) it->second.second = *d.lastError;
    }
  }
  // An empty result tells status to leave the whole section out, heading included.
  if (order.empty()) return "";
  Table t({"SERVER", "WAITING", "LAST ERROR"});
  for (const std::string& s : order) t.add({s, std::to_string(by[s].first), orDash(by[s].second)});
  return "Mail servers, from the outbox (tried when the collector starts):\n" + t.render("  ");
}

// Prints either the collector's own account or, when it does not answer, what its files hold.
// Without a collector, the lock that ask took stays held by `asked` until the function returns, so
// none starts while the files are read.
int status(const Places& p, const Output& o) {
  const std::uint64_t now = util::NowSeconds();
  const Asked asked = ask(p, {"status"});
  if (asked.reach == Asked::Reach::Running) {
    auto f = control::ParseStatusReply(asked.reply);
    // A reply that does not parse is a failure, not a reason to turn to the files: the collector
    // is running, and a report that says otherwise would be wrong.
    if (!f) {
      o.err("trelvikctl: " + f.error().text + "\n");
      return kExitFailed;
    }
    std::string out = fmt::format("trelvik is running: pid {}, version {}, started {}\n", f->pid, f->version,
                                  WhenText(f->started, now));
    out += f->lastReport == 0 ? std::string("Last report: none since the start\n")
                              : "Last report: " + WhenText(f->lastReport, now) + "\n";
    out += "\n" + entriesPart(f->entries, now);
    out += "Alert mails waiting: " + std::to_string(f->waiting) + "\n";
    out += "\n" + incidentsPart(f->incidents, now) + "\n" + mutesPart(f->mutes, now, true);
    o.out(out);
    return kExitOk;
  }
  // Whether a collector runs is not known here, so neither of the headings below could be printed
  // truthfully.
  if (asked.reach == Asked::Reach::Unknown) {
    o.err(unreachable(p, asked));
    return kExitFailed;
  }
  const bool starting = asked.reach == Asked::Reach::Starting;
  std::string out = starting ? "trelvik is starting: it holds " + p.lock + " but does not answer on " + p.socket +
                                   " yet; its files hold:\n"
                             : "trelvik is not running (nothing answers on " + p.socket + ")\n";
  // What can be read is shown; not running is the answer all the same.
  Files files;
  // A file that cannot be read is reported on standard error and the rest is still printed. It
  // does not alter the exit status, which tells only whether the collector runs.
  if (auto read = readOutbox(p, files); !read) o.err("trelvikctl: the outbox: " + read.error().text + "\n");
  if (auto read = readLedger(p, files); !read) o.err("trelvikctl: the incident ledger: " + read.error().text + "\n");
  const std::string entries = offlineEntriesPart(files.waiting);
  if (!entries.empty()) out += "\n" + entries;
  out += "Alert mails waiting: " + std::to_string(files.waiting.size()) +
         (files.outboxNote.empty() ? "" : " (" + files.outboxNote + ")") + "\n";
  if (!files.ledgerNote.empty()) out += "Incident ledger: " + files.ledgerNote + "\n";
  out += "\n" + incidentsPart(files.incidents, now) + "\n" + mutesPart(files.mutes, now, false);
  o.out(out);
  // Starting counts as success because a collector does hold the lock; scripts can tell a stopped
  // one by kExitNotRunning.
  return starting ? kExitOk : kExitNotRunning;
}

// ---- queue ----

int queue(const Invocation& inv, const Places& p, const Output& o) {
  const std::uint64_t now = util::NowSeconds();
  // The reply is wanted only for backoffs and open incidents; the queued alerts themselves are
  // read from the outbox file in every case. Failing to reach the collector is therefore reported
  // but does not end the command.
  const Asked asked = ask(p, {"status"});
  std::optional<ControlFacts> facts;
  if (asked.reach == Asked::Reach::Running) {
    auto f = control::ParseStatusReply(asked.reply);
    if (f) {
      facts = std::move(*f);
    } else {
      o.err("trelvikctl: " + f.error().text + "\n");
    }
  } else if (asked.reach == Asked::Reach::Unknown) {
    o.err(unreachable(p, asked));
  }
  Files files;
  // Without the outbox there is nothing to list, so a read error ends the command here, unlike in
  // status.
  if (auto read = readOutbox(p, files, inv.json); !read) {
    o.err("trelvikctl: the outbox: " + read.error().text + "\n");
    return kExitFailed;
  }
  // When a waiting delivery is tried next: now for a healthy entry, at the end of a backoff,
  // at the collector's start when it does not run.
  const auto nextTry = [&](const mailer::Delivery& d) -> std::optional<std::uint64_t> {
    if (!facts) return std::nullopt;
    for (const mailer::EntrySnapshot& e : facts->entries) {
      // This is 0 for a healthy entry, which nextTryText prints as "now". A server the collector
      // does not list gets the same 0 from the line after the loop.
      if (e.server == d.server) return e.backoffUntil;
    }
    return 0;
  };
  const auto nextTryText = [&](const mailer::Delivery& d, bool forJson) -> std::string {
    // A finished delivery has no next try. The empty string is turned into null where the JSON is
    // built, while the table shows a dash.
    if (!d.waiting()) return forJson ? "" : "-";
    // "at start" is said only when the collector is known not to run. While it is starting, out of
    // reach or gave a reply that did not parse, the time is unknown. This test also has to precede
    // the next line, which dereferences nextTry's result.
    if (!facts) return asked.reach == Asked::Reach::NotRunning ? "at start" : "unknown";
    const std::uint64_t at = *nextTry(d);
    if (at == 0) return "now";
    return forJson ? Rfc3339(at) : WhenText(at, now);
  };

  if (inv.json) {
    // The open incidents, the running collector's or its file's: an alert of one tells its id
    // and its ack.
    std::vector<Incident> open;
    // The running collector's list is preferred over the file. When neither can be had, `open`
    // stays empty and every alert's incident is null; the queue is still printed.
    if (facts) {
      open = facts->incidents;
    } else if (auto read = readLedger(p, files); read) {
      open = files.incidents;
    }
    // Links an alert to an incident by the mail thread they share. It returns finished JSON: an
    // object, or null when the alert has no thread or its incident is no longer open.
    const auto incidentOf = [&](const mailer::QueuedAlert& a) -> std::string {
      const auto t = files.threadOf.find(a.id);
      if (t == files.threadOf.end() || t->second.empty()) return "null";
      for (const Incident& i : open) {
        if (i.thread != t->second) continue;
        // Takes the part between the opening bracket and the at sign: in "<abc@host>" the sign is
        // at index 4, so substr(1, 3) gives "abc". The thread cannot be empty here, because it
        // equals t->second, which was checked above.
        std::string id = i.thread.substr(1, i.thread.find('@') - 1);
        const std::string acked = i.ackedUntil == alerts::kUntilClosed ? JsonString("until closed")
                                  : i.ackedUntil > now                 ? JsonString(Rfc3339(i.ackedUntil))
                                                                       : std::string("null");
        return fmt::format(R"({{"id": {}, "acked_until": {}}})", JsonString(id), acked);
      }
      return "null";
    };
    std::string out = "[";
    for (std::size_t i = 0; i < files.waiting.size(); ++i) {
      const mailer::QueuedAlert& a = files.waiting[i];
      // Whole seconds, with the fraction cut off and not rounded: 5999 ms gives 5. Both "queued"
      // and "queued_epoch" come from this value, so they agree.
      const std::uint64_t queued = static_cast<std::uint64_t>(a.queuedMs / 1000);
      // The separator goes before each object, so no comma trails the last one, which JSON does
      // not allow.
      out += i == 0 ? "\n  " : ",\n  ";
      out +=
          fmt::format(R"({{"id": {}, "queued": {}, "queued_epoch": {}, "kind": {}, "subject": {}, "deliveries": [)",
                      a.id, JsonString(Rfc3339(queued)), queued, JsonString(kindText(a.kind)), JsonString(a.subject));
      // Every delivery of the alert is listed, including those already delivered or given up, as
      // the alert is here when any one of them still waits.
      for (std::size_t j = 0; j < a.deliveries.size(); ++j) {
        const mailer::Delivery& d = a.deliveries[j];
        const std::string next = nextTryText(d, true);
        out += fmt::format(R"({}{{"server": {}, "state": {}, "attempts": {}, "next_try": {}, "last_error": {}}})",
                           j == 0 ? "" : ", ", JsonString(d.server), JsonString(stateText(d.state)), d.attempts,
                           next.empty() ? "null" : JsonString(next), d.lastError ? JsonString(*d.lastError) : "null");
      }
      out += "], \"incident\": " + incidentOf(a) + "}";
    }
    // An empty queue closes right after the bracket and prints "[]", which is still a valid
    // document for a script to parse.
    out += files.waiting.empty() ? "]\n" : "\n]\n";
    o.out(out);
    return kExitOk;
  }

  if (files.waiting.empty()) {
    o.out("No alert mail is waiting" + (files.outboxNote.empty() ? "" : " (" + files.outboxNote + ")") + ".\n");
    return kExitOk;
  }
  Table t({"QUEUED", "KIND", "SUBJECT", "SERVER", "STATE", "ATTEMPTS", "NEXT TRY", "LAST ERROR"});
  for (const mailer::QueuedAlert& a : files.waiting) {
    // Marks the row that carries the alert's own columns. With two servers, the second row begins
    // with three empty cells.
    bool first = true;
    for (const mailer::Delivery& d : a.deliveries) {
      // The alert's own columns once, on its first line; one line per entry.
      t.add({first ? TimeText(static_cast<std::uint64_t>(a.queuedMs / 1000)) : "", first ? kindText(a.kind) : "",
             first ? a.subject : "", d.server, stateText(d.state), std::to_string(d.attempts), nextTryText(d, false),
             orDash(d.lastError.value_or(""))});
      first = false;
    }
  }
  o.out(t.render() + "\n" + plural(files.waiting.size(), "alert mail", "alert mails") + " waiting" +
        (asked.reach == Asked::Reach::NotRunning ? "; trelvik is not running: they are tried when it starts" : "") +
        ".\n");
  return kExitOk;
}

// ---- flush, mute, unmute ----

// The collector's answer to a change asked of it, or why there is none: 3 when it is starting.
std::optional<int> refused(const Places& p, const Asked& asked, const Output& o) {
  // Running and NotRunning pass through as nullopt. What to do without a collector differs by
  // command: mute and unmute change the ledger file, while flush, resolve and ack give up.
  if (asked.reach == Asked::Reach::Unknown) {
    o.err(unreachable(p, asked));
    return kExitFailed;
  }
  if (asked.reach == Asked::Reach::Starting) {
    o.err(starting(p));
    return kExitNotRunning;
  }
  return std::nullopt;
}

int flush(const Places& p, const Output& o) {
  const Asked asked = ask(p, {"flush"});
  // Nothing is written in this case. The collector tries the queued mail at its start, so a flush
  // has nothing to leave behind for it.
  if (asked.reach == Asked::Reach::NotRunning) {
    o.err("trelvikctl: trelvik is not running; queued mail is tried when it starts\n");
    return kExitNotRunning;
  }
  if (const auto status = refused(p, asked, o)) return *status;
  auto lines = answerOf(asked.reply);
  if (!lines) {
    o.err("trelvikctl: " + lines.error().text + "\n");
    return kExitFailed;
  }
  // The number is the collector's count at the time of the request, not the result of the attempts
  // it has just begun.
  const std::string waiting = fieldOf(*lines, "waiting");
  o.out(fmt::format("Every mail server entry is tried now; {} waiting.\n",
                    plural(util::ParseWholeNumber(waiting).value_or(0), "alert mail", "alert mails")));
  return kExitOk;
}

// Without a collector (this process holds its state lock): the ledger in the state file, changed
// by the ledger's own rules as the collector would change it; the change holds from its next
// start.
util::Status changeLedger(const Places& p, const Asked& asked, const std::function<void(alerts::Ledger&)>& change,
                          const Output& o) {
  // Comes first because the lock file cannot be created in a directory that does not exist. Mode
  // 0700 keeps other users out of it.
  TRY_STATUS(util::sys::MakeDirectory(p.stateDir, 0700));
  // Held since the question when the lock file was there; made and taken now when it was not,
  // and a collector that took it in between is not written past.
  std::shared_ptr<util::UniqueFd> held = asked.held;
  // Two tools started together can both find no lock file and get here. Both open the same path,
  // but only one gets the lock; the other stops before it has touched the ledger.
  if (!held) {
    TRY(util::UniqueFd fd, util::sys::Open(p.lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    TRY(const bool taken, util::sys::TryLockExclusive(fd.get()));
    if (!taken) return util::Fail("a collector is starting; nothing was changed: try again");
    held = std::make_shared<util::UniqueFd>(std::move(fd));
  }
  // Only opened once the lock is held: opening may move a damaged file aside and start a new one,
  // which must not happen under a running collector.
  TRY(alerts::LedgerFile::Opened opened, alerts::LedgerFile::open(p.outbox));
  if (opened.movedAsideTo) {
    o.err(fmt::format("trelvikctl: the state file was damaged ({}); it was moved to {} and a new one started\n",
                      opened.damage ? opened.damage->text : "", *opened.movedAsideTo));
  }
  TRY(alerts::LedgerState state, opened.file->load());
  alerts::Ledger ledger;
  // Restoring comes before the change, so that the ledger's rules see the existing mutes and
  // incidents. Whatever writes restoring leaves pending are thrown away by the next statement, so
  // that the final write carries only what `change` did.
  ledger.restore(std::move(state));
  (void)ledger.takeWrites();
  change(ledger);
  // `held` is still in scope here, so the lock covers the write and is not let go before it has
  // finished.
  return opened.file->write(ledger.takeWrites());
}

int mute(const Invocation& inv, const Places& p, const Output& o) {
  const std::uint64_t now = util::NowSeconds();
  // The length is sent, not an end time, so the collector works out the end by its own clock.
  const Asked asked = ask(p, {"mute", inv.name, std::to_string(inv.seconds), inv.reason});
  if (const auto status = refused(p, asked, o)) return *status;
  if (asked.reach == Asked::Reach::Running) {
    auto lines = answerOf(asked.reply);
    if (!lines) {
      o.err("trelvikctl: " + lines.error().text + "\n");
      return kExitFailed;
    }
    // The collector's end time is the one that counts. The sum is a fallback for a reply without a
    // readable "until": with now at 1000 and 90 seconds, it gives 1090.
    const std::uint64_t until = util::ParseWholeNumber(fieldOf(*lines, "until")).value_or(now + inv.seconds);
    o.out(fmt::format("Muted {} until {}: its alerts are held; what is still wrong at the end is mailed then.\n",
                      inv.name, WhenText(until, now)));
    return kExitOk;
  }
  // Only NotRunning gets this far, since the other three cases have returned. That matters because
  // changeLedger relies on no collector having the file in use.
  const auto changed = changeLedger(
      p, asked,
      [&](alerts::Ledger& l) {
        l.mute(Mute{inv.name, now, now + inv.seconds, inv.reason});
      },
      o);
  if (!changed) {
    // Covers each way changeLedger can fail: the directory, the lock, opening, loading or writing.
    // The mute is confirmed only after the write succeeded.
    o.err("trelvikctl: cannot write the incident ledger " + p.outbox + ": " + changed.error().text + "\n");
    return kExitFailed;
  }
  o.out(fmt::format("trelvik is not running: muted {} until {} in its ledger; the mute holds from its next start.\n",
                    inv.name, WhenText(now + inv.seconds, now)));
  return kExitOk;
}

int unmute(const Invocation& inv, const Places& p, const Output& o) {
  // The name is sent as the parser checked it, in the form the ledger matches.
  const Asked asked = ask(p, {"unmute", inv.name});
  if (const auto status = refused(p, asked, o)) return *status;
  if (asked.reach == Asked::Reach::Running) {
    auto lines = answerOf(asked.reply);
    if (!lines) {
      // The collector's refusal is recognised by its exact text and reworded to match what the
      // tool says without a collector. If that text changes, its own wording is shown instead.
      o.err("trelvikctl: " +
            (lines.error().text == "no mute of " + inv.name ? inv.name + " is not muted" : lines.error().text) + "\n");
      return kExitFailed;
    }
    o.out(fmt::format("Unmuted {}: what it held that is still wrong is mailed now.\n", inv.name));
    return kExitOk;
  }
  // The held mails stay recorded in the ledger: the collector's next start releases them as a
  // mute's end does.
  bool found = false;
  const auto changed = changeLedger(
      p, asked, [&](alerts::Ledger& l) { found = l.unmute(inv.name).has_value(); }, o);
  // Checked before `found`, which stays false when changeLedger fails ahead of the callback and
  // would then wrongly say that the name is not muted.
  if (!changed) {
    o.err("trelvikctl: cannot write the incident ledger " + p.outbox + ": " + changed.error().text + "\n");
    return kExitFailed;
  }
  if (!found) {
    o.err("trelvikctl: " + inv.name + " is not muted\n");
    return kExitFailed;
  }
  o.out(fmt::format(
      "trelvik is not running: the mute of {} is ended in its ledger, and what is still wrong is mailed at its next "
      "start.\n",
      inv.name));
  return kExitOk;
}

// resolve and ack act on the running collector only: an incident's mails are its business.
int incidentCommand(const Invocation& inv, const Places& p, const Output& o) {
  // Both commands share one path: they differ only in the request, the reply's key and the closing
  // text.
  const bool resolve = inv.command == Command::Resolve;
  // For ack, 0 seconds goes out as it is and means until the incident closes, not an ack that ends
  // at once.
  const Asked asked =
      resolve ? ask(p, {"resolve", inv.name, inv.reason}) : ask(p, {"ack", inv.name, std::to_string(inv.seconds)});
  if (const auto status = refused(p, asked, o)) return *status;
  if (asked.reach == Asked::Reach::NotRunning) {
    o.err("trelvikctl: trelvik is not running; " + std::string(resolve ? "resolve" : "ack") +
          " needs the running collector\n");
    return kExitNotRunning;
  }
  auto lines = answerOf(asked.reply);
  if (!lines) {
    // One name can stand for several incidents, so the refusal means that none of them is open.
    // The exact text is matched as in unmute; anything else is passed on.
    o.err("trelvikctl: " +
          (lines.error().text == "no open incident of " + inv.name ? "nothing of " + inv.name + " is open"
                                                                   : lines.error().text) +
          "\n");
    return kExitFailed;
  }
  // The count comes back under "closed" for resolve and "acked" for ack. One without a readable
  // number is taken as 0 and prints as "0 incidents".
  const std::size_t n = util::ParseWholeNumber(fieldOf(*lines, resolve ? "closed" : "acked")).value_or(0);
  if (resolve) {
    o.out(fmt::format("Resolved {} of {}: each was mailed as resolved by hand.\n", plural(n, "incident", "incidents"),
                      inv.name));
  } else {
    // The end time is worked out here from the tool's clock after the reply, so it can differ
    // slightly from the collector's.
    const std::uint64_t now = util::NowSeconds();
    o.out(fmt::format("Acknowledged {} of {}: no reminders {}.\n", plural(n, "incident", "incidents"), inv.name,
                      inv.seconds == 0 ? std::string("until it closes") : "until " + WhenText(now + inv.seconds, now)));
  }
  return kExitOk;
}

// ---- The module's settings, as start-up reads them ----

// ReadSettings() itself: the checks, their words and the warnings are the collector's own.
control::Settings readSettings(const moduledb::Config& config) {
  // The host name is an input to the settings. If the system gives none, "localhost" stands in, so
  // that check and test-mail can go on.
  auto host = util::sys::HostName();
  return control::ReadSettings(config, host ? *host : std::string("localhost"));
}

std::string warningText(const control::SettingWarning& w) {
  return std::string(w.message) + " (value=" + util::log::formatValue(w.value) + ")";
}

// ---- check ----

int check(const Invocation& inv, const Places& p, const Output& o) {
  // The report is built up in `out` and printed once at each exit. Reasons why the collector would
  // not start go to standard output as part of the report, with kExitFailed as the status.
  std::string out = "Module database: " + p.moduleDatabase + "\nSettings file: " + p.settingsFile + "\n";
  auto module = control::ReadModuleDatabase(p.moduleDatabase, p.settingsFile);
  if (!module) {
    o.out(out + "\nThe collector would not start: " + module.error().text + "\n");
    return kExitFailed;
  }
  for (const control::SettingsFileNote& n : module->fileNotes) {
    // A line number of 0 means that the note concerns the file as a whole, so only the detail is
    // shown.
    out += "WARN: " + n.message +
           (n.line != 0 ? fmt::format(" (line {}: {})", n.line, n.detail) : " (" + n.detail + ")") + "\n";
  }
  const control::Settings read = readSettings(module->config);
  // One flag for each warning, set when the table shows it beside its key. Those left unset belong
  // to no listed key and are printed below the table, so none is lost or told twice.
  std::vector<bool> told(read.warnings.size(), false);
  std::set<std::string> known;
  Table t({"KEY", "VALUE", "FROM", "NOTE"});
  for (const control::SettingInfo& key : control::SettingTable()) {
    known.emplace(key.name);
    const auto it = module->config.find(std::string(key.name));
    if (it == module->config.end()) {
      // A key that is not set gets no look at the warnings here; one about it stays untold and is
      // printed below the table.
      t.add({std::string(key.name), "(not set)", "-", "default: " + std::string(key.byDefault)});
      continue;
    }
    const auto source = module->sources.find(it->first);
    // A key with no recorded source is put down to the module database; only an explicit
    // SettingsFile entry says otherwise.
    const std::string from = source != module->sources.end() && source->second == control::SettingSource::SettingsFile
                                 ? "settings file"
                                 : "module database";
    std::string value = it->second.empty() ? "\"\"" : it->second;
    // Keeps a secret out of the VALUE column. The mask has a fixed width, so it does not give away
    // the length, and an empty secret still shows as \"\" so that one can see it was left blank.
    if (key.secret && !it->second.empty()) value = "********";
    std::string note;
    // No break, so that several warnings about one key are all marked as told. They would build
    // the same note, as it comes from the key and not from the warning.
    for (std::size_t i = 0; i < read.warnings.size(); ++i) {
      if (read.warnings[i].key != key.name) continue;
      told[i] = true;
      note = "WARN: " + std::string(key.badValue) + " (" + std::string(key.byDefault) + ")";
    }
    t.add({std::string(key.name), value, from, note});
  }
  out += "\n" + t.render();
  for (std::size_t i = 0; i < read.warnings.size(); ++i) {
    if (!told[i]) out += "WARN: " + warningText(read.warnings[i]) + "\n";
  }
  std::vector<std::string> unknown;
  for (const auto& [key, value] : module->config) {
    if (!known.contains(key)) unknown.push_back(key);
  }
  // Sorted by name, so that the output does not depend on the order in which the configuration is
  // stored.
  std::sort(unknown.begin(), unknown.end());
  if (!unknown.empty()) {
    out += "\nKeys the collector does not read:";
    for (const std::string& k : unknown) out += " " + k;
    out += "\n";
  }
  // Worked out before the collector is asked but reported after, so that the note about a running
  // collector appears even when the port setting is wrong.
  const auto port = control::ConfiguredPort(read);
  const Asked asked = ask(p, {"status"});
  if (asked.reach == Asked::Reach::Running) {
    // The note is an extra: if the collector is not running, cannot be reached or gives a reply
    // that does not parse, it is left out and the check goes on.
    if (auto f = control::ParseStatusReply(asked.reply)) {
      out += fmt::format(
          "\nThe running collector (pid {}) read its settings at its start, {}; a change takes effect when it starts "
          "again.\n",
          f->pid, TimeText(f->started));
    }
  }
  if (!port) {
    o.out(out + "\nThe collector would not start: " + port.error().text + "\n");
    return kExitFailed;
  }
  // Read as start-up reads it, once the port listens: a file that does not load stops it there,
  // with start-up's own words.
  const std::string cert = inv.cert.value_or(p.cert);
  if (auto loaded = control::loadServerContext(cert); !loaded) {
    o.out(out + "\nCertificate and key: " + cert +
          "\nThe collector would not start: Failed to bind to the '127.0.0.1:" + *port + "': " + loaded.error().text +
          "\n");
    return kExitFailed;
  }
  o.out(out + "\nCertificate and key: " + cert +
        " (they load)\nThe collector would start, listening on 127.0.0.1:" + *port + ".\n");
  return kExitOk;
}

// ---- test-mail ----

std::string indented(std::string_view label, std::string_view text) {
  // Two spaces and a label padded to ten make twelve columns, and each further line of the text is
  // indented by the same twelve. A reply of two lines thus has its second line start right below
  // the first.
  std::string out = fmt::format("  {:<10}", std::string(label) + ":");
  for (const char ch : text) {
    out += ch;
    if (ch == '\n') out += std::string(12, ' ');
  }
  return out + "\n";
}

std::string tlsText(mailer::TlsState state, mailer::TlsPolicy policy) {
  switch (state) {
    case mailer::TlsState::Verified: return "yes, the certificate verified";
    case mailer::TlsState::Unverified:
      return "yes, the certificate not verified (a loopback entry under mail_tls=auto)";
    // Plain alone does not say why there was no TLS, so it leaves the switch and the policy
    // decides: turned off by the setting, or not offered by the server.
    case mailer::TlsState::Plain: break;
  }
  return policy == mailer::TlsPolicy::Off ? "no (mail_tls=off)" : "no: the server offers no STARTTLS";
}

// Converted to seconds as a double, so the fraction survives: 1234 ms gives "1.23 s".
std::string secondsText(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.2f} s", std::chrono::duration<double>(d).count());
}

// Works from the settings as they are on disk now and asks no collector, so it tests a changed
// setting before a restart. Each server gets its own session and message, outside the outbox.
int testMail(const Invocation& inv, const Places& p, const Output& o) {
  auto module = control::ReadModuleDatabase(p.moduleDatabase, p.settingsFile);
  if (!module) {
    o.err("trelvikctl: " + module.error().text + "\n");
    return kExitFailed;
  }
  const control::Settings read = readSettings(module->config);
  // Warnings do not stop the test: the mail is sent with the settings as ReadSettings returned
  // them.
  for (const control::SettingWarning& w : read.warnings) o.err("trelvikctl: warning: " + warningText(w) + "\n");
  mailer::MailSettings settings = read.mail;
  // Replaces the recipient for this run only; `settings` is a copy and nothing is written back.
  if (inv.to) settings.recipient = *inv.to;
  const mailer::Mailer m = mailer::Mailer::New(settings);
  o.out(fmt::format("A test message from {} to {} through {} (mail_tls={}), one attempt each:\n", m.sender(),
                    m.recipient(), plural(m.mailServers().size(), "mail server entry", "mail server entries"),
                    mailer::tlsPolicyName(m.tls())));
  // One failure is enough to make the exit status kExitFailed, but the loop still goes through all
  // the servers, so that each gets its result.
  bool everyOne = true;
  for (const std::string& server : m.mailServers()) {
    const std::uint64_t now = util::NowSeconds();
    // Composed afresh for each server, so that the mail that arrives names the entry it came
    // through and the time.
    const mailer::Alert alert{
        mailer::Alert::Kind::Service, "trelvik test mail from " + m.hostname(),
        fmt::format("This is a test message from trelvikctl test-mail on {}, sent through {} at {}.\r\n"
                    "It did not go through the outbox and is not sent again. No action is needed.\r\n",
                    m.hostname(), server.empty() ? "\"\"" : server, TimeText(now))};
    const std::string message = m.compose(alert, static_cast<std::int64_t>(now));
    std::string out = "\n" + (server.empty() ? std::string("\"\" (an empty entry)") : server) + "\n";
    // The clock covers connecting, the greeting, TLS and the delivery, so a slow server shows even
    // when it accepts the mail.
    const auto start = std::chrono::steady_clock::now();
    mailer::Attempt failed;
    const std::unique_ptr<mailer::Session> s = m.openSession(server, nullptr, failed);
    if (!s) {
      // openSession describes its failure in `failed`. Its status may hold no error even without a
      // session, and calling error() on it would then be invalid, so the test comes first.
      out += indented("error", failed.status ? "the session did not open" : failed.status.error().text);
      out += indented("result", "failed after " + secondsText(std::chrono::steady_clock::now() - start));
      o.out(out);
      everyOne = false;
      continue;
    }
    out += indented("greeting", s->greeting());
    out += indented("TLS", tlsText(s->tls(), m.tls()));
    mailer::Attempt sent = m.deliver(*s, message);
    // A session that broke during the delivery is not spoken to again. The result of quit is
    // dropped, as the server has already accepted or refused the message; its time is included in
    // `took`.
    if (s->usable()) (void)s->quit();
    const auto took = std::chrono::steady_clock::now() - start;
    if (sent.accepted) {
      out += indented("reply", sent.reply);
      out += indented("result", "accepted in " + secondsText(took));
    } else {
      // As above, error() is valid only when status holds one; a message can be unaccepted without
      // it.
      out += indented("error", sent.status ? "not accepted" : sent.status.error().text);
      out += indented("result", "failed after " + secondsText(took));
      everyOne = false;
    }
    // Printed after each server, so that results show while a slow one is still being tried.
    o.out(out);
  }
  return everyOne ? kExitOk : kExitFailed;
}

}  // namespace

// The values are matched to the members of Places by position, so the order here has to follow the
// declaration. startingLimit is not given and keeps its default.
Places HostPlaces() {
  return Places{util::paths::kControlSocket, util::paths::kStateDir,       util::paths::kOutbox,
                util::paths::kStateLock,     util::paths::kModuleDatabase, util::paths::kCertFile,
                util::paths::kSettingsFile};
}

// Takes the paths and the output as arguments, so that a caller can run a command on other files
// and collect its text. The result is the process's exit status.
int Run(const Invocation& inv, const Places& places, const Output& output) {
  switch (inv.command) {
    case Command::Status: return status(places, output);
    case Command::Queue: return queue(inv, places, output);
    case Command::Flush: return flush(places, output);
    case Command::Mute: return mute(inv, places, output);
    case Command::Unmute: return unmute(inv, places, output);
    case Command::Resolve:
    case Command::Ack: return incidentCommand(inv, places, output);
    case Command::TestMail: return testMail(inv, places, output);
    case Command::Check: return check(inv, places, output);
  }
  // Reached only by a value that is no Command enumerator; each command above returns.
  return kExitFailed;
}

int Main(int argc, char** argv) {
  std::vector<std::string_view> args;
  // Starts at 1 to skip the program name. The views point into argv, which lasts as long as the
  // process.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Write errors are dropped, so a closed standard output does not change a command's exit status.
  const Output output{[](std::string_view t) { (void)util::sys::writeAll(STDOUT_FILENO, t); },
                      [](std::string_view t) { (void)util::sys::writeAll(STDERR_FILENO, t); }};
  const ParsedLine parsed = ParseCommandLine(args);
  // Help and usage errors end here, before any file or socket is touched.
  switch (parsed.outcome) {
    case ParsedLine::Outcome::Print: output.out(parsed.text); return kExitOk;
    case ParsedLine::Outcome::Usage: output.err(parsed.text); return kExitUsage;
    case ParsedLine::Outcome::Run: break;
  }
  // A reader that went away (trelvikctl queue | head) ends the output, not the program with a signal.
  util::sys::IgnoreSignal(SIGPIPE);
  return Run(parsed.invocation, HostPlaces(), output);
}

}  // namespace ctl
