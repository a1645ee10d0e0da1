// The HTTPS server with short limits, over real TLS on loopback: deadlines cut stuck
// clients, a full table makes room from waiting connections, blocking handlers run on the
// workers with the whole body read for them on the loop, and the loop's stop() lets a request
// finish, or gives up on it at the drain limit. How a connection ends on the wire: an orderly
// close with close_notify, a cut one without; a malformed request line refused at once.
#include "collector/https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/certificates.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The whole body the work was handed, read in pieces of `piece` bytes.
util::Result<std::string> ReadBody(Request& r, std::size_t piece) {
  std::string body;
  std::vector<char> buf(piece);
  for (;;) {
    TRY(const std::size_t n, r.body->Read(buf));
    if (n == 0) return body;
    body.append(buf.data(), n);
  }
}

class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto certs = test_support::MakeCertificates(dir_.path(), {"localhost"});
    ASSERT_FALSE(HasFailure()) << "no test certificate";
    cert_ = certs.servers.at("localhost").certAndKey;
    certOnly_ = certs.servers.at("localhost").cert;
  }
  void TearDown() override { Stop(); }

  void Start(ServerLimits limits, Handler handler, std::chrono::milliseconds drain = 90s) {
    loop_ = std::make_unique<EventLoop>(8, drain);
    auto s = HttpsServer::listen(*loop_, "127.0.0.1", "0", cert_, std::move(handler), limits);
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
    serving_ = std::thread([this] { served_ = loop_->run(); });
  }

  // Stops the loop and waits for run() to return; the server and the loop stay.
  void Stop() {
    if (!loop_) return;
    loop_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // A TLS client; returns the whole answer, or what came before the server closed.
  struct Client {
    asio::io_context ioc;
    ssl::context ctx{ssl::context::tls_client};
    ssl::stream<tcp::socket> stream{ioc, ctx};

    bool Connect(std::uint16_t port) {
      boost::system::error_code ec;
      stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) return false;
      stream.handshake(ssl::stream_base::client, ec);
      return !ec;
    }
    std::string Exchange(const std::string& request) {
      boost::system::error_code ec;
      asio::write(stream, asio::buffer(request), ec);
      std::string out;
      char buf[4096];
      for (;;) {
        const std::size_t n = stream.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec || out.find("\r\n\r\n") != std::string::npos) break;
      }
      return out;
    }
    // Everything until the server's end, and how it ended: eof after its close_notify,
    // stream_truncated when the connection ended without one.
    boost::system::error_code ReadToEnd(std::string* got = nullptr) {
      boost::system::error_code ec;
      char buf[4096];
      while (!ec) {
        const std::size_t n = stream.read_some(asio::buffer(buf), ec);
        if (got != nullptr) got->append(buf, n);
      }
      return ec;
    }
    // Exchange(), then reads on until `text` has come or the server closes.
    std::string ExchangeUntil(const std::string& request, const std::string& text) {
      std::string out = Exchange(request);
      while (out.find(text) == std::string::npos) {
        const std::string more = Exchange("");
        if (more.empty()) break;
        out += more;
      }
      return out;
    }
  };

  test_support::TempDir dir_;
  std::string cert_;      // certificate and key
  std::string certOnly_;  // the certificate without its key
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<HttpsServer> server_;  // declared after the loop: destroyed before it
  std::thread serving_;
  util::Status served_;
};

Response Ok(Request&) {
  Response r;
  r.body = "ok";
  return r;
}

const std::string kGet = "GET /0 HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGetAndClose = "GET /0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(HttpsServerTest, ListenFailsOnAMissingOrKeylessCertificate) {
  EventLoop loop;
  auto missing = HttpsServer::listen(loop, "127.0.0.1", "0", dir_.File("none.pem"), Ok);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir_.File("none.pem") + ": No such file or directory");
  auto keyless = HttpsServer::listen(loop, "127.0.0.1", "0", certOnly_, Ok);
  EXPECT_FALSE(keyless);
}

TEST_F(HttpsServerTest, AStuckClientIsCutAtTheFirstRequestDeadline) {
  ServerLimits limits;
  limits.firstRequest = 300ms;
  Start(limits, Ok);
  // Connected but silent: the handshake deadline ends it.
  tcp::iostream raw;
  raw.connect("127.0.0.1", std::to_string(server_->port()));
  ASSERT_TRUE(raw);
  const auto t0 = std::chrono::steady_clock::now();
  raw.get();  // blocks until the server closes
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  // After TLS, half a header and then nothing: cut too.
  Client c;
  ASSERT_TRUE(c.Connect(server_->port()));
  const std::string answer = c.Exchange("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(answer, "");
}

TEST_F(HttpsServerTest, AtTheCapAWaitingConnectionGivesWayToANewcomer) {
  ServerLimits limits;
  limits.maxConnections = 1;
  Start(limits, Ok);
  Client first;
  ASSERT_TRUE(first.Connect(server_->port()));
  EXPECT_NE(first.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);

  // The first connection idles between requests, so the newcomer takes its place at once.
  Client second;
  ASSERT_TRUE(second.Connect(server_->port()));
  EXPECT_NE(second.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);
  EXPECT_EQ(first.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
}

TEST_F(HttpsServerTest, WorkRunsOnAWorkerWithTheWholeBodyReadOnTheLoop) {
  std::atomic<bool> onLoopThread{true};
  const auto loopThread = std::make_shared<std::thread::id>();
  Start({}, [&, loopThread](Request& req) -> Response {
    *loopThread = std::this_thread::get_id();
    // The loop refuses to block on the body...
    char probe[1];
    if (req.body->Read(probe) || !req.contentLength) return errorText(500, "read on the loop");
    return Deferred{[&, loopThread](Request& r) -> Response {
                      onLoopThread = std::this_thread::get_id() == *loopThread;
                      auto body = ReadBody(r, 1000);
                      if (!body) return errorText(500, body.error().text);
                      Response resp;
                      resp.body = std::to_string(body->size()) + " " + body->substr(0, 5);
                      return resp;
                    },
                    512000};
  });
  Client c;
  ASSERT_TRUE(c.Connect(server_->port()));
  const std::string body = "hello" + std::string(300000, 'x');
  const std::string answer = c.Exchange("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_NE(answer.find("100 Continue"), std::string::npos);
  std::string rest = c.Exchange(body);
  while (rest.find("hello") == std::string::npos) {
    const std::string more = c.Exchange("");
    if (more.empty()) break;
    rest += more;
  }
  EXPECT_NE(rest.find("200 OK"), std::string::npos) << rest;
  EXPECT_NE(rest.find("300005 hello"), std::string::npos) << rest;
  EXPECT_FALSE(onLoopThread);
}

TEST_F(HttpsServerTest, ACertificateThatFailsToLoadLeavesTheOldOneServing) {
  Start({}, Ok);
  EXPECT_FALSE(server_->reloadCertificate(certOnly_));  // no key in it
  EXPECT_FALSE(server_->reloadCertificate(dir_.File("none.pem")));
  ASSERT_TRUE(server_->reloadCertificate(cert_));
  Client c;
  ASSERT_TRUE(c.Connect(server_->port()));
  EXPECT_NE(c.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);
}

TEST_F(HttpsServerTest, StopLetsARequestInProgressFinish) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  Start({}, [&](Request&) -> Response {
    return Deferred{[&](Request&) {
      entered.set_value();
      std::this_thread::sleep_for(300ms);
      finished = true;
      Response r;
      r.body = "ok";
      return r;
    }};
  });
  Client idle;
  ASSERT_TRUE(idle.Connect(server_->port()));  // an idle kept connection must not hold up the stop
  auto busy = std::async(std::launch::async, [&] {
    Client c;
    if (!c.Connect(server_->port())) return std::string();
    return c.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  entered.get_future().wait();
  Stop();
  EXPECT_TRUE(served_);
  EXPECT_TRUE(loop_->drained());
  EXPECT_TRUE(finished);
  const std::string answer = busy.get();
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

// A report that outlives the drain limit: the loop gives up on it and says so. Destroying
// the server then ends its connection at once; the worker goes on with what it was handed,
// and destroying the loop waits for it.
TEST_F(HttpsServerTest, AStopPastTheDrainLimitLeavesTheRequestUnansweredAndIsNotDrained) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  Start(
      {},
      [&, released](Request&) -> Response {
        return Deferred{[&, released](Request&) {
          entered.set_value();
          released.wait_for(20s);
          finished = true;
          Response r;
          r.body = "late";
          return r;
        }};
      },
      100ms);
  auto busy = std::async(std::launch::async, [&] {
    Client c;
    if (!c.Connect(server_->port())) return std::string("no connection");
    return c.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  entered.get_future().wait();
  Stop();
  EXPECT_TRUE(served_);
  EXPECT_FALSE(loop_->drained());
  EXPECT_FALSE(finished);
  server_.reset();
  EXPECT_EQ(busy.get(), "");
  EXPECT_FALSE(finished);
  release.set_value();
  loop_.reset();
  EXPECT_TRUE(finished);
}

// More uploads at once than bodies are held in memory: the later ones wait for a slot, unread,
// and every one is answered with its whole body.
TEST_F(HttpsServerTest, UploadsBeyondTheBodiesInMemoryWaitTheirTurn) {
  std::atomic<int> running{0}, most{0};
  Start({}, [&](Request&) -> Response {
    return Deferred{[&](Request& r) -> Response {
                      const int now = ++running;
                      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                      }
                      std::string body(200000, '\0');
                      std::size_t got = 0;
                      for (;;) {
                        auto n = r.body->Read(std::span<char>(body).subspan(got));
                        if (!n || *n == 0) break;
                        got += *n;
                      }
                      std::this_thread::sleep_for(20ms);
                      --running;
                      Response resp;
                      resp.body = std::to_string(got);
                      return resp;
                    },
                    512000};
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 40; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      Client c;
      if (!c.Connect(server_->port())) return std::string("no connection");
      const std::string body(100000, 'b');
      return c.ExchangeUntil(
          "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, "100000");
    }));
  }
  for (auto& a : answers) {
    const std::string answer = a.get();
    EXPECT_NE(answer.find("\r\n\r\n100000"), std::string::npos) << answer;
  }
  EXPECT_LE(most, 8);  // the workers
}

// The body limit of the work: a body declared longer is never read (the work sees its length
// and an empty body, and the connection closes after the answer); a chunked one is cut there.
TEST_F(HttpsServerTest, TheWorkSeesAtMostItsBodyLimit) {
  Start({}, [](Request&) -> Response {
    return Deferred{[](Request& r) -> Response {
                      auto body = ReadBody(r, 100);
                      if (!body) return errorText(500, body.error().text);
                      Response resp;
                      resp.body = std::to_string(r.contentLength.value_or(0)) + "/" + std::to_string(body->size());
                      return resp;
                    },
                    10};
  });
  Client declared;
  ASSERT_TRUE(declared.Connect(server_->port()));
  const std::string refused = declared.ExchangeUntil("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", "11/");
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\r\n\r\n11/0"), std::string::npos) << refused;

  Client exact;
  ASSERT_TRUE(exact.Connect(server_->port()));
  const std::string whole =
      exact.ExchangeUntil("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", "/10");
  EXPECT_NE(whole.find("\r\n\r\n10/10"), std::string::npos) << whole;
  EXPECT_EQ(whole.find("Connection: close"), std::string::npos) << whole;

  Client chunked;
  ASSERT_TRUE(chunked.Connect(server_->port()));
  const std::string cut = chunked.ExchangeUntil(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n", "/10");
  EXPECT_NE(cut.find("\r\n\r\n0/10"), std::string::npos) << cut;
  EXPECT_NE(cut.find("Connection: close"), std::string::npos) << cut;
}

// Every orderly end of a connection sends close_notify, so that a client reading to the end
// sees the end of the stream and keeps its session; a connection cut short gets none.
TEST_F(HttpsServerTest, AnOrderlyCloseSendsCloseNotifyAndACutOneDoesNot) {
  struct Case {
    const char* name;
    std::function<void(Client&)> act;  // after the handshake
    boost::system::error_code end;
  };
  std::atomic<bool> withWorker{false};
  const boost::system::error_code closeNotify = asio::error::eof, cut = ssl::error::stream_truncated;
  const Case cases[] = {
      {"an answer with Connection: close",
       [](Client& c) { EXPECT_NE(c.Exchange(kGetAndClose).find("200 OK"), std::string::npos); }, closeNotify},
      {"the idle limit of a kept connection",
       [](Client& c) { EXPECT_NE(c.Exchange(kGet).find("200 OK"), std::string::npos); }, closeNotify},
      {"a stop while a kept connection is idle",
       [this](Client& c) {
         EXPECT_NE(c.Exchange(kGet).find("200 OK"), std::string::npos);
         Stop();
       },
       closeNotify},
      {"a stop while a connection waits for its first request",
       [this](Client& c) {
         // TLS 1.3: the server's session tickets follow its end of the handshake.
         c.stream.next_layer().wait(tcp::socket::wait_read);
         Stop();
       },
       closeNotify},
      {"a stop during a request: answered, then closed",
       [this, &withWorker](Client& c) {
         auto stop = std::async(std::launch::async, [this, &withWorker] {
           while (!withWorker) std::this_thread::sleep_for(10ms);
           Stop();
         });
         const std::string answer = c.Exchange("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
         EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
         stop.get();
       },
       closeNotify},
      {"half a header, then the request's deadline",
       [](Client& c) { EXPECT_EQ(c.Exchange("GET / HTTP/1.1\r\nHost: x\r\n"), ""); }, cut},
      {"a kept connection, then half a header and the idle limit",
       [](Client& c) {
         EXPECT_NE(c.Exchange(kGet).find("200 OK"), std::string::npos);
         EXPECT_EQ(c.Exchange("GET / HTTP/1.1\r\n"), "");
       },
       cut},
      {"nothing after the handshake, then the first request's deadline", [](Client&) {}, cut},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    withWorker = false;
    ServerLimits limits;
    limits.firstRequest = 300ms;
    limits.idle = 300ms;
    Start(limits, [&withWorker](Request& req) -> Response {
      if (req.target != "/slow") return Ok(req);
      return Deferred{[&withWorker](Request& r) {
        withWorker = true;
        std::this_thread::sleep_for(300ms);
        return Ok(r);
      }};
    });
    Client c;
    ASSERT_TRUE(c.Connect(server_->port()));
    tc.act(c);
    const boost::system::error_code end = c.ReadToEnd();
    EXPECT_EQ(end, tc.end) << end.message();
    Stop();
    server_.reset();
    loop_.reset();
  }
}

// A client that has read to the server's close_notify offers its session again, and it is
// taken up; a connection that ended without close_notify leaves OpenSSL's client nothing to
// offer.
TEST_F(HttpsServerTest, AClientThatReadsToTheEndResumesItsSession) {
  Start({}, Ok);
  SSL_SESSION* session = nullptr;
  for (int i = 0; i < 2; ++i) {
    Client c;
    if (session != nullptr) SSL_set_session(c.stream.native_handle(), session);
    ASSERT_TRUE(c.Connect(server_->port()));
    std::string answer;
    c.stream.write_some(asio::buffer(kGetAndClose));
    EXPECT_EQ(c.ReadToEnd(&answer), asio::error::eof);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    boost::system::error_code ignored;
    // The client answers with its own close_notify: OpenSSL drops the session of a
    // connection that ends without one, or after a truncation.
    c.stream.shutdown(ignored);
    EXPECT_EQ(SSL_session_reused(c.stream.native_handle()) == 1, i == 1) << "connection " << i;
    if (session != nullptr) SSL_SESSION_free(session);
    session = SSL_get1_session(c.stream.native_handle());
  }
  SSL_SESSION_free(session);
}

// A client that never reads: the answer, and the close_notify after it, find the socket's
// buffers full at some length of the answer. Whichever way it goes, the connection ends at
// once or at the write deadline, never held for the client: the one connection slot is
// soon free for the next client, well before the 120 s idle limit that a wait for the client
// would run into.
TEST_F(HttpsServerTest, AClientThatNeverReadsDoesNotHoldTheConnection) {
  ServerLimits limits;
  limits.maxConnections = 1;
  limits.write = 500ms;
  std::atomic<int> taken{0};  // requests whose header the server has read
  Start(limits, [&taken](Request& req) {
    ++taken;
    Response r;
    r.body = std::string(std::stoul(req.target.substr(1)), 'x');
    r.closeAfter = true;
    return r;
  });
  int sent = 0;
  for (const std::size_t size : {16u << 10, 64u << 10, 256u << 10, 1u << 20, 4u << 20}) {
    SCOPED_TRACE(size);
    Client stuck;
    stuck.stream.next_layer().open(tcp::v4());
    stuck.stream.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    ASSERT_TRUE(stuck.Connect(server_->port()));
    asio::write(stuck.stream, asio::buffer("GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ++sent;
    // Until then the stuck connection waits, and a newcomer would take its place.
    while (taken < sent) std::this_thread::sleep_for(10ms);
    bool admitted = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !admitted && std::chrono::steady_clock::now() < until;) {
      Client next;
      admitted = next.Connect(server_->port()) && next.Exchange(kGetAndClose).find("200 OK") != std::string::npos;
      if (!admitted) std::this_thread::sleep_for(50ms);
    }
    ++sent;
    EXPECT_TRUE(admitted);
  }
}

// A malformed request line is refused with 400 at once, whether it comes in one read or in
// several, up to the header limit (8192 bytes) and beyond it. The first request's deadline
// (10 s) would end the connection without an answer.
TEST_F(HttpsServerTest, AMalformedRequestLineIsRefusedAtOnceWhateverItsLength) {
  Start({}, Ok);
  for (const std::size_t length : {100, 4094, 4095, 4097, 6000, 8000, 8189, 8190, 8192, 8300}) {
    SCOPED_TRACE(length);
    Client c;
    ASSERT_TRUE(c.Connect(server_->port()));
    const std::string answer = c.Exchange(std::string(length, 'x') + "\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
  }
}

// TLS 1.2 is the lowest version served: an older client is told protocol_version.
TEST_F(HttpsServerTest, AClientOfTls11IsToldProtocolVersion) {
  Start({}, Ok);
  struct Case {
    int version;
    unsigned long alert;  // the reason the client's handshake fails with, 0 for none
  };
  for (const Case tc :
       {Case{TLS1_VERSION, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION},
        Case{TLS1_1_VERSION, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION}, Case{TLS1_2_VERSION, 0}, Case{TLS1_3_VERSION, 0}}) {
    SCOPED_TRACE(tc.version);
    Client c;
    SSL* client = c.stream.native_handle();
    SSL_set_min_proto_version(client, tc.version);
    SSL_set_max_proto_version(client, tc.version);
    SSL_set_cipher_list(client, "ALL:@SECLEVEL=0");  // what such a client offers at all
    boost::system::error_code ec;
    c.stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server_->port()}, ec);
    ASSERT_FALSE(ec) << ec.message();
    c.stream.handshake(ssl::stream_base::client, ec);
    if (tc.alert == 0) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(SSL_version(client), tc.version);
    } else {
      ASSERT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
      EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())), tc.alert) << ec.message();
    }
  }
}

}  // namespace
}  // namespace collector
