// Delivery against scripted SMTP servers over real sockets: the dialogue on the wire, the
// reply-code failures, time limits, and how the two kinds of alert walk the server list when
// the delivery engine makes one pass over it (retries off).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "mailer/courier.h"
#include "mailer/mailer.h"
#include "mailer/message.h"
#include "mime.h"
#include "peers.h"
#include "support/log_capture.h"
#include "util/strings.h"

namespace mailer {
namespace {

using mailer_test::FirstPassError;
using mailer_test::OnePass;
using mailer_test::ScopedEnv;
using mailer_test::Script;
using mailer_test::ScriptedPeer;
using mailer_test::TempDir;
using moduledb::DiskEvent;
using moduledb::DiskEventName;
using moduledb::ServiceEvent;
using moduledb::ServiceEventName;
using test_support::LogCapture;

// In a reply of several lines a hyphen after the code announces a further line and a space marks
// the last one, so STARTTLS stands on the closing line here.
const char* kStartTlsEhlo = "250-scripted.test\r\n250-8BITMIME\r\n250 STARTTLS";

// One peer process serves the whole suite, with a port and a transcript for each scenario. A
// transcript grows until Take() empties it, so whatever one test leaves behind shows up in the
// next test that reads the same scenario.
class ScriptedDelivery : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. The directory comes first because the peer is given
  // its path.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // A script names just the steps that differ from the peer's usual replies, so an empty one is
    // a server that takes the message. Several such servers exist under different names so that a
    // test can tell which entry of a server list was used.
    const std::map<std::string, Script> scenarios = {
        {"ok", {}},
        {"ok2", {}},
        {"ok3", {}},
        {"ehlo_refused", {{"ehlo", "502 5.5.2 EHLO not understood"}}},
        {"hello_refused", {{"ehlo", "502 5.5.2 EHLO not understood"}, {"helo", "501 5.5.4 go away"}}},
        {"greeting_busy", {{"greeting", "421 4.3.2 busy, try later"}}},
        {"greeting_multi", {{"greeting", "554-no service\r\n554 really not"}}},
        {"greeting_garbage", {{"greeting", "hello there"}}},
        {"mail_refused", {{"mail", "550 5.7.1 sender refused"}}},
        {"rcpt_later", {{"rcpt", "451 4.3.0 try later"}}},
        {"rcpt_251", {{"rcpt", "251 user not local; will forward"}}},
        {"data_refused", {{"data", "554 5.3.4 no data"}}},
        {"eod_refused", {{"eod", "552-5.3.4 message too big\r\n552 5.3.4 really"}}},
        {"eod_multi",
         {{"greeting", "220-scripted.test\r\n220 at your service"},
          {"eod", "250-2.0.0 taken\r\n250 2.0.0 queued as 42"}}},
        {"quit_wrong", {{"quit", "250 ok bye"}}},
        {"starttls_refused", {{"ehlo", kStartTlsEhlo}, {"starttls", "454 4.7.0 TLS not available"}}},
        {"silent_greeting", {{"greeting", std::nullopt}}},
        {"silent_eod", {{"eod", std::nullopt}}},
        {"silent_starttls", {{"ehlo", kStartTlsEhlo}, {"starttls", "220 go ahead"}}},
        {"seven_bit", {{"ehlo", "250-scripted.test\r\n250-SIZE 10485760\r\n250 PIPELINING"}}},
    };
    peer_ = new ScriptedPeer(dir_->path(), scenarios);
  }
  static void TearDownTestSuite() {
    // The peer goes first: its child process has to end before the directory it was given is
    // removed.
    delete peer_;
    delete dir_;
  }
  // Other scenarios are not emptied here. A test that compares their transcripts has to call
  // Take() on them beforehand, or rely on earlier tests having done so afterwards.
  void SetUp() override {
    // Each test starts with empty transcripts.
    for (const char* s : {"ok", "ok2", "ok3"}) peer_->Take(s);
  }

  // The port is looked up with at(), so a misspelt scenario throws instead of giving a wrong
  // address.
  static std::string Entry(const std::string& scenario) { return "127.0.0.1:" + std::to_string(peer_->port(scenario)); }
  static std::string Servers(const std::vector<std::string>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ",";
      if (!entries[i].empty()) out += Entry(entries[i]);
    }
    return out;
  }
  // Without keys the envelope runs from vardell@web1 to root@web1, which the expected transcripts
  // below spell out. Tests that pass an entry straight to sendMessage() or sendOnce() need no
  // mail_servers key.
  static Mailer MakeMailer(std::map<std::string, std::string> keys = {}, Timeouts timeouts = {}) {
    return Mailer::New(mailer_test::MailFor(keys), timeouts);
  }
  static std::string Take(const std::string& scenario) { return peer_->Take(scenario); }

  // How many messages a transcript shows the server took the data of.
  static int Deliveries(const std::string& transcript) {
    // Counts end-of-data marks. A body line with a lone dot travels as two dots and so cannot be
    // mistaken for one. The mark is sent before the server answers it, so a message refused at
    // that point counts too.
    int n = 0;
    for (std::size_t at = transcript.find("\r\n.\r\n"); at != std::string::npos;
         at = transcript.find("\r\n.\r\n", at + 1)) {
      ++n;
    }
    return n;
  }

  // The text comes back in the log's own quoting, so tests compare it with util::Quote() of the
  // plain error; an empty result means no failure was logged.
  static std::string Service(const std::string& log) {
    return FirstPassError(log, "Failed to send service event mail message");
  }
  static std::string Disk(const std::string& log) {
    return FirstPassError(log, "Failed to send disk event mail message");
  }
  static ServiceEvent Nonwork(std::string service = "nginx") {
    return ServiceEvent{0, 3, ServiceEventName("NONWORK"), std::move(service)};
  }
  static DiskEvent Unmounted() { return DiskEvent{0, DiskEventName("UNMOUNTED"), "/dev/sdb1", {}, {}, {}, {}, {}}; }

  // Owned by the suite and usable only between SetUpTestSuite() and TearDownTestSuite().
  static TempDir* dir_;
  static ScriptedPeer* peer_;
};

TempDir* ScriptedDelivery::dir_ = nullptr;
ScriptedPeer* ScriptedDelivery::peer_ = nullptr;

// The DATA part of a transcript: the bytes between "DATA" and the end-of-data line, with it.
std::string DataOf(const std::string& transcript) {
  // Both searches start at the front, so a transcript with several messages yields the first. The
  // 6 skips "DATA\r\n" and the 5 takes in the end mark: with DATA at 100 and the mark at 180, the
  // result is the 79 bytes from 106 up to 185. Without either marker it is empty.
  const std::size_t start = transcript.find("DATA\r\n");
  const std::size_t end = transcript.find("\r\n.\r\n");
  if (start == std::string::npos || end == std::string::npos) return "";
  return transcript.substr(start + 6, end + 5 - (start + 6));
}

TEST_F(ScriptedDelivery, PlainExchangeOnTheWire) {
  // The comma does not split the recipients: the expected transcript has a single RCPT with the
  // whole value in it, and the To field repeats it.
  const Mailer m = MakeMailer({{"email_to", "root@web1, ops@example.com"}});
  // Mixes the cases the wire form has to settle: leading dots, which gain one more, a bare LF,
  // which becomes CRLF, and a last line without an end, which gets one.
  const std::string body = ".first line\r\n..second\r\nthird\nlast";
  ASSERT_TRUE(m.sendMessage(Entry("ok"), "nginx on web1 is down", body).has_value());

  const std::string t = Take("ok");
  const std::string data = DataOf(t);
  // The message is cut out and put back into the expected text because its date and id differ from
  // run to run. This comparison checks the commands around it; the pattern below checks the
  // message itself.
  EXPECT_EQ(t,
            "--- connection\n"
            "EHLO localhost\r\n"
            "MAIL FROM:<vardell@web1> BODY=8BITMIME SMTPUTF8\r\n"
            "RCPT TO:<root@web1, ops@example.com>\r\n"
            "DATA\r\n" +
                data + "QUIT\r\n");
  const std::regex head(
      "From: vardell@web1\r\n"
      "To: root@web1, ops@example\\.com\r\n"
      "Subject: =\\?UTF-8\\?B\\?bmdpbnggb24gd2ViMSBpcyBkb3du\\?=\r\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
      "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}( \\([A-Za-z]+\\))?\r\n"
      "Message-ID: <\\d+\\.[0-9a-f]{16}@web1>\r\n"
      "Auto-Submitted: auto-generated\r\n"
      "X-Trelvik-Host: web1\r\n"
      "MIME-Version: 1\\.0\r\n"
      "X-Mailer: trelvik 1\\.0\r\n"
      "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "\r\n"
      "\\.\\.first line\r\n"
      "\\.\\.\\.second\r\n"
      "third\r\n"
      "last\r\n"
      "\\.\r\n");
  // regex_match has to cover the data from end to end, so an added, missing or reordered header
  // field fails here.
  EXPECT_TRUE(std::regex_match(data, head)) << data;
}

// The message is composed once, 8bit; a relay that does not offer 8BITMIME (nor one that
// refused EHLO, and so offered nothing) gets its 7-bit form: the same header but for the
// transfer encoding, so the same Date and Message-ID, and a body that decodes back to the
// alert's. A relay that offers 8BITMIME gets the composed bytes as they are.
TEST_F(ScriptedDelivery, EightBitDataOnlyWhereTheRelayOffersIt) {
  struct Case {
    const char* label;
    std::string body;
    const char* sevenBit;  // the transfer encoding without 8BITMIME
  };
  // Plain ASCII can go out unchanged under the label 7bit, whereas letters beyond ASCII need
  // quoted-printable. The last body adds a line of 1200 octets, longer than SMTP's limit, which
  // has to come back in one piece after decoding. The dots at line starts check that stuffing
  // works together with each encoding.
  const Case cases[] = {
      {"ASCII", ".The nginx service on host web1 is down.\r\n.\r\nlast", "7bit"},
      {"UTF-8", "Der Dienst nginx auf web1 ist ausgefallen.\r\n.Größe: 95 %, Überlauf =\r\nlast", "quoted-printable"},
      {"a line over 998 octets", std::string(1200, 'x') + "\r\nÜ", "quoted-printable"},
  };
  const Mailer m = MakeMailer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same composed text goes to all three relays of this row, which is what allows their
    // headers to be compared byte for byte.
    const std::string composed =
        m.compose(Alert{Alert::Kind::Service, "Größe über dem Schwellenwert auf /home auf web1", c.body}, 1709647629);
    ASSERT_TRUE(m.sendOnce(Entry("ok"), "s", composed).status.has_value());
    const std::string eight = Take("ok");
    EXPECT_NE(eight.find("\r\nMAIL FROM:<vardell@web1> BODY=8BITMIME SMTPUTF8\r\n"), std::string::npos) << eight;
    // DataOf() includes the end-of-data line, so the equality also requires dotStuff() to supply
    // it.
    EXPECT_EQ(DataOf(eight), dotStuff(composed));

    // The 4 keeps the blank line in the header, so that what follows it in the received message is
    // purely the body.
    std::string head = composed.substr(0, composed.find("\r\n\r\n") + 4);
    if (const std::size_t at = head.find("Content-Transfer-Encoding: 8bit\r\n"); at != std::string::npos) {
      // "Content-Transfer-Encoding: " is 27 characters long, so the replacement hits just the 4
      // characters of "8bit" and leaves the line's CRLF in place.
      head.replace(at + 27, 4, c.sevenBit);
    }
    for (const char* scenario : {"seven_bit", "ehlo_refused"}) {
      SCOPED_TRACE(scenario);
      ASSERT_TRUE(m.sendOnce(Entry(scenario), "s", composed).status.has_value());
      const std::string t = Take(scenario);
      // Neither relay announced 8BITMIME or SMTPUTF8, so MAIL must carry no parameters at all.
      EXPECT_NE(t.find("\r\nMAIL FROM:<vardell@web1>\r\n"), std::string::npos) << t;
      const std::string data = DataOf(t);
      // The cast matters where char is signed: a byte of an umlaut would be negative there and
      // would pass the comparison.
      for (const char ch : data) ASSERT_LT(static_cast<unsigned char>(ch), 0x80U) << data;
      const std::string got = mailer_test::Undotted(data);
      ASSERT_TRUE(got.starts_with(head)) << got;
      const std::string body = got.substr(head.size());
      if (std::string_view(c.sevenBit) == "7bit") {
        // The bodies in the table have no final line end; the message adds one, which is the extra
        // CRLF here and in the decoded comparison.
        EXPECT_EQ(body, c.body + "\r\n");
      } else {
        EXPECT_EQ(mailer_test::QuotedPrintableDecode(body), c.body + "\r\n") << body;
      }
    }
  }
}

TEST_F(ScriptedDelivery, RefusedEhloFallsBackToHeloWithoutExtensions) {
  ASSERT_TRUE(MakeMailer().sendMessage(Entry("ehlo_refused"), "s", "b").has_value());
  const std::string t = Take("ehlo_refused");
  // The comparison stops at DATA because the message holds a changing date and id. Extensions are
  // announced in the answer to EHLO, so after falling back to HELO there are none to use in MAIL.
  EXPECT_EQ(t.substr(0, t.find("DATA\r\n")),
            "--- connection\n"
            "EHLO localhost\r\n"
            "HELO localhost\r\n"
            "MAIL FROM:<vardell@web1>\r\n"
            "RCPT TO:<root@web1>\r\n");
  EXPECT_EQ(Deliveries(t), 1);
}

// A refused command ends the transaction politely: RSET after a refused envelope, QUIT after
// that or after a refusal while the session opens. Only a peer that does not speak SMTP is
// left without QUIT.
TEST_F(ScriptedDelivery, UnexpectedRepliesEndTheAttempt) {
  struct Case {
    const char* scenario;
    const char* error;  // nullptr: the attempt succeeds
    const char* tail;   // the last things the server received
  };
  // The error text gives the code once and joins the reply's lines with LF: "554-no service\r\n554
  // really not" becomes "554 no service\nreally not". A 251 to RCPT counts as acceptance. After a
  // refusal at the end of the data no RSET is expected, since that reply has already closed the
  // transaction. A wrong answer to QUIT is reported although the message was taken.
  const Case cases[] = {
      {"greeting_busy", "421 4.3.2 busy, try later", "--- connection\nQUIT\r\n"},
      {"greeting_multi", "554 no service\nreally not", "--- connection\nQUIT\r\n"},
      {"greeting_garbage", "short response: hello there", "--- connection\n"},
      {"hello_refused", "501 5.5.4 go away", "HELO localhost\r\nQUIT\r\n"},
      {"starttls_refused", "454 4.7.0 TLS not available", "STARTTLS\r\nQUIT\r\n"},
      {"mail_refused", "550 5.7.1 sender refused",
       "MAIL FROM:<vardell@web1> BODY=8BITMIME SMTPUTF8\r\nRSET\r\nQUIT\r\n"},
      {"rcpt_later", "451 4.3.0 try later", "RCPT TO:<root@web1>\r\nRSET\r\nQUIT\r\n"},
      {"rcpt_251", nullptr, "\r\n.\r\nQUIT\r\n"},
      {"data_refused", "554 5.3.4 no data", "DATA\r\nRSET\r\nQUIT\r\n"},
      {"eod_refused", "552 5.3.4 message too big\n5.3.4 really", "\r\n.\r\nQUIT\r\n"},
      {"quit_wrong", "250 ok bye", "\r\n.\r\nQUIT\r\n"},
  };
  const Mailer m = MakeMailer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // SetUp() does not empty these scenarios, and the checks below would count a connection left
    // over from an earlier test.
    Take(c.scenario);
    const auto sent = m.sendMessage(Entry(c.scenario), "subject", "body");
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(sent.has_value()) << sent.error().text;
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().text, c.error);
    }
    const std::string t = Take(c.scenario);
    EXPECT_TRUE(t.ends_with(c.tail)) << t;
    // The transcript itself begins with the connection mark at position 0, so searching from 1
    // finds only a second connection.
    EXPECT_EQ(t.find("--- connection\n", 1), std::string::npos) << "one connection per attempt";
  }
}

// What the operator's test mail shows of a session: the greeting and the reply that took the
// message, every line of each; a message not taken has no such reply.
TEST_F(ScriptedDelivery, ASessionKeepsItsGreetingAndTheReplyThatTookTheMessage) {
  const Mailer m = MakeMailer();
  const std::string message = m.compose(Alert{Alert::Kind::Service, "subject", "body"}, 0);
  Attempt failed;
  // A null session means that opening failed, and the reason is then in the last argument. That is
  // why the assertion prints failed.status.
  auto s = m.openSession(Entry("eod_multi"), nullptr, failed);
  ASSERT_NE(s, nullptr) << failed.status.error().text;
  EXPECT_EQ(s->greeting(), "220 scripted.test\nat your service");
  const Attempt sent = m.deliver(*s, message);
  EXPECT_TRUE(sent.accepted);
  // Only the SMTP code is cut from the second line. The enhanced code 2.0.0 belongs to the text
  // and therefore appears on both lines.
  EXPECT_EQ(sent.reply, "250 2.0.0 taken\n2.0.0 queued as 42");

  auto refusing = m.openSession(Entry("eod_refused"), nullptr, failed);
  ASSERT_NE(refusing, nullptr) << failed.status.error().text;
  EXPECT_EQ(refusing->greeting(), "220 scripted.test ready");
  const Attempt refused = m.deliver(*refusing, message);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.reply, "");
}

// What the outbox makes of each failure: a 5xx reply, an entry that can't be split and an
// address with a line break are refused for good; the rest may pass by the next try.
TEST_F(ScriptedDelivery, AttemptsTellAPermanentFailureFromOneThatMayPass) {
  using std::chrono::milliseconds;
  // Two rows meet a server that falls silent: silent_starttls runs into the second limit and
  // silent_greeting into the third. At 300 ms each they end quickly, while the first limit stays
  // generous.
  const Timeouts shortReplies{milliseconds(5000), milliseconds(300), milliseconds(300)};
  struct Case {
    std::string entry;
    std::map<std::string, std::string> config;
    bool accepted;
    bool failed;
    bool permanent;
  };
  // Accepted and failed are not opposites. For quit_wrong both are true: the server has the
  // message although the session ended badly. Replies of 421 and 451 and the timeouts are not
  // permanent, while 550, 501 and 552 are, as are the empty entry, the one whose bracket is never
  // closed and the recipient with a line break.
  const Case cases[] = {
      {Entry("ok"), {}, true, false, false},
      {Entry("quit_wrong"), {}, true, true, false},
      {Entry("greeting_busy"), {}, false, true, false},
      {Entry("rcpt_later"), {}, false, true, false},
      {Entry("silent_greeting"), {}, false, true, false},
      {Entry("silent_starttls"), {}, false, true, false},
      {Entry("mail_refused"), {}, false, true, true},
      {Entry("hello_refused"), {}, false, true, true},
      {Entry("eod_refused"), {}, false, true, true},
      {"", {}, false, true, true},
      {"[::1", {}, false, true, true},
      {Entry("ok"), {{"email_to", "root@web1\r\nRCPT TO:<x@y>"}}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const Attempt a = MakeMailer(c.config, shortReplies).sendOnce(c.entry, "s", "message");
    EXPECT_EQ(a.accepted, c.accepted);
    EXPECT_EQ(!a.status, c.failed);
    EXPECT_EQ(a.permanent, c.permanent);
  }
  // Later tests read these transcripts from empty.
  for (const char* s : {"quit_wrong", "greeting_busy", "rcpt_later", "silent_greeting", "silent_starttls",
                        "mail_refused", "hello_refused", "eod_refused"}) {
    // The scenario "ok" is not in this list because SetUp() empties it.
    Take(s);
  }
}

// mail_tls=required: a server that does not offer STARTTLS (or whose offer was stripped on
// the way) gets nothing in plain text, and the attempt may pass later. mail_tls=off never
// asks for TLS, even where it is offered.
TEST_F(ScriptedDelivery, TheTlsPolicyOnServersWithoutTls) {
  const Attempt required = MakeMailer({{"mail_tls", "required"}}).sendOnce(Entry("ok"), "s", "message");
  ASSERT_FALSE(required.status.has_value());
  EXPECT_EQ(required.status.error().text, "smtp: the server does not offer STARTTLS, which mail_tls=required needs");
  EXPECT_FALSE(required.permanent);
  // The full transcript is compared: after EHLO shows no STARTTLS, the session ends with QUIT, and
  // neither the envelope nor the message has been sent.
  EXPECT_EQ(Take("ok"), "--- connection\nEHLO localhost\r\nQUIT\r\n");

  // This server offers STARTTLS but never completes a handshake, so the delivery can succeed only
  // if the client did not ask for TLS.
  const Attempt off = MakeMailer({{"mail_tls", "off"}}).sendOnce(Entry("silent_starttls"), "s", "message");
  EXPECT_TRUE(off.accepted);
  EXPECT_TRUE(off.status.has_value());
  // A transcript holds only what the client sent, so the server's own offer of STARTTLS cannot
  // upset this search.
  const std::string t = Take("silent_starttls");
  EXPECT_EQ(t.find("STARTTLS"), std::string::npos) << t;
  EXPECT_EQ(Deliveries(t), 1);
}

TEST_F(ScriptedDelivery, SilentServersFailTheAttempt) {
  using std::chrono::milliseconds;
  struct Case {
    const char* scenario;
    Timeouts timeouts;  // short where the server falls silent
    const char* errorStart;
  };
  // Each row shortens just the limit that its silence should run into, and the others stay at 5
  // seconds or more, so a quick failure comes from the intended limit. The silent_starttls server
  // answers "220 go ahead" and then leaves the handshake unanswered, hence the different start of
  // its error.
  const Case cases[] = {
      {"silent_greeting", {milliseconds(5000), milliseconds(5000), milliseconds(300)}, "read tcp 127.0.0.1:"},
      {"silent_eod",
       {milliseconds(5000), milliseconds(5000), milliseconds(5000), milliseconds(60000), milliseconds(300)},
       "read tcp 127.0.0.1:"},
      {"silent_starttls",
       {milliseconds(5000), milliseconds(300), milliseconds(5000)},
       "tls: handshake with 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto sent = MakeMailer({}, c.timeouts).sendMessage(Entry(c.scenario), "s", "b");
    ASSERT_FALSE(sent.has_value());
    // Only the beginning and the end are compared, because the port in between is different on
    // each run.
    EXPECT_TRUE(sent.error().text.starts_with(c.errorStart)) << sent.error().text;
    EXPECT_TRUE(sent.error().text.ends_with("i/o timeout")) << sent.error().text;
  }
}

TEST_F(ScriptedDelivery, RefusedConnection) {
  // Finds a port that refuses connections: binding with port 0, as the zeroed address asks, lets
  // the system pick a free one, getsockname() tells which, and closing the socket frees it again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // nothing listens there now
  const std::string entry = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto sent = MakeMailer().sendMessage(entry, "s", "b");
  ASSERT_FALSE(sent.has_value());
  // The system's own reason follows the prefix and is left open, so the check does not depend on
  // its wording.
  EXPECT_TRUE(sent.error().text.starts_with("dial tcp " + entry + ": ")) << sent.error().text;
}

TEST_F(ScriptedDelivery, EntryWithoutHostReachesThisHost) {
  std::string entry(1, ':');
  entry.append(std::to_string(peer_->port("ok")));
  ASSERT_TRUE(MakeMailer().sendMessage(entry, "s", "b").has_value());
  EXPECT_EQ(Deliveries(Take("ok")), 1);
}

TEST_F(ScriptedDelivery, ServiceAlertGoesThroughEveryServer) {
  // The two failing servers stand between the accepting ones, so a delivery to ok2 proves that a
  // failure does not end the walk. Their errors are joined with LF in the order of the list.
  const Mailer m = MakeMailer({{"mail_servers", Servers({"ok", "mail_refused", "rcpt_later", "ok2"})}});
  const std::string log = OnePass(m, [](Courier& c) { c.PostServiceEvent(Nonwork()); });
  EXPECT_EQ(Service(log), util::Quote("550 5.7.1 sender refused\n451 4.3.0 try later")) << log;
  EXPECT_EQ(Deliveries(Take("ok")), 1);
  EXPECT_EQ(Deliveries(Take("ok2")), 1);
  // These transcripts are emptied because SetUp() leaves them alone and later tests use the same
  // scenarios.
  Take("mail_refused");
  Take("rcpt_later");

  const Mailer twice = MakeMailer({{"mail_servers", Servers({"ok", "ok2"})}});
  EXPECT_EQ(Service(OnePass(twice, [](Courier& c) { c.PostServiceEvent(Nonwork()); })), "");
  EXPECT_EQ(Deliveries(Take("ok")), 1);
  EXPECT_EQ(Deliveries(Take("ok2")), 1);
}

TEST_F(ScriptedDelivery, DiskAlertStopsAtTheFirstServerThatAccepts) {
  const auto unmounted = [](Courier& c) { c.PostDiskEvent(Unmounted()); };
  const Mailer both = MakeMailer({{"mail_servers", Servers({"ok", "ok2"})}});
  EXPECT_EQ(Disk(OnePass(both, unmounted)), "");
  EXPECT_EQ(Deliveries(Take("ok")), 1);
  // An empty transcript lacks even the connection mark, so the second server was not contacted at
  // all.
  EXPECT_EQ(Take("ok2"), "");

  // The first server's error is reported although the second accepted; the third is not tried.
  const Mailer failFirst = MakeMailer({{"mail_servers", Servers({"mail_refused", "ok", "ok2"})}});
  EXPECT_EQ(Disk(OnePass(failFirst, unmounted)), util::Quote("550 5.7.1 sender refused"));
  EXPECT_EQ(Deliveries(Take("ok")), 1);
  EXPECT_EQ(Take("ok2"), "");

  // Accepted data and then a wrong answer to QUIT: the server has the message, and the next
  // one does not get a second copy.
  const Mailer badQuit = MakeMailer({{"mail_servers", Servers({"quit_wrong", "ok", "ok2"})}});
  EXPECT_EQ(Disk(OnePass(badQuit, unmounted)), "");
  EXPECT_EQ(Deliveries(Take("quit_wrong")), 1);
  EXPECT_EQ(Take("ok"), "");
  EXPECT_EQ(Take("ok2"), "");

  // With no server left to accept the alert, the report holds every entry's error in list order.
  const Mailer allFail = MakeMailer({{"mail_servers", Servers({"mail_refused", "data_refused"})}});
  EXPECT_EQ(Disk(OnePass(allFail, unmounted)), util::Quote("550 5.7.1 sender refused\n554 5.3.4 no data"));
  Take("mail_refused");
  Take("data_refused");
}

TEST_F(ScriptedDelivery, AgentAlertsGoThroughEveryServerLikeServiceAlerts) {
  // The expected bodies contain a local time, so the zone has to be fixed before the alerts are
  // posted.
  ScopedEnv tz("TZ", "UTC");
  struct Case {
    const char* label;
    bool silent;
    const char* message;
    const char* subject;
    const char* body;
  };
  // The time posted below is 90061 seconds, which is one day, one hour, one minute and one second:
  // Jan 02, 1970 01:01:01 AM in UTC. The text shows it without the seconds.
  const Case cases[] = {
      {"silent", true, "Failed to send agent silence mail message", "Monitoring on web1 has stopped",
       "The monitoring agent on host web1 has sent no status report since Jan 02, 1970 01:01 AM.\r\n"
       "Alerts for this host are paused until it reports again."},
      {"resumed", false, "Failed to send agent resumed mail message", "Monitoring on web1 has resumed",
       "The monitoring agent on host web1 is reporting again since Jan 02, 1970 01:01 AM."},
  };
  const Mailer m = MakeMailer({{"mail_servers", Servers({"ok", "mail_refused", "rcpt_later", "ok2"})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string log = OnePass(
        m, [&c](Courier& courier) { c.silent ? courier.PostAgentSilent(90061) : courier.PostAgentResumed(90061); });
    EXPECT_EQ(FirstPassError(log, c.message), util::Quote("550 5.7.1 sender refused\n451 4.3.0 try later")) << log;
    for (const char* server : {"ok", "ok2"}) {
      // Reading the transcript also empties it, so the second row sees only its own message.
      const std::string data = DataOf(Take(server));
      EXPECT_NE(data.find("\r\nSubject: =?UTF-8?B?" + util::Base64Encode(c.subject) + "?=\r\n"), std::string::npos)
          << data;
      // The blank line before the body is part of the comparison, so nothing may stand between the
      // header and the text or after it.
      EXPECT_TRUE(data.ends_with("\r\n\r\n" + std::string(c.body) + "\r\n.\r\n")) << data;
    }
  }
  Take("mail_refused");
  Take("rcpt_later");
}

TEST_F(ScriptedDelivery, EmptyEntryBetweenTwoServers) {
  const std::string invalid = "invalid mail server address: missing port in address";
  const Mailer m = MakeMailer({{"mail_servers", Servers({"ok", "", "ok2"})}});
  // The empty place counts as an entry of its own and is not dropped when the value is split; the
  // errors below come from it.
  ASSERT_EQ(m.mailServers().size(), 3U);

  EXPECT_EQ(Service(OnePass(m, [](Courier& c) { c.PostServiceEvent(Nonwork()); })), util::Quote(invalid));
  EXPECT_EQ(Deliveries(Take("ok")), 1);
  EXPECT_EQ(Deliveries(Take("ok2")), 1);

  // No error here, because the first server takes the disk alert and the walk ends before it
  // reaches the empty entry.
  EXPECT_EQ(Disk(OnePass(m, [](Courier& c) { c.PostDiskEvent(Unmounted()); })), "");
  EXPECT_EQ(Deliveries(Take("ok")), 1);
  EXPECT_EQ(Take("ok2"), "");

  // Now the walk does pass the empty entry: the refusal and the invalid address are both reported,
  // and ok2 then takes the alert.
  const Mailer failFirst = MakeMailer({{"mail_servers", Servers({"mail_refused", "", "ok2"})}});
  EXPECT_EQ(Disk(OnePass(failFirst, [](Courier& c) { c.PostDiskEvent(Unmounted()); })),
            util::Quote("550 5.7.1 sender refused\n" + invalid));
  EXPECT_EQ(Deliveries(Take("ok2")), 1);
  Take("mail_refused");
}

TEST_F(ScriptedDelivery, EmptyServerListValueFailsEveryAlert) {
  // An empty value is not the same as no servers. It acts as a list with one empty entry, so each
  // alert fails once with the address error instead of vanishing silently.
  const Mailer m = MakeMailer({{"mail_servers", ""}});
  const std::string invalid = util::Quote("invalid mail server address: missing port in address");
  const std::string log = OnePass(m, [](Courier& c) {
    c.PostServiceEvent(Nonwork());
    c.PostDiskEvent(Unmounted());
    c.PostAgentSilent(0);
    c.PostAgentResumed(0);
  });
  for (const char* message :
       {"Failed to send service event mail message", "Failed to send disk event mail message",
        "Failed to send agent silence mail message", "Failed to send agent resumed mail message"}) {
    EXPECT_EQ(FirstPassError(log, message), invalid) << message;
  }
}

TEST_F(ScriptedDelivery, UnknownEventsAreNotSent) {
  const Mailer m = MakeMailer({{"mail_servers", Servers({"ok"})}});
  ServiceEvent s = Nonwork();
  // Event names are compared with regard to case: "NONWORK" is known and "nonwork" is not. The
  // error repeats the name as it was given.
  s.Name = ServiceEventName("nonwork");
  EXPECT_EQ(m.serviceAlert(s).error().text, "unknown event submitted to mailer: nonwork");
  DiskEvent d = Unmounted();
  d.Name = DiskEventName("Rate_Excess");
  EXPECT_EQ(m.diskAlert(d).error().text, "unknown event submitted to mailer: Rate_Excess");
  // Posted, they are logged and never queued.
  const std::string log = OnePass(m, [&](Courier& c) {
    c.PostServiceEvent(s);
    c.PostDiskEvent(d);
  });
  EXPECT_EQ(Service(log), util::Quote("unknown event submitted to mailer: nonwork"));
  EXPECT_EQ(Disk(log), util::Quote("unknown event submitted to mailer: Rate_Excess"));
  EXPECT_EQ(Take("ok"), "");
}

TEST_F(ScriptedDelivery, LineBreaksInAddressesAreRefusedBeforeAnythingIsSent) {
  // The sender has a full CRLF and the recipient a bare LF, as either would end the command line
  // early and turn the rest of the address into a command of its own.
  for (const auto& [key, value] :
       {std::pair{"email_from", "a@x\r\nRCPT TO:<evil@y>"}, std::pair{"email_to", "b@y\nc@z"}}) {
    SCOPED_TRACE(key);
    const Mailer m = MakeMailer({{"mail_servers", Servers({"ok"})}, {key, value}});
    EXPECT_EQ(Disk(OnePass(m, [](Courier& c) { c.PostDiskEvent(Unmounted()); })),
              util::Quote("smtp: A line must not contain CR or LF"));
    // Not even a connection mark is there, so the addresses are checked before the server is
    // dialled.
    EXPECT_EQ(Take("ok"), "");
  }
}

TEST_F(ScriptedDelivery, ServiceNamesCannotAddHeaderLines) {
  ScopedEnv tz("TZ", "UTC");
  const Mailer m = MakeMailer({{"mail_servers", Servers({"ok"})}});
  // The name tries each boundary of the message: a line break with a header field after it, a
  // blank line that would end the header, and a dot that would stand alone on its line.
  const auto alert = m.serviceAlert(Nonwork("x\r\nBcc: victim@example.com\r\n\r\n."));
  ASSERT_TRUE(alert.has_value());
  ASSERT_TRUE(m.sendOnce(Entry("ok"), alert->subject, m.compose(*alert, 0)).status.has_value());
  const std::string data = DataOf(Take("ok"));
  // The 2 keeps the CRLF of the last header line and leaves out the blank line after it.
  const std::string head = data.substr(0, data.find("\r\n\r\n") + 2);
  std::vector<std::string> names;
  for (std::string_view line : util::Split(head, '\n')) {
    // A line that begins with a space continues a folded field and has no name of its own. The
    // empty piece after the last LF is skipped too.
    if (!line.empty() && !line.starts_with(' ')) names.emplace_back(line.substr(0, line.find(':')));
  }
  // The list is compared in full and in order, so a Bcc field made from the service name would
  // show up as an extra element.
  EXPECT_EQ(names,
            (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "Auto-Submitted", "X-Trelvik-Host",
                                      "MIME-Version", "X-Mailer", "Content-Type", "Content-Transfer-Encoding"}));
  const auto subject = mailer_test::DecodeWords(mailer_test::FieldLines(head, "Subject"));
  ASSERT_TRUE(subject.has_value()) << head;
  // The name is not shortened or cleaned: it reaches the reader whole, line breaks included, but
  // inside encoded words where it cannot form header lines.
  EXPECT_EQ(mailer_test::Joined(*subject), "x\r\nBcc: victim@example.com\r\n\r\n. on web1 is down");
  // In the body the name stands verbatim, its lone dot line doubled on the wire.
  EXPECT_TRUE(
      data.ends_with("\r\n\r\nThe x\r\nBcc: victim@example.com\r\n\r\n.. service on host web1 is down.\r\n"
                     "The problem was discovered on Jan 01, 1970 12:00 AM.\r\n.\r\n"))
      << data;
}

TEST_F(ScriptedDelivery, EveryAttemptIsLoggedBeforeTheEntryIsExamined) {
  // The invalid entry comes first, so its log line can only appear if logging happens before the
  // address is split. The recipients contain a space, which is why the log quotes them but not the
  // sender.
  const Mailer m = MakeMailer({{"mail_servers", Servers({"", "ok"})}, {"email_to", "root@web1, ops@x"}});
  ServiceEvent unknown = Nonwork();
  unknown.Name = ServiceEventName("DOWN");
  const std::string log = OnePass(m, [&](Courier& c) {
    c.PostServiceEvent(Nonwork());
    c.PostServiceEvent(unknown);
  });

  const std::regex line(
      "time=\\S+ level=INFO msg=\"Sending an event alert\" from=vardell@web1 to=\"root@web1, ops@x\" "
      "subject=\"nginx on web1 is down\"");
  // One line per attempt, the empty entry's included; none for the unknown event.
  int attempts = 0;
  for (std::string_view l : util::Split(log, '\n')) {
    if (l.find("Sending an event alert") == std::string_view::npos) continue;
    ++attempts;
    EXPECT_TRUE(std::regex_match(std::string(l), line)) << l;
  }
  // Two entries times one known event: the empty entry and the accepting server give a line each,
  // and the unknown event adds none.
  EXPECT_EQ(attempts, 2) << log;
  Take("ok");
}

}  // namespace
}  // namespace mailer
