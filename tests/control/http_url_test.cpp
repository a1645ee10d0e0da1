// The heartbeat URL: its parts, what is refused (nothing that could end a request line gets
// in), and the request each service's form makes, healthy and failing.
#include "control/http_url.h"

#include <gtest/gtest.h>

namespace control {
namespace {

using Form = HttpUrl::Form;

TEST(HttpUrl, PartsOfTheUrlsOfEachService) {
  struct Case {
    const char* url;
    HttpUrl want;
  };
  // The scheme is matched in any case and sets the default port, 443 or 80. The fragment is
  // dropped, an IPv6 host loses its brackets and an empty path becomes "/". The form follows the
  // path: "/api/push/" gives UptimeKuma even on a bare address.
  const Case cases[] = {
      {"https://hc-ping.com/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278",
       {true, "hc-ping.com", "443", "/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278", "", Form::Healthchecks}},
      {"HTTP://127.0.0.1:8000/ping/abc?rid=1#frag",
       {false, "127.0.0.1", "8000", "/ping/abc", "rid=1", Form::Healthchecks}},
      {"http://[::1]:3001/api/push/Xy12?status=up&msg=OK&ping=",
       {false, "::1", "3001", "/api/push/Xy12", "status=up&msg=OK&ping=", Form::UptimeKuma}},
      {"http://example.com", {false, "example.com", "80", "/", "", Form::Healthchecks}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseHttpUrl(c.url);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
  // Ports 0 and 65536 lie just outside the valid range. Spaces, line ends and non-ASCII letters
  // are refused, not escaped.
  for (const char* bad : {"", "ftp://example.com/", "example.com/ping", "http://", "http://:80/", "http://a:0/",
                          "http://a:65536/", "http://a:x/", "http://user:pw@example.com/", "http://[::1/",
                          "http://example.com/a b", "http://example.com/a\r\nX-Injected: 1", "http://exämple.com/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHttpUrl(bad).has_value());
  }
}

TEST(HttpUrl, EachFormsRequestHealthyAndFailing) {
  const HttpUrl hc = *ParseHttpUrl("https://hc-ping.com/uuid?rid=7");
  EXPECT_EQ(heartbeatRequest(hc, std::nullopt), (HeartbeatRequest{"GET", "/uuid?rid=7", ""}));
  // The failure suffix goes on the path, before the query, and the reason travels as the body.
  EXPECT_EQ(heartbeatRequest(hc, "no report for 400 s"),
            (HeartbeatRequest{"POST", "/uuid/fail?rid=7", "no report for 400 s"}));
  const HttpUrl slash = *ParseHttpUrl("http://127.0.0.1:8000/ping/abc/");
  // The slash at the end is not doubled.
  EXPECT_EQ(heartbeatRequest(slash, "x").target, "/ping/abc/fail");

  // The URL's own status, msg and ping are replaced, while keep=1 stays and moves to the front.
  // The reason goes into msg percent-encoded: ": " becomes "%3A%20".
  const HttpUrl kuma = *ParseHttpUrl("http://kuma:3001/api/push/Xy12?status=up&msg=OK&ping=&keep=1");
  EXPECT_EQ(heartbeatRequest(kuma, std::nullopt),
            (HeartbeatRequest{"GET", "/api/push/Xy12?keep=1&status=up&msg=OK&ping=", ""}));
  EXPECT_EQ(
      heartbeatRequest(kuma, "outbox: oldest alert waiting 700 s"),
      (HeartbeatRequest{
          "GET", "/api/push/Xy12?keep=1&status=down&msg=outbox%3A%20oldest%20alert%20waiting%20700%20s&ping=", ""}));
}

}  // namespace
}  // namespace control
