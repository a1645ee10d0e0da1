/*
 * Runs request targets through cleanPath alone and then through a Routes object holding a POST
 * handler that answers "posted" and the liveness handler. The fixture's Serve builds a request
 * from a method and a raw target, so each test sees cleaning, redirect and method choice together.
 * No socket is involved: serveHTTP is called directly and its Response inspected.
 */
#include "collector/routes.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

std::string Header(const Response& r, std::string_view name) {
  if (name == "Content-Type") return r.contentType.empty() ? "<none>" : std::string(r.contentType);
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST(CleanPath, Table) {
  // A segment counts as dots only when it is nothing but dots, encoded or not: "/a/.%2e/b" loses
  // "a" and gives "/b", while "/%2ex" keeps its text undecoded.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/collector", "/collector"},
      {"//collector", "/collector"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"a", "/a"},
      {"/.", "/"},
      {"/a/..", "/"},
      // Percent-encoded dots are dots.
      {"/%2e%2e/x", "/x"},
      {"/a/%2E/b", "/a/b"},
      {"/a/.%2e/b", "/b"},
      {"/a/%2e./b", "/b"},
      {"/%2ex", "/%2ex"},
      {"/a%2e%2e", "/a%2e%2e"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

class RoutesTest : public ::testing::Test {
 protected:
  Routes routes{[](Request&) {
                  Response r;
                  r.body = "posted";
                  return r;
                },
                liveness};

  Response Serve(std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    return routes.serveHTTP(req);
  }
};

TEST_F(RoutesTest, MethodsOnAnyPath) {
  EXPECT_EQ(Serve("POST", "/collector").body, "posted");
  const Response get = Serve("GET", "/anything?x=1");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "ok");
  EXPECT_EQ(Header(get, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Serve("HEAD", "/").status, 200);

  const Response put = Serve("PUT", "/");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(Header(put, "Allow"), "GET, HEAD, POST");
  EXPECT_EQ(put.body, "Method Not Allowed\n");
  EXPECT_EQ(Header(put, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(put, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(RoutesTest, UncleanPathsRedirectBeforeRouting) {
  const Response r = Serve("POST", "//collector/./x?y=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(Header(r, "Location"), "/collector/x?y=1");
  // PUT would get 405 on a clean path; the 301 shows the path is checked before the method.
  EXPECT_EQ(Serve("PUT", "/a/../b").status, 301);
}

TEST_F(RoutesTest, AbsoluteFormTargetsAreRoutedByTheirPath) {
  EXPECT_EQ(Serve("POST", "https://127.0.0.1:8443/collector").body, "posted");
  EXPECT_EQ(Serve("GET", "HTTP://localhost/").body, "ok");
  EXPECT_EQ(Serve("GET", "https://localhost").body, "ok");
  const Response r = Serve("POST", "https://127.0.0.1:8443/a/%2e%2e/collector?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(Header(r, "Location"), "/collector?x=1");
}

}  // namespace
}  // namespace collector
