// The collector's view of one HTTP exchange, free of any server library, so that the
// handlers are plain functions that tests can call directly.
//
// Request     — the client's address and port, method, target, the Authorization value, the
//               declared length and the body.
// Handler     — what the server calls for each request, on its event loop.
// Deferred    — the answer of a handler whose work blocks (the body, the database, the
//               outbox): the server reads the whole body on its loop (at most `bodyLimit`
//               bytes; a body declared longer is left unread), then runs `work` on a worker
//               thread with it and sends what it returns. A handler returns it where it
//               returns a Response.
// Response    — status, content type, extra headers and body; closeAfter ends the connection
//               once sent; deferred, when set, is the real handler's work (see Deferred). The
//               content type is one of a few fixed texts (kPlainText, say), so it is a view of
//               a constant: a liveness answer is built without touching the heap.
// errorText() — the short-text answer form: plain text, nosniff, the text and a line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/stream.h"

namespace collector {

struct Request {
  std::string peerAddress;  // the client's, as in "127.0.0.1"
  std::uint16_t peerPort = 0;
  std::string method;
  std::string target;
  std::optional<std::string> authorization;    // first Authorization header, if any
  std::optional<std::uint64_t> contentLength;  // absent for chunked bodies
  util::ByteSource* body = nullptr;            // never null while a handler runs; read whole
                                               // before a Deferred's work runs
};

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct Response;
using Handler = std::function<Response(Request&)>;

struct Deferred {
  Handler work;
  std::size_t bodyLimit = 0;  // bytes of the body read for `work`
};

struct Response {
  Response() = default;
  // Implicit, so that a handler whose work blocks says `return Deferred{...};`.
  Response(Deferred d) : deferred(std::move(d)) {}

  int status = 200;
  std::string_view contentType;  // a constant's text; none when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closeAfter = false;
  std::optional<Deferred> deferred;
};

inline Response errorText(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.contentType = kPlainText;
  r.headers = {{"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

}  // namespace collector
