// The HTTPS server with short limits, over real TLS on loopback: deadlines cut stuck
// clients, the connection cap holds newcomers back, and Stop() lets a request finish.
#include "collector/https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace collector {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string MakeCert(const std::filesystem::path& dir) {
  const auto key = dir / "key.pem", crt = dir / "crt.pem", both = dir / "cert.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                          key.string() + " -out " + crt.string() + " 2>/dev/null && cat " + crt.string() + " " +
                          key.string() + " > " + both.string();
  if (std::system(cmd.c_str()) != 0) return "";
  return both.string();
}

class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("trelvik-https-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = MakeCert(dir_);
    ASSERT_FALSE(cert_.empty());
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      if (serving_.joinable()) serving_.join();
    }
    std::filesystem::remove_all(dir_);
  }

  void Start(ServerLimits limits, Handler handler) {
    auto s = HttpsServer::Listen("127.0.0.1", "0", cert_, std::move(handler), limits);
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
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

  std::filesystem::path dir_;
  std::string cert_;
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
  auto missing = HttpsServer::Listen("127.0.0.1", "0", (dir_ / "none.pem").string(), Ok);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + (dir_ / "none.pem").string() + ": No such file or directory");
  auto keyless = HttpsServer::Listen("127.0.0.1", "0", (dir_ / "crt.pem").string(), Ok);
  EXPECT_FALSE(keyless);
}

TEST_F(HttpsServerTest, AStuckClientIsCutAtTheReadDeadline) {
  ServerLimits limits;
  limits.readRequest = 300ms;
  Start(limits, Ok);
  // Connected but silent: the handshake deadline ends it.
  tcp::iostream raw;
  raw.connect("127.0.0.1", std::to_string(server_->Port()));
  ASSERT_TRUE(raw);
  const auto t0 = std::chrono::steady_clock::now();
  raw.get();  // blocks until the server closes
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  // After TLS, half a header and then nothing: cut too.
  Client c;
  ASSERT_TRUE(c.Connect(server_->Port()));
  const std::string answer = c.Exchange("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(answer, "");
}

TEST_F(HttpsServerTest, TheCapHoldsNewConnectionsUntilOneEnds) {
  ServerLimits limits;
  limits.maxConnections = 1;
  Start(limits, Ok);
  Client first;
  ASSERT_TRUE(first.Connect(server_->Port()));
  EXPECT_NE(first.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);

  auto second = std::async(std::launch::async, [&] {
    Client c;
    if (!c.Connect(server_->Port())) return std::string("connect failed");
    return c.Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  EXPECT_EQ(second.wait_for(500ms), std::future_status::timeout);  // waits in the backlog
  first.stream.next_layer().close();
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_NE(second.get().find("200 OK"), std::string::npos);
}

TEST_F(HttpsServerTest, StopLetsARequestInProgressFinish) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  Start({}, [&](Request&) {
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    finished = true;
    Response r;
    r.body = "ok";
    return r;
  });
  Client idle;
  ASSERT_TRUE(idle.Connect(server_->Port()));  // an idle kept connection must not hold up the stop
  auto busy = std::async(std::launch::async, [&] {
    Client c;
    if (!c.Connect(server_->Port())) return std::string();
    return c.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  entered.get_future().wait();
  server_->Stop();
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
