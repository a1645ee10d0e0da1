// Real SMTP peers for the mailer tests, each a Python process over real sockets on
// 127.0.0.1. The temporary directory, ScopedEnv and the test certificate authority they
// need come from tests/support.
//
// AcceptingPeer    — aiosmtpd with STARTTLS, 8BITMIME and SMTPUTF8; records every message.
// ScriptedPeer     — one port per scenario with scripted replies; records the raw bytes received.
// MailFor()        — mail settings for a host named web1, with the given keys' values in place
//                    of the defaults (mail_servers, email_from, email_to, hostname, mail_tls).
// OnePass()        — runs alerts through the delivery engine with retries off, so that each
//                    server entry gets one try, until none waits; gives back the log.
// FirstPassError() — the error of an alert's first pass as the engine logged it under the
//                    given message (quoted as the log quotes it), or empty.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mailer/courier.h"
#include "support/certificates.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace mailer_test {

// Shared with every test program (tests/support).
using test_support::Certificates;
using test_support::MakeCertificates;
using test_support::ScopedEnv;
using test_support::ServerCert;
using test_support::TempDir;

// A child process with its standard input and output as pipes; ended (SIGTERM, then
// reaped) when the object goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stderrFile);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next line of the child's standard output; empty when it ends or says nothing for 20 s.
  std::string ReadLine();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;
};

struct ReceivedMail {
  std::string mailFrom;
  std::string mailOptions;  // the MAIL parameters joined by spaces
  std::string rcptTos;      // joined by LF
  bool tls = false;
  std::string content;  // as the server stored it, transparency dots removed
};

class AcceptingPeer {
 public:
  AcceptingPeer(const std::filesystem::path& dir, const std::string& name, const ServerCert& cert);
  int port() const { return port_; }
  // The messages accepted since the last call.
  std::vector<ReceivedMail> Take();

 private:
  std::filesystem::path records_;
  std::optional<Child> child_;
  int port_ = 0;
};

// Replies by step (greeting, ehlo, helo, starttls, mail, rcpt, data, eod, quit); nullopt
// makes the server fall silent at that step.
using Script = std::map<std::string, std::optional<std::string>>;

class ScriptedPeer {
 public:
  ScriptedPeer(const std::filesystem::path& dir, const std::map<std::string, Script>& scenarios);
  int port(const std::string& scenario) const { return ports_.at(scenario); }
  // Every byte the scenario's server received since the last call; "--- connection\n"
  // starts each connection.
  std::string Take(const std::string& scenario);

 private:
  std::filesystem::path dir_;
  std::optional<Child> child_;
  std::map<std::string, int> ports_;
};

mailer::MailSettings MailFor(const std::map<std::string, std::string>& keys);
std::string OnePass(const mailer::Mailer& m, const std::function<void(mailer::Courier&)>& post);
std::string FirstPassError(const std::string& log, const std::string& message);

}  // namespace mailer_test
