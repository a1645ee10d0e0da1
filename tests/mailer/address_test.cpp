/*
 * Checks how a mail server entry is split into host and port, and which hosts count as loopback.
 * splitHostPort() demands a port, while serverAddress() fills in port 25 when a plain or bracketed
 * host has none and puts its own prefix before the error text. The tables pin the exact error
 * texts, so a change of wording fails here too.
 */
#include "mailer/address.h"

#include <gtest/gtest.h>

namespace mailer {
namespace {

// When host is set, port must be set too, since both go into a HostPort; otherwise error must be
// set. An empty host is a valid result and differs from nullptr: ":2525" splits into "" and
// "2525".
struct Case {
  const char* entry;
  const char* host;  // nullptr: the entry is refused
  const char* port;
  const char* error;
};

TEST(ServerAddress, SplitsEntriesLikeHostPortPairs) {
  // A refused entry is reported with the error of the entry as written, not of one with a port
  // added: "a[b" lacks a port, although "a[b:25" fails on its bracket. Likewise "[]" is refused,
  // while "[]:25" gives an empty host.
  const Case cases[] = {
      {"relay1:587", "relay1", "587", nullptr},
      {"relay2", "relay2", "25", nullptr},
      {"localhost:25", "localhost", "25", nullptr},
      {"[::1]", "::1", "25", nullptr},
      {"[::1]:2525", "::1", "2525", nullptr},
      {"[fe80::1%eth0]:26", "fe80::1%eth0", "26", nullptr},
      {"mail.example.com:smtp", "mail.example.com", "smtp", nullptr},
      {"192.0.2.7", "192.0.2.7", "25", nullptr},
      // A first split that works is taken as it comes, empty parts included.
      {":2525", "", "2525", nullptr},
      {"relay:", "relay", "", nullptr},
      {"[]:25", "", "25", nullptr},
      {"", nullptr, nullptr, "invalid mail server address: missing port in address"},
      {"[]", nullptr, nullptr, "invalid mail server address: address []: missing port in address"},
      {"::1", nullptr, nullptr, "invalid mail server address: address ::1: too many colons in address"},
      {"a:b:c", nullptr, nullptr, "invalid mail server address: address a:b:c: too many colons in address"},
      {"[::1", nullptr, nullptr, "invalid mail server address: address [::1: missing ']' in address"},
      {"[::1]x", nullptr, nullptr, "invalid mail server address: address [::1]x: missing port in address"},
      {"[::1]:x:25", nullptr, nullptr, "invalid mail server address: address [::1]:x:25: too many colons in address"},
      {"a[b", nullptr, nullptr, "invalid mail server address: address a[b: missing port in address"},
      {"a[b:25", nullptr, nullptr, "invalid mail server address: address a[b:25: unexpected '[' in address"},
      {"ab]:25", nullptr, nullptr, "invalid mail server address: address ab]:25: unexpected ']' in address"},
      {"[a]]:25", nullptr, nullptr, "invalid mail server address: address [a]]:25: missing port in address"},
      {"[a]:2]5", nullptr, nullptr, "invalid mail server address: address [a]:2]5: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = serverAddress(c.entry);
    if (c.host != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, (HostPort{c.host, c.port}));
    } else {
      ASSERT_FALSE(got.has_value()) << got->host << " " << got->port;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

// Without serverAddress() there is no default port, so "relay" alone is an error here. A colon
// with nothing after it does count as a port, an empty one.
TEST(SplitHostPort, ErrorTextsNameTheEntryUnlessEmpty) {
  EXPECT_EQ(splitHostPort("").error().text, "missing port in address");
  EXPECT_EQ(splitHostPort("relay").error().text, "address relay: missing port in address");
  EXPECT_EQ(splitHostPort("[x]y:1").error().text, "address [x]y:1: missing port in address");
  EXPECT_EQ(*splitHostPort("[x]:"), (HostPort{"x", ""}));
}

TEST(IsLoopbackHost, ByTheTextAlone) {
  struct Host {
    const char* host;
    bool loopback;
  };
  // Names match in any letter case and with a final dot, and IPv6 in a longer spelling such as
  // "0:0::1". The short form "127.1" and the IPv4-mapped address are not accepted. A host with its
  // port still attached fails, so callers must split the entry first.
  const Host cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"0:0::1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"mail.example.com", false},
      {"localhost.example.com", false},
      {"::", false},
      {"::ffff:127.0.0.1", false},
      {"127.1", false},
      {"", false},
      {"localhost:25", false},
  };
  for (const Host& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace mailer
