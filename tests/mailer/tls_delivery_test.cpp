// Delivery to a real SMTP server (aiosmtpd) that offers STARTTLS, with certificates of a
// test authority that the client trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "i18n/catalogue.h"
#include "mailer/mailer.h"
#include "mailer/message.h"
#include "peers.h"
#include "util/strings.h"

namespace mailer {
namespace {

using mailer_test::OnePass;

using mailer_test::AcceptingPeer;
using mailer_test::Certificates;
using mailer_test::ReceivedMail;
using mailer_test::ScopedEnv;
using mailer_test::TempDir;
using moduledb::DiskEvent;
using moduledb::DiskEventName;
using moduledb::ServiceEvent;
using moduledb::ServiceEventName;

// Tests that send mail from a Mailer over real SMTP and then read back what the server received.
// The temporary directory, the certificates and the two peers are made once and shared through
// static pointers, while the trusted authority is set anew for each test. Both peers are reached
// on loopback; good_ has a certificate for localhost, wrongName_ one for mail.other.test. Mail
// stays with a peer until Take() collects it, so a test that delivers to wrongName_ has to collect
// it itself.
class TlsDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the certificates are written into the directory, and each peer is started
    // with one of them.
    dir_ = new TempDir();
    certs_ = new Certificates(mailer_test::MakeCertificates(dir_->path(), {"localhost", "mail.other.test"}));
    good_ = new AcceptingPeer(dir_->path(), "good", certs_->servers.at("localhost"));
    wrongName_ = new AcceptingPeer(dir_->path(), "wrong-name", certs_->servers.at("mail.other.test"));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, so that nothing is deleted while something built from it still
    // exists.
    delete wrongName_;
    delete good_;
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    // Set before the test body runs, so a Mailer made in the test finds the test authority. A test
    // may put its own ScopedEnv on top; that one is a local and ends before TearDown() resets this
    // one.
    trust_.emplace("SSL_CERT_FILE", certs_->caFile);
    // Discards what an earlier test left behind, so that the mail counts in a test start at zero.
    good_->Take();
  }
  void TearDown() override { trust_.reset(); }

  // Gives the "host:port" form used in mail_servers. Another host with the same port still reaches
  // the same peer as long as it resolves to loopback, but changes the name the certificate is
  // checked against.
  static std::string Entry(const AcceptingPeer* peer, const std::string& host = "localhost") {
    return host + ":" + std::to_string(peer->port());
  }
  static Mailer MakeMailer(std::map<std::string, std::string> config) {
    // emplace() leaves an existing key alone, so a test could pass its own hostname. The default
    // one appears in the sender, the subjects, the bodies and the Message-ID that the tests
    // expect.
    config.emplace("hostname", "web1.example.com");
    return Mailer::New(
        mailer_test::MailFor(config),
        Timeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)});
  }

  static TempDir* dir_;
  static Certificates* certs_;
  static AcceptingPeer* good_;
  static AcceptingPeer* wrongName_;
  // Optional because the variable has to be set in SetUp() and released in TearDown(), not for the
  // lifetime of the suite.
  std::optional<ScopedEnv> trust_;
};

TempDir* TlsDelivery::dir_ = nullptr;
Certificates* TlsDelivery::certs_ = nullptr;
AcceptingPeer* TlsDelivery::good_ = nullptr;
AcceptingPeer* TlsDelivery::wrongName_ = nullptr;

// Header fields stay in the order received and repeated names are kept, so tests can check both
// position and number.
struct Parsed {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Splits a received message into its header fields and its body.
Parsed Parse(const std::string& message) {
  Parsed p;
  const std::size_t blank = message.find("\r\n\r\n");
  // Without an empty line there is no end of the headers; the result stays empty and the caller's
  // check for 11 headers fails and prints the message.
  if (blank == std::string::npos) return p;
  const std::string head = message.substr(0, blank);
  for (std::string_view line : util::Split(head, '\n')) {
    // Splitting at LF leaves the CR at the end of the line, which is not part of the field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A continuation line belongs to the field above it; unfolding takes away only the CR LF.
    if ((line.starts_with(' ') || line.starts_with('\t')) && !p.headers.empty()) {
      // The leading blank of the continuation is kept. For a folded subject it becomes the space
      // between two encoded words, at which DecodedSubject() splits.
      p.headers.back().second += line;
      continue;
    }
    // The first ": " ends the name, so later colons stay in the value, as in the time 14:07:09 of
    // a Date field.
    const std::size_t colon = line.find(": ");
    p.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  // Skips the four bytes CR LF CR LF that separate headers and body.
  p.body = message.substr(blank + 4);
  return p;
}

// An unfolded field of UTF-8 Base64 encoded words, decoded and joined (the space between two
// words is no part of the text).
std::string DecodedSubject(const std::string& field) {
  // The first group is the Base64 text. The match is case-sensitive, so a word marked "utf-8" or
  // "b" would be refused.
  const std::regex word("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?=");
  std::string out;
  for (const std::string_view w : util::Split(field, ' ')) {
    std::match_results<std::string_view::const_iterator> m;
    // The whole piece must be an encoded word. The returned text quotes the field, so the
    // comparison in the test fails and shows what arrived instead.
    if (!std::regex_match(w.begin(), w.end(), m, word)) return "<not encoded words: " + field + ">";
    // Each word is decoded by itself and the bytes are appended, so the text is complete even if
    // it was divided over several words.
    out += util::Base64Decode(m[1].str()).value_or("<bad base64>");
  }
  return out;
}

TEST_F(TlsDelivery, DiskAlertArrivesOverTls) {
  // The dates in the header and in the body are written in local time; fixing the zone makes their
  // text predictable.
  ScopedEnv tz("TZ", "UTC");
  const Mailer m = MakeMailer({{"mail_servers", Entry(good_)}, {"email_to", "admin@example.com"}});
  // 90061 seconds are one day, one hour, one minute and one second, which the body shows as Jan
  // 02, 1970 01:01 AM. The last four numbers return in the body as capacity, used space, maximum
  // and current number of files.
  const DiskEvent e{90061, DiskEventName("RATE_EXCESS"), "/dev/sda1", "/home", 1000, 950, 64, 60};
  const auto alert = m.diskAlert(e);
  ASSERT_TRUE(alert.has_value());
  // The second argument of compose() is the time of queuing: 1709647629 is 14:07:09 UTC on March
  // 5, 2024, and it turns up in both Date and Message-ID.
  const auto sent = m.sendOnce(Entry(good_), alert->subject, m.compose(*alert, 1709647629));
  ASSERT_TRUE(sent.status.has_value()) << sent.status.error().text;

  const std::vector<ReceivedMail> mails = good_->Take();
  // Has to stop the test on failure, because mails[0] is read next.
  ASSERT_EQ(mails.size(), 1U);
  const ReceivedMail& r = mails[0];
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.mailFrom, "vardell@web1.example.com");
  // The body is sent as 8bit, which the client has to announce with BODY=8BITMIME on the MAIL
  // command.
  EXPECT_EQ(r.mailOptions, "BODY=8BITMIME SMTPUTF8");
  EXPECT_EQ(r.rcptTos, "admin@example.com");

  const Parsed p = Parse(r.content);
  // Fatal on a mismatch, since the checks below index the headers up to 10.
  ASSERT_EQ(p.headers.size(), 11U) << r.content;
  const std::vector<std::string> names{"From",
                                       "To",
                                       "Subject",
                                       "Date",
                                       "Message-ID",
                                       "Auto-Submitted",
                                       "X-Trelvik-Host",
                                       "MIME-Version",
                                       "X-Mailer",
                                       "Content-Type",
                                       "Content-Transfer-Encoding"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(p.headers[i].first, names[i]);
  EXPECT_EQ(p.headers[0].second, "vardell@web1.example.com");
  EXPECT_EQ(p.headers[1].second, "admin@example.com");
  EXPECT_EQ(DecodedSubject(p.headers[2].second),
            "Disk space usage has reached the threshold on /home mount point on web1.example.com");
  // The time the alert was queued, not the time it went out.
  EXPECT_EQ(p.headers[3].second, "Tue, 05 Mar 2024 14:07:09 +0000 (UTC)");
  // The 16 hexadecimal digits are not predictable, so a pattern is used; the seconds before them
  // and the host after them are fixed.
  EXPECT_TRUE(std::regex_match(p.headers[4].second, std::regex("<1709647629\\.[0-9a-f]{16}@web1\\.example\\.com>")))
      << p.headers[4].second;
  EXPECT_EQ(p.headers[5].second, "auto-generated");
  EXPECT_EQ(p.headers[6].second, "web1.example.com");
  EXPECT_EQ(p.headers[7].second, "1.0");
  EXPECT_EQ(p.headers[8].second, "trelvik 1.0");
  EXPECT_EQ(p.headers[9].second, "text/plain; charset=\"UTF-8\"");
  EXPECT_EQ(p.headers[10].second, "8bit");
  // The server keeps the line end that the client added after the body.
  EXPECT_EQ(p.body,
            "Disk space usage has reached the specified threshold on host web1.example.com:\r\n"
            "Device name: /dev/sda1\r\n"
            "Mount point: /home\r\n"
            "Capacity: 1000 kilobytes\r\n"
            "Used disk space: 950 kilobytes\r\n"
            "Maximum number of files: 64\r\n"
            "Current number of files: 60\r\n"
            "\r\n"
            "The problem was discovered on Jan 02, 1970 01:01 AM.\r\n");
}

TEST_F(TlsDelivery, AgentAlertsArriveOverTls) {
  ScopedEnv tz("TZ", "UTC");
  // The same server listed twice makes two entries, so two alerts lead to four mails.
  const Mailer m = MakeMailer({{"mail_servers", Entry(good_) + "," + Entry(good_)}, {"email_to", "admin@example.com"}});
  // Here the alerts go through the Courier instead of being sent directly. OnePass() returns the
  // log of the run, which must hold no error line.
  EXPECT_EQ(OnePass(m,
                    [](Courier& c) {
                      c.PostAgentSilent(90061);
                      c.PostAgentResumed(1709647629);
                    })
                .find("level=ERROR"),
            std::string::npos);

  std::vector<ReceivedMail> mails = good_->Take();
  ASSERT_EQ(mails.size(), 4U);  // each alert once per server, as for a service event
  // Each entry has its own sender: the two copies of one alert may come in either order, but
  // per entry the silence comes before its end.
  std::stable_sort(mails.begin(), mails.end(), [](const ReceivedMail& a, const ReceivedMail& b) {
    // Searching the raw message works because the body is sent as 8bit; the subject is in encoded
    // words and could not be searched this way.
    const auto resumed = [](const ReceivedMail& r) { return r.content.find("no status report") == std::string::npos; };
    // false sorts before true, so the two silence mails come first and the two mails about the
    // resumption follow.
    return resumed(a) < resumed(b);
  });
  const std::pair<const char*, const char*> want[] = {
      {"Monitoring on web1.example.com has stopped",
       "The monitoring agent on host web1.example.com has sent no status report since Jan 02, 1970 01:01 AM.\r\n"
       "Alerts for this host are paused until it reports again.\r\n"},
      {"Monitoring on web1.example.com has resumed",
       "The monitoring agent on host web1.example.com is reporting again since Mar 05, 2024 02:07 PM.\r\n"},
  };
  for (std::size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(i);
    const ReceivedMail& r = mails[i];
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.mailFrom, "vardell@web1.example.com");
    EXPECT_EQ(r.rcptTos, "admin@example.com");
    const Parsed p = Parse(r.content);
    ASSERT_EQ(p.headers.size(), 11U) << r.content;
    EXPECT_EQ(p.headers[0], (std::pair<std::string, std::string>{"From", "vardell@web1.example.com"}));
    EXPECT_EQ(p.headers[1], (std::pair<std::string, std::string>{"To", "admin@example.com"}));
    // After sorting, mails 0 and 1 belong to want[0] and mails 2 and 3 to want[1], which is what i
    // / 2 gives.
    EXPECT_EQ(DecodedSubject(p.headers[2].second), want[i / 2].first);
    EXPECT_EQ(p.body, want[i / 2].second);
  }
}

// The placeholders are filled after the lookup, in the translated text.
TEST_F(TlsDelivery, AgentAlertsInThePanelsLanguage) {
  ScopedEnv tz("TZ", "UTC");
  ASSERT_TRUE(i18n::installLocale("de_DE"));
  // The destructor also runs when a failed ASSERT leaves the test early. Without it, later tests
  // in the same process would get German texts.
  struct NoCatalogueAfterwards {
    ~NoCatalogueAfterwards() { i18n::installLocale("none"); }
  } reset;
  const Mailer m = MakeMailer({{"mail_servers", Entry(good_)}});
  // Sent directly and one after the other, so mails[0] is the silence and mails[1] its end, with
  // no sorting needed.
  for (const Alert& a : {m.agentSilentAlert(90061), m.agentResumedAlert(90061)}) {
    ASSERT_TRUE(m.sendOnce(Entry(good_), a.subject, m.compose(a, 90061)).status.has_value());
  }

  const std::vector<ReceivedMail> mails = good_->Take();
  ASSERT_EQ(mails.size(), 2U);
  const Parsed silent = Parse(mails[0].content);
  ASSERT_EQ(silent.headers.size(), 11U);
  EXPECT_EQ(DecodedSubject(silent.headers[2].second), "Die Überwachung auf web1.example.com wurde unterbrochen");
  EXPECT_EQ(silent.body,
            "Der Überwachungsagent auf dem Host web1.example.com hat seit Jan 02, 1970 01:01 AM keinen Statusbericht "
            "gesendet.\r\nWarnmeldungen für diesen Host sind ausgesetzt, bis er sich wieder meldet.\r\n");
  const Parsed resumed = Parse(mails[1].content);
  ASSERT_EQ(resumed.headers.size(), 11U);
  EXPECT_EQ(DecodedSubject(resumed.headers[2].second), "Die Überwachung auf web1.example.com wurde wieder aufgenommen");
  EXPECT_EQ(resumed.body,
            "Der Überwachungsagent auf dem Host web1.example.com sendet seit Jan 02, 1970 01:01 AM wieder "
            "Statusberichte.\r\n");
}

TEST_F(TlsDelivery, BodyAndSubjectSurviveTheWireUnchanged) {
  const Mailer m = MakeMailer({{"mail_servers", Entry(good_)}});
  // With 150 extra letters the subject is longer than one encoded word may be, so it has to be
  // divided and folded. The umlaut and the dash take several bytes each.
  const std::string subject = "Speicherplatz auf /home über dem Schwellenwert – " + std::string(150, 'x');
  // In SMTP a line holding a single dot ends the message, so leading dots must be doubled on
  // sending and restored on receipt. The last line has no line end, and the client adds one.
  const std::string body = ".leading dot\r\n..two dots\r\n.\r\nÜmlaut line\r\nlast";
  ASSERT_TRUE(m.sendMessage(Entry(good_), subject, body).has_value());
  const auto mails = good_->Take();
  ASSERT_EQ(mails.size(), 1U);
  const Parsed p = Parse(mails[0].content);
  ASSERT_EQ(p.headers.size(), 11U);
  EXPECT_EQ(DecodedSubject(p.headers[2].second), subject);
  EXPECT_EQ(p.body, body + "\r\n");
}

// A service event goes to each entry, a disk event to one entry although two are configured.
TEST_F(TlsDelivery, ServiceAlertOncePerAcceptingServerDiskAlertOnce) {
  const Mailer m = MakeMailer({{"mail_servers", Entry(good_) + ", " + Entry(good_)}});
  const ServiceEvent s{0, 1, ServiceEventName("RECOVER_WORK"), "mysql"};
  EXPECT_EQ(OnePass(m, [&s](Courier& c) { c.PostServiceEvent(s); }).find("level=ERROR"), std::string::npos);
  const auto serviceMails = good_->Take();
  ASSERT_EQ(serviceMails.size(), 2U);
  // The same bytes through each entry: Date and Message-ID were fixed when the alert was queued.
  EXPECT_EQ(serviceMails[0].content, serviceMails[1].content);

  const DiskEvent d{0, DiskEventName("MOUNTED"), "/dev/sdc", {}, {}, {}, {}, {}};
  EXPECT_EQ(OnePass(m, [&d](Courier& c) { c.PostDiskEvent(d); }).find("level=ERROR"), std::string::npos);
  // The service mails were already taken above, so this counts the disk alert alone.
  EXPECT_EQ(good_->Take().size(), 1U);
}

// Both cases present a certificate from the trusted authority; what fails is the match between the
// certificate and the host part of the entry.
TEST_F(TlsDelivery, CertificateNotValidForTheEntryFailsTheAttempt) {
  struct Case {
    const char* label;
    std::string entry;
    std::string why;
  };
  const Case cases[] = {
      {"certificate for another name", Entry(wrongName_), "hostname mismatch"},
      {"address entry, certificate has only a name", Entry(good_, "127.0.0.1"), "IP address mismatch"},
  };
  // Every peer here is on loopback, which mail_tls=auto does not verify: these check what
  // verifying does, as it does for every entry on another host.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Mailer m = MakeMailer({{"mail_servers", c.entry}, {"mail_tls", "verify"}});
    const auto sent = m.sendMessage(c.entry, "s", "b");
    // Fatal, because error() below may be read only if sending failed.
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().text.starts_with("tls: ")) << sent.error().text;
    EXPECT_NE(sent.error().text.find(c.why), std::string::npos) << sent.error().text;
    // What would change it is named.
    EXPECT_TRUE(sent.error().text.ends_with(
        " (verified because mail_tls=verify; mail_tls=auto does not verify a loopback entry)"))
        << sent.error().text;
  }
  // Neither peer got a message: after the failed check the client did not fall back to sending in
  // plain text.
  EXPECT_TRUE(wrongName_->Take().empty());
  EXPECT_TRUE(good_->Take().empty());
}

TEST_F(TlsDelivery, UntrustedAuthorityFailsTheAttempt) {
  // A trust store without the test authority: the chain cannot be built.
  ScopedEnv untrusted("SSL_CERT_FILE", certs_->servers.at("mail.other.test").cert);
  const Mailer m = MakeMailer({{"mail_servers", Entry(good_)}, {"mail_tls", "verify"}});
  const auto sent = m.sendMessage(Entry(good_), "s", "b");
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().text.find("unable to get local issuer certificate"), std::string::npos) << sent.error().text;
  EXPECT_TRUE(good_->Take().empty());
}

// The host's own MTA as a distribution packages it: STARTTLS with a self-signed certificate
// for the host's name, reached as localhost. Here: a certificate for another name, from an
// authority the client does not trust.
TEST_F(TlsDelivery, TheTlsPolicyDecidesOnALoopbackEntry) {
  ScopedEnv untrusted("SSL_CERT_FILE", certs_->servers.at("mail.other.test").cert);
  struct Case {
    const char* tls;
    bool delivered;
    bool encrypted;
    const char* logged;  // the INFO line of the entry's first encrypted session, or the error
  };
  // "auto" encrypts without verifying, "verify" and "required" both refuse this certificate, and
  // "off" delivers in plain text and logs nothing about a certificate.
  const Case cases[] = {
      {"auto", true, true, "msg=\"Mail server certificate not verified on loopback\""},
      {"verify", false, false,
       "not accepted: unable to get local issuer certificate (verified because mail_tls=verify;"},
      {"required", false, false,
       "not accepted: unable to get local issuer certificate (verified because mail_tls=required;"},
      {"off", true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls);
    const std::string entry = Entry(wrongName_);
    const Mailer m = MakeMailer({{"mail_servers", entry}, {"mail_tls", c.tls}});
    const std::string log = OnePass(m, [](Courier& courier) {
      // Two events make two deliveries through one entry, which is needed to see that the
      // certificate line is not repeated.
      courier.PostServiceEvent(ServiceEvent{0, 1, ServiceEventName("NONWORK"), "nginx"});
      courier.PostServiceEvent(ServiceEvent{0, 1, ServiceEventName("RECOVER_WORK"), "nginx"});
    });
    // Also empties the peer for the next case; SetUp() does that for good_ only.
    const auto mails = wrongName_->Take();
    ASSERT_EQ(mails.size(), c.delivered ? 2U : 0U) << log;
    for (const ReceivedMail& mail : mails) EXPECT_EQ(mail.tls, c.encrypted);
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // Once per entry, however many sessions it has.
    const std::string info = "Mail server certificate";
    const auto first = log.find(info);
    // If the text is absent, first is already npos and the check holds. Otherwise the search goes
    // on one character further and must find no second occurrence.
    EXPECT_EQ(first == std::string::npos ? first : log.find(info, first + 1), std::string::npos) << log;
    if (c.encrypted) {
      // The single case with an encrypted delivery is "auto", hence the fixed policy name in the
      // expected text.
      EXPECT_NE(log.find("server=" + entry + " mail_tls=auto"), std::string::npos) << log;
    }
  }
}

TEST_F(TlsDelivery, AVerifiedSessionSaysSoOnce) {
  // Here the authority is trusted and the name matches, so the strict policy lets the mail
  // through.
  const Mailer m = MakeMailer({{"mail_servers", Entry(good_)}, {"mail_tls", "required"}});
  const std::string log = OnePass(m, [](Courier& courier) {
    courier.PostServiceEvent(ServiceEvent{0, 1, ServiceEventName("NONWORK"), "nginx"});
  });
  EXPECT_EQ(good_->Take().size(), 1U);
  EXPECT_NE(
      log.find("level=INFO msg=\"Mail server certificate verified\" server=" + Entry(good_) + " mail_tls=required"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace mailer
