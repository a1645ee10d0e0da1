// The HTTPS server with short limits, over real TLS on loopback: deadlines cut stuck
// clients, a full table makes room from waiting connections, blocking handlers run on the
// workers with the whole body read for them on the loop, and the loop's stop() lets a request
// finish, or gives up on it at the drain limit.
#include "collector/https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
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

}  // namespace
}  // namespace collector
