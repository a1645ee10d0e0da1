// The Basic-credential check in front of every route.
//
// authMiddleware::serveHTTP() — passes the request on with valid credentials, else 401.
// credentialsMatch()          — the credential test for one Authorization value.
#pragma once

#include <string>
#include <string_view>

#include "collector/http_types.h"

namespace collector {

bool credentialsMatch(std::string_view authorization, std::string_view user, std::string_view pass);

struct authMiddleware {
  Handler handler;
  std::string user;
  std::string pass;

  Response serveHTTP(Request& req) const;
};

}  // namespace collector
