// The control socket: how the operator's tool (trelvikctl) reaches a running collector. One
// Unix stream socket, /run/trelvik/control.sock, in a folder that only root may enter; each
// connection carries one request line, gets its reply as lines, and is closed.
//
// Why a socket of its own and not the HTTPS port: every local user reaches 127.0.0.1, and
// what the tool may do (hold alerts, force retries) is root's business. The kernel names the
// process at the other end of a Unix socket (SO_PEERCRED), so a request is taken only from
// root or the collector's own user, whatever the file modes say; others are refused and
// logged, once a second per user at most.
//
// Lines. A line is fields separated by tabs, each field with `\`, tab, LF and CR escaped as
// `\\`, `\t`, `\n`, `\r` (EncodeControlLine(), DecodeControlLine()). The requests:
//   status                    — ok; pid, version, started, last_report, waiting; one line per mail
//                               server entry, open incident and mute (ParseStatusReply())
//   flush                     — ok; waiting N: every entry's backoff ended, the senders woken
//   mute NAME SECONDS REASON  — ok; until T (seconds since 1970), at most kLongestMute
//   unmute NAME               — ok, or an error when no mute has that name
//   resolve NAME REASON       — ok; closed N: the name's open incidents closed by hand (each
//                               mailed once), or an error when none is open
//   ack NAME SECONDS          — ok; acked N: no reminders of its open incidents for SECONDS (0:
//                               until they close), or an error when none is open
// An incident line ends with the end of its ack (0: none; 2^64-1: until it closes) and its
// thread (the Message-ID of its first mail).
// A reply's first line is `ok`, or `error` and the reason.
//
// The mute rules, the tool's and the collector's alike: a mute lasts at most kLongestMute, and
// MuteName() gives a name as the ledger matches it (an agent's service name, `host`, a device
// with its leading "/", the agent's "dev/sda1" taken as "/dev/sda1"; at most kMaxName bytes
// and no control character).
//
// ControlFacts        — what status tells: the process, its start, the last accepted report
//                       (0: none yet), and the courier's and the ledger's state.
// ControlHooks        — what the answers act on: the collector's parts, or a test's stand-ins.
// answerControl()     — the reply to one request line; nothing but the hooks is touched.
// ParseStatusReply()  — the facts back from a status reply, for the tool.
// ControlServer::start() — makes the folder (0700) when it is missing, takes the place of a
//                       stale socket (one that nothing answers on; one that answers belongs
//                       to another collector and fails the start), binds (0600) and listens,
//                       and serves on a thread of its own: one connection at a time, its
//                       request read within kControlReadLimit and at most kMaxControlLine
//                       bytes long, so a client that sends nothing or too much holds nothing.
// ControlServer::stop() — ends the thread and removes the socket; the destructor does too.
// AskControl()        — the tool's side: one request and the whole reply within a time limit.
//                       When no collector is there the error's code says how: ENOENT (no
//                       socket) or ECONNREFUSED (a socket nothing listens on).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alerts/ledger.h"
#include "mailer/courier.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/sys.h"

namespace control {

inline constexpr std::uint64_t kLongestMute = 30 * 24 * 3600;
inline constexpr std::size_t kMaxName = 256;
inline constexpr std::size_t kMaxControlLine = 4096;
inline constexpr std::chrono::seconds kControlReadLimit{2};

struct ControlFacts {
  std::int64_t pid = 0;
  std::string version;
  std::uint64_t started = 0;
  std::uint64_t lastReport = 0;  // 0: none since the start
  std::size_t waiting = 0;       // alerts waiting, for every entry together
  std::vector<mailer::EntrySnapshot> entries;
  std::vector<alerts::Incident> incidents;
  std::vector<alerts::Mute> mutes;
};

struct ControlHooks {
  std::function<ControlFacts()> status;
  std::function<std::size_t()> flush;  // how many alerts wait
  std::function<void(alerts::Mute)> mute;
  std::function<bool(const std::string&)> unmute;                                          // false: no such mute
  std::function<std::size_t(const std::string& name, const std::string& reason)> resolve;  // incidents closed
  std::function<std::size_t(const std::string& name, std::uint64_t seconds)> ack;          // incidents acked
  std::function<std::uint64_t()> now;
};

util::Result<std::string> MuteName(std::string_view text);
std::string EncodeControlLine(const std::vector<std::string>& fields);
std::vector<std::string> DecodeControlLine(std::string_view line);

std::string answerControl(const ControlHooks& hooks, std::string_view request);
util::Result<ControlFacts> ParseStatusReply(std::string_view reply);

class ControlServer {
 public:
  using Answer = std::function<std::string(std::string_view request)>;
  static util::Result<std::unique_ptr<ControlServer>> start(const std::string& folder, const std::string& path,
                                                            Answer answer);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  void stop();

 private:
  ControlServer(std::string path, util::UniqueFd listening, util::sys::Pipe wake, Answer answer);
  void serve();
  void serveOne(util::UniqueFd conn);
  bool allowed(const util::sys::Peer& peer);

  const std::string path_;
  util::UniqueFd listening_;
  util::sys::Pipe wake_;
  const Answer answer_;
  const uid_t ownUid_;
  std::map<uid_t, std::uint64_t> refusedAt_;  // the serving thread's own: when each user was last logged
  std::thread thread_;
  bool stopped_ = false;
};

util::Result<std::string> AskControl(const std::string& path, std::string_view request,
                                     std::chrono::milliseconds limit);

}  // namespace control
