// The route table: every path, by method.
//
// Routes::serveHTTP() — cleans the path (301 to the clean form when it differs), then
//                       POST to the report handler, GET and HEAD to the liveness answer,
//                       anything else 405.
// cleanPath()         — the clean form of a request path ("//a/./b/../c" -> "/a/c").
// liveness()          — 200 "ok".
#pragma once

#include <string>
#include <string_view>

#include "collector/http_types.h"

namespace collector {

std::string cleanPath(std::string_view path);
Response liveness(Request& req);

struct Routes {
  Handler post;
  Handler get;

  Response serveHTTP(Request& req) const;
};

}  // namespace collector
