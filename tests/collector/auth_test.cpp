#include "collector/auth.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace collector
