#include "collector/routes.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

std::string Header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST(CleanPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},           {"", "/"},         {"/collector", "/collector"}, {"//collector", "/collector"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"}, {"/../a", "/a"},              {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"}, {"a", "/a"},       {"/.", "/"},                  {"/a/..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

class RoutesTest : public ::testing::Test {
 protected:
  Routes routes{[](Request&) {
                  Response r;
                  r.body = "posted";
                  return r;
                },
                Liveness};

  Response Serve(std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    return routes.ServeHTTP(req);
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
  EXPECT_EQ(Serve("PUT", "/a/../b").status, 301);
}

}  // namespace
}  // namespace collector
