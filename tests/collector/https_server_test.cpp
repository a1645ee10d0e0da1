// The HTTPS server with short limits, over real TLS on loopback: deadlines cut stuck
// clients, a full table makes room from waiting connections, blocking handlers run on the
// workers with the body streamed to them, and Stop() lets a request finish.
#include "collector/https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/certificates.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto certs = test_support::MakeCertificates(dir_.path(), {"localhost"});
    ASSERT_FALSE(HasFailure()) << "no test certificate";
    cert_ = certs.servers.at("localhost").certAndKey;
    certOnly_ = certs.servers.at("localhost").cert;
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      if (serving_.joinable()) serving_.join();
    }
  }

  void Start(ServerLimits limits, Handler handler) {
    auto s = HttpsServer::listen("127.0.0.1", "0", cert_, std::move(handler), limits);
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
    serving_ = std::thread([this] { served_ = server_->serve(); });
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
  };

  test_support::TempDir dir_;
  std::string cert_;      // certificate and key
  std::string certOnly_;  // the certificate without its key
  std::unique_ptr<HttpsServer> server_;
  std::thread serving_;
  util::Status served_;
};

Response Ok(Request&) {
  Response r;
  r.body = "ok";
  return r;
}

TEST_F(HttpsServerTest, ListenFailsOnAMissingOrKeylessCertificate) {
  auto missing = HttpsServer::listen("127.0.0.1", "0", dir_.File("none.pem"), Ok);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir_.File("none.pem") + ": No such file or directory");
  auto keyless = HttpsServer::listen("127.0.0.1", "0", certOnly_, Ok);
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

TEST_F(HttpsServerTest, WorkRunsOnAWorkerThatPullsTheBodyFromTheLoop) {
  std::atomic<bool> onLoopThread{true};
  const auto loopThread = std::make_shared<std::thread::id>();
  Start({}, [&, loopThread](Request& req) {
    *loopThread = std::this_thread::get_id();
    // The loop refuses to block on the body...
    char probe[1];
    if (req.body->Read(probe) || !req.contentLength) return errorText(500, "read on the loop");
    return onWorker([&, loopThread](Request& r) {
      onLoopThread = std::this_thread::get_id() == *loopThread;
      std::string body;
      char buf[1000];
      for (;;) {
        auto n = r.body->Read(buf);
        if (!n) return errorText(500, n.error().text);
        if (*n == 0) break;
        body.append(buf, *n);
      }
      Response resp;
      resp.body = std::to_string(body.size()) + " " + body.substr(0, 5);
      return resp;
    });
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

TEST_F(HttpsServerTest, ScheduledTasksRunOnWorkersUntilTheyAskNoMoreOrTheServerStops) {
  std::atomic<int> once{0}, repeating{0};
  Start({}, Ok);
  server_->schedule(10ms, [&]() -> std::optional<std::chrono::milliseconds> {
    ++once;
    return std::nullopt;
  });
  server_->schedule(0ms, [&]() -> std::optional<std::chrono::milliseconds> {
    ++repeating;
    return 5ms;
  });
  for (int i = 0; i < 400 && repeating < 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(repeating.load(), 5);
  server_->stop();
  serving_.join();
  EXPECT_TRUE(served_);
  const int atStop = repeating;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(repeating.load(), atStop);
  EXPECT_EQ(once.load(), 1);
  server_.reset();
}

// The watchdog's proof of life: a task on the loop runs on the serving thread itself, and keeps
// its pace while every worker is held up.
TEST_F(HttpsServerTest, TasksOnTheLoopRunOnTheServingThreadWhileEveryWorkerIsBusy) {
  ServerLimits limits;
  limits.workers = 1;
  std::atomic<bool> release{false}, blocking{false};
  std::atomic<int> ticks{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  Start(limits, Ok);
  server_->schedule(0ms, [&]() -> std::optional<std::chrono::milliseconds> {
    blocking = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return std::nullopt;
  });
  for (int i = 0; i < 400 && !blocking; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(blocking.load());
  server_->scheduleOnLoop(0ms, [&]() -> std::optional<std::chrono::milliseconds> {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    ++ticks;
    return 5ms;
  });
  for (int i = 0; i < 400 && ticks < 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks.load(), 5);
  release = true;
  server_->stop();
  const std::thread::id loop = serving_.get_id();
  serving_.join();
  const int atStop = ticks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), atStop);
  std::lock_guard lock(mu);
  EXPECT_EQ(threads, std::set<std::thread::id>{loop});
  server_.reset();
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
  Start({}, [&](Request&) {
    return onWorker([&](Request&) {
      entered.set_value();
      std::this_thread::sleep_for(300ms);
      finished = true;
      Response r;
      r.body = "ok";
      return r;
    });
  });
  Client idle;
  ASSERT_TRUE(idle.Connect(server_->port()));  // an idle kept connection must not hold up the stop
  auto busy = std::async(std::launch::async, [&] {
    Client c;
    if (!c.Connect(server_->port())) return std::string();
    return c.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  entered.get_future().wait();
  server_->stop();
  serving_.join();
  EXPECT_TRUE(served_);
  EXPECT_TRUE(finished);
  const std::string answer = busy.get();
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  server_.reset();
}

}  // namespace
}  // namespace collector
