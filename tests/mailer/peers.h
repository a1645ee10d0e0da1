// Real SMTP peers for the mailer tests, each a Python process over real sockets on
// 127.0.0.1, and what they need: a temporary directory and a test certificate authority.
//
// TempDir          — a fresh directory, removed with everything in it at the end.
// ScopedEnv        — sets an environment variable (and re-reads TZ) for one scope.
// MakeCertificates — a test CA and a server certificate per host name, made with openssl.
// AcceptingPeer    — aiosmtpd with STARTTLS, 8BITMIME and SMTPUTF8; records every message.
// ScriptedPeer     — one port per scenario with scripted replies; records the raw bytes received.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mailer_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ServerCert {
  std::string cert;
  std::string key;
};

struct Certificates {
  std::string caFile;
  std::map<std::string, ServerCert> servers;  // by host name
};

// Dies with a test failure message when openssl fails.
Certificates MakeCertificates(const std::filesystem::path& dir, const std::vector<std::string>& hostNames);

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

}  // namespace mailer_test
