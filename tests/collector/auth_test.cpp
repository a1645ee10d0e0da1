#include "collector/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "util/strings.h"

namespace collector {
namespace {

std::string Basic(std::string_view pair) { return "Basic " + util::Base64Encode(pair); }

TEST(Credentials, TheTestAsWritten) {
  const std::string user = "monit", pass = "s3cr:et";
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {Basic("monit:s3cr:et"), true},                                            // password may hold colons
      {"Basic" + util::Base64Encode("monit:s3cr:et"), true},                     // no blank needed
      {"Basic    " + util::Base64Encode("monit:s3cr:et") + "  ", true},          // blanks trimmed
      {"Basic " + util::Base64Encode("monit:s3cr:et").insert(4, "\r\n"), true},  // CR LF skipped
      {"basic " + util::Base64Encode("monit:s3cr:et"), false},                   // scheme is case-sensitive
      {Basic("Monit:s3cr:et"), false},                                           // user case counts
      {Basic("monit:s3cr:e"), false},
      {Basic("monit:s3cr:et "), false},
      {Basic("monits3cr:et"), false},  // first colon splits
      {Basic("monit"), false},         // no colon
      {"Basic", false},
      {"Basi", false},
      {"", false},
      {"Basic bW9uaXQ6czNjcjpldA", false},        // fill characters missing
      {"Basic bW9uaXQ6czNjcjpldA==bW9u", false},  // text after the fill
      {"Basic bW9uaXQ6czNjcjpldA=!", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credentialsMatch(c.header, user, pass), c.ok) << c.header;
  }
}

TEST(Credentials, EmptyCredentialsNeedAColonOnly) {
  EXPECT_TRUE(credentialsMatch(Basic(":"), "", ""));
  EXPECT_FALSE(credentialsMatch("Basic ", "", ""));
}

TEST(AuthMiddleware, RefusesWith401AndNoChallenge) {
  bool called = false;
  authMiddleware auth{[&](Request&) {
                        called = true;
                        return Response{};
                      },
                      "u", "p"};
  Request req;
  req.method = "PUT";  // the credential test comes before the method
  const Response r = auth.serveHTTP(req);
  EXPECT_FALSE(called);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Failed to authenticate\n");
  for (const auto& [name, value] : r.headers) EXPECT_NE(name, "WWW-Authenticate");

  req.authorization = Basic("u:p");
  EXPECT_EQ(auth.serveHTTP(req).status, 200);
  EXPECT_TRUE(called);
}

// The agent's own encoding passes without decoding; the outcome is the decoding's in every case.
TEST(AuthMiddleware, TheAgentsEncodingAndEveryOtherFormAgree) {
  struct Case {
    std::string user, pass;
    std::optional<std::string> authorization;
    int status;
  };
  const Case cases[] = {
      {"monit", "s3cret", Basic("monit:s3cret"), 200},                            // as the agent sends it
      {"monit", "s3cret", "Basic   " + util::Base64Encode("monit:s3cret"), 200},  // decoded
      {"monit", "s3cret", Basic("monit:s3creT"), 401},                            // same length, one byte off
      {"monit", "s3cret", Basic("monit:s3cret "), 401},
      {"monit", "s3cret", std::nullopt, 401},
      {"", "", Basic(":"), 200},
      {"", "", std::nullopt, 401},
      {"", "", std::string(), 401},
      {"a:b", "c", Basic("a:b:c"), 401},  // the first colon ends the name: never a match
      {"a:b", "c", std::nullopt, 401},
  };
  for (const Case& c : cases) {
    authMiddleware auth{[](Request&) { return Response{}; }, c.user, c.pass};
    Request req;
    req.authorization = c.authorization;
    EXPECT_EQ(auth.serveHTTP(req).status, c.status) << c.user << " " << c.authorization.value_or("<none>");
  }
}

// A refusal leaves one WARN line: where the request came from, the user name it gave and why
// it was refused; the password given never appears.
TEST(RefusalLog, NamesThePeerTheUserAndTheReasonNeverThePassword) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::string line;  // after "level=WARN msg=... peer=10.0.0.7:40312 "
  };
  const std::vector<Case> cases = {
      {"wrong password", Basic("monit:hunter2"), "user=monit reason=\"wrong password\""},
      {"password missing in the panel", Basic("monit:"), "user=monit reason=\"wrong password\""},
      {"wrong user", Basic("admin:hunter2"), "user=admin reason=\"wrong user name\""},
      {"no header", std::nullopt, "user=\"\" reason=\"no credentials\""},
      {"another scheme", "Bearer hunter2", "user=\"\" reason=\"not Basic credentials\""},
      {"long user name, cut", Basic(std::string(100, 'u') + ":hunter2"),
       "user=" + std::string(64, 'u') + " reason=\"wrong user name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    RefusalLog refusals;
    authMiddleware auth{[](Request&) { return Response{}; }, "monit", "s3cret", &refusals};
    Request req;
    req.peerAddress = "10.0.0.7";
    req.peerPort = 40312;
    req.authorization = c.authorization;
    EXPECT_EQ(auth.serveHTTP(req).status, 401);
    EXPECT_EQ(log.Lines(), std::vector<std::string>({"level=WARN msg=\"Refused a request with wrong credentials\" "
                                                     "peer=10.0.0.7:40312 " +
                                                     c.line}));
    EXPECT_EQ(log.Text().find("hunter2"), std::string::npos);
  }
}

// A flood of wrong posts writes 3 lines a second per address, then one count per address.
TEST(RefusalLog, AFloodIsCutToThreeLinesASecondPerAddressAndCounted) {
  test_support::LogCapture log;
  RefusalLog refusals;
  int armed = 0;
  refusals.onLeftOut([&armed] { ++armed; });
  const auto t0 = RefusalLog::Clock::now();
  Request req;
  req.authorization = Basic("monit:wrong");
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    req.peerAddress = address;
    for (int i = 0; i < 10; ++i) refusals.refused(req, "monit", "right", t0);
  }
  EXPECT_EQ(armed, 1) << "the summary is asked for once";
  EXPECT_TRUE(refusals.summarise());
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 8u) << log.Text();
  EXPECT_EQ(lines[2],
            "level=WARN msg=\"Refused a request with wrong credentials\" peer=127.0.0.1:0 user=monit "
            "reason=\"wrong password\"");
  std::vector<std::string> counts(lines.end() - 2, lines.end());
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts,
            std::vector<std::string>({
                "level=WARN msg=\"More requests with wrong credentials were left out\" address=127.0.0.1 count=7",
                "level=WARN msg=\"More requests with wrong credentials were left out\" address=127.0.0.2 count=7",
            }));
  // A second later the addresses may write again; once they are quiet, nothing is tracked.
  req.peerAddress = "127.0.0.1";
  refusals.refused(req, "monit", "right", t0 + std::chrono::seconds(1));
  EXPECT_EQ(log.Lines().size(), 9u);
  EXPECT_TRUE(refusals.summarise());
  EXPECT_FALSE(refusals.summarise());
  EXPECT_EQ(log.Lines().size(), 9u);
}

}  // namespace
}  // namespace collector
