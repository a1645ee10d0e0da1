/*
 * Runs the mail servers that the tests talk to as Python child processes and turns what they
 * recorded into values to compare. Child starts a process and reads its output line by line, which
 * is how both peers learn their ports before a test may connect. Each Take() hands over what was
 * recorded and clears it, so the next call sees only later traffic. On the sending side, MailFor()
 * makes the settings, OnePass() runs a courier until nothing waits and returns the log, and
 * FirstPassError() picks an error out of that log.
 */
#include "peers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/files.h"
#include "support/log_capture.h"
#include "util/strings.h"

extern char** environ;

namespace mailer_test {

namespace fs = std::filesystem;
using test_support::ReadFile;

namespace {

// A bad field fails the test but yields an empty string, so the remaining records are still read.
std::string Decode(std::string_view field) {
  auto decoded = util::Base64Decode(field);
  EXPECT_TRUE(decoded.has_value()) << "bad record field " << field;
  return decoded.value_or("");
}

std::string PeerScript(const char* name) { return test_support::FixturePath(name); }

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& stderrFile) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of child processes. The copies made by dup2 for
  // descriptors 0 and 1 do not carry the flag, so those stay open in the child.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  // The pointers lead into argv, which must stay unchanged until the spawn. The list ends with a
  // null pointer, as posix_spawn requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  // The child has its own copies by now. Closing its ends here lets ReadLine() see the end of the
  // output when the child exits, instead of waiting out the timeout.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  if (rc != 0) {
    // The destructor signals only a positive pid. This matters because kill() with -1 goes to
    // every process the user may signal.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0];
  }
}

Child::~Child() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Child::ReadLine() {
  // Bytes after the newline stay in pending_ for the next call, since one read may bring several
  // lines. The 20 seconds apply to each wait, not to the whole line. An empty result means
  // timeout, error or end of output, and an empty line looks the same.
  while (pending_.find('\n') == std::string::npos) {
    pollfd p{stdoutFd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "";
    char buf[512];
    const ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t nl = pending_.find('\n');
  std::string line = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return line;
}

AcceptingPeer::AcceptingPeer(const fs::path& dir, const std::string& name, const ServerCert& cert)
    : records_(dir / (name + ".records")) {
  child_.emplace(std::vector<std::string>{"/usr/bin/python3", PeerScript("aiosmtpd_peer.py"), cert.cert, cert.key,
                                          records_.string()},
                 (dir / (name + ".stderr")).string());
  const std::string line = child_->ReadLine();
  // An empty line converts to 0, so a server that never reported is caught by the port check.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "aiosmtpd peer did not start: " << ReadFile(dir / (name + ".stderr"));
}

std::vector<ReceivedMail> AcceptingPeer::Take() {
  std::vector<ReceivedMail> mails;
  const std::string text = ReadFile(records_);
  std::error_code ignored;
  // Removing the file makes the next call return later mail only. The error code is ignored
  // because there may be no file to remove.
  fs::remove(records_, ignored);
  for (std::string_view line : util::Split(text, '\n')) {
    if (line.empty()) continue;
    // Base64 has neither tab nor newline, so both can separate fields and records whatever the
    // mail contains.
    const auto f = util::Split(line, '\t');
    if (f.size() != 5) {
      ADD_FAILURE() << "bad record " << line;
      continue;
    }
    mails.push_back({Decode(f[0]), Decode(f[1]), Decode(f[2]), Decode(f[3]) == "tls", Decode(f[4])});
  }
  return mails;
}

ScriptedPeer::ScriptedPeer(const fs::path& dir, const std::map<std::string, Script>& scenarios)
    : dir_(dir / "transcripts") {
  fs::create_directories(dir_);
  std::string json = "{";
  for (const auto& [name, script] : scenarios) {
    if (json.size() > 1) json += ",";
    json += JsonString(name) + ":{";
    bool first = true;
    for (const auto& [step, reply] : script) {
      if (!first) json += ",";
      first = false;
      // A step without a reply is sent as null, which stays distinct from an empty reply.
      json += JsonString(step) + ":" + (reply ? JsonString(*reply) : "null");
    }
    json += "}";
  }
  json += "}";
  child_.emplace(std::vector<std::string>{"/usr/bin/python3", PeerScript("scripted_peer.py"), json, dir_.string()},
                 (dir / "scripted.stderr").string());
  // The server prints one line per scenario, its name, a space and its port, and then "ready".
  // With "plain 40123" the port stored under "plain" is 40123. An empty line means it stopped or
  // timed out.
  for (std::string line = child_->ReadLine(); line != "ready"; line = child_->ReadLine()) {
    if (line.empty()) {
      ADD_FAILURE() << "scripted peer did not start: " << ReadFile(dir / "scripted.stderr");
      return;
    }
    const std::size_t sp = line.find(' ');
    ports_[line.substr(0, sp)] = std::atoi(line.c_str() + sp + 1);
  }
}

std::string ScriptedPeer::Take(const std::string& scenario) {
  const fs::path file = dir_ / scenario;
  std::string text = ReadFile(file);
  // The server appends with O_APPEND, so cutting the file back is safe while it runs.
  fs::resize_file(file, 0);
  return text;
}

mailer::MailSettings MailFor(const std::map<std::string, std::string>& keys) {
  const auto value = [&keys](const char* key) -> std::optional<std::string> {
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  mailer::MailSettings s;
  // The host name comes first because the default sender and recipient are built from it.
  s.hostname = value("hostname").value_or("web1");
  s.sender = value("email_from").value_or("vardell@" + s.hostname);
  s.recipient = value("email_to").value_or("root@" + s.hostname);
  if (const auto tls = value("mail_tls")) {
    for (const auto policy :
         {mailer::TlsPolicy::Auto, mailer::TlsPolicy::Verify, mailer::TlsPolicy::Required, mailer::TlsPolicy::Off}) {
      // A value that names none of the four policies leaves the default in place without an error.
      if (*tls == mailer::tlsPolicyName(policy)) s.tls = policy;
    }
  }
  if (const auto servers = value("mail_servers")) {
    s.servers.clear();
    for (std::string_view piece : util::Split(*servers, ',')) s.servers.emplace_back(util::TrimSpace(piece));
  }
  return s;
}

std::string OnePass(const mailer::Mailer& m, const std::function<void(mailer::Courier&)>& post) {
  // Declared outside the block so that it outlives the courier, and what the courier logs while it
  // is destroyed is still in the returned text.
  test_support::LogCapture capture(/*debug=*/false);
  {
    TempDir state;
    mailer::RetryPolicy off;
    off.first = std::chrono::seconds(0);
    auto c = mailer::Courier::New(m, state.path() + "/s", state.path() + "/s/outbox.sqlite3", off);
    // Posting before Start() means the mails are already waiting when the courier begins.
    post(*c);
    c->Start();
    // Waits at most 1500 times 10 ms, about 15 seconds. A nullopt from Waiting() is not taken for
    // an empty queue, so the loop goes on.
    for (int i = 0; i < 1500 && c->Waiting() != std::optional<std::size_t>(0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(0));
  }
  return capture.Text();
}

std::string FirstPassError(const std::string& log, const std::string& message) {
  const std::string start = "level=ERROR msg=\"" + message + "\" error=";
  const std::size_t at = log.find(start);
  if (at == std::string::npos) return "";
  // Returns the rest of the line as logged, quotes included. On a last line without a newline the
  // count wraps to a huge number, and substr() stops at the end of the text.
  return log.substr(at + start.size(), log.find('\n', at) - at - start.size());
}

}  // namespace mailer_test
