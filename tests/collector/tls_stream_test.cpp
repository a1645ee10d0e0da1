// The server's TLS stream against a blocking client over loopback: data both ways through
// full socket buffers and records split across receives, the ways a read ends, and a client
// that speaks no TLS.
#include "collector/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/certificates.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// The client's end: close_notify, then a wait for the server's, which never comes (its read
// fails once the server side is done and the socket closes); or no close_notify, only the end
// of the client's sending side.
void CloseNotifyAndEnd(ssl::stream<tcp::socket>& c) {
  error_code ignored;
  c.shutdown(ignored);
}

void EndWithoutCloseNotify(ssl::stream<tcp::socket>& c) {
  c.next_layer().shutdown(tcp::socket::shutdown_send);
  std::this_thread::sleep_for(100ms);
}

// Bytes that tell where they sit, so a slip or a repeat shows.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

struct CountedWaits final : TlsStream::Waits {
  void beforeWait() override { ++count; }
  int count = 0;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto certs = test_support::MakeCertificates(dir_.path(), {"localhost"});
    ASSERT_FALSE(HasFailure()) << "no test certificate";
    const std::string pem = certs.servers.at("localhost").certAndKey;
    serverCtx_.use_certificate_chain_file(pem);
    serverCtx_.use_private_key_file(pem, ssl::context::pem);
    SSL_CTX_set_mode(serverCtx_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

  // Runs `server` on a loop over the accepted socket while `client` talks to it from a thread
  // of its own, over a blocking TLS stream (or, with `tls` false, the bare socket).
  void Run(std::function<asio::awaitable<void>(tcp::socket&, TlsStream&)> server,
           std::function<void(ssl::stream<tcp::socket>&)> client, bool tls = true) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::string clientError;
    std::thread peer([&] {
      asio::io_context own;
      ssl::context ctx{ssl::context::tls_client};
      ssl::stream<tcp::socket> stream{own, ctx};
      stream.next_layer().open(tcp::v4());
      stream.next_layer().set_option(asio::socket_base::receive_buffer_size(8192));
      stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      try {
        if (tls) stream.handshake(ssl::stream_base::client);
        client(stream);
      } catch (const std::exception& e) {
        clientError = e.what();
      }
    });
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    socket.set_option(asio::socket_base::send_buffer_size(8192));
    TlsStream stream(socket, serverCtx_.native_handle(), waits_);
    bool done = false;
    asio::co_spawn(ioc, server(socket, stream), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    ioc.run_for(20s);
    error_code ignored;
    socket.close(ignored);  // a client still waiting for the server gives up
    peer.join();
    EXPECT_TRUE(done) << "the server side did not finish";
    EXPECT_EQ(clientError, "");
  }

  // Everything the client sends until the read ends, and how it ended.
  static asio::awaitable<std::string> ReadAll(TlsStream& s, error_code& ec) {
    std::string got;
    std::string buf(3000, '\0');  // smaller than a record: the rest stays with OpenSSL
    for (;;) {
      const std::size_t n = s.tryRead(buf, ec);
      if (ec) co_return got;
      if (n > 0) {
        got.append(buf.data(), n);
      } else if ((ec = co_await s.wait())) {
        co_return got;
      }
    }
  }

  test_support::TempDir dir_;
  ssl::context serverCtx_{ssl::context::tls_server};
  CountedWaits waits_;
};

TEST_F(TlsStreamTest, DataGoesBothWaysThroughFullSocketBuffers) {
  const std::string down = Pattern(4 << 20);
  const std::string up = Pattern(1 << 20);
  std::string received, sent;
  error_code readEnd, writeEnd;
  Run(
      [&](tcp::socket&, TlsStream& s) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await s.handshake());
        writeEnd = co_await s.write(down);  // far more than both socket buffers hold
        received = co_await ReadAll(s, readEnd);
      },
      [&](ssl::stream<tcp::socket>& c) {
        std::this_thread::sleep_for(200ms);  // the server's writes find the buffers full
        sent.resize(down.size());
        asio::read(c, asio::buffer(sent));
        asio::write(c, asio::buffer(up));  // 16 KiB records, each in several receives
        CloseNotifyAndEnd(c);
      });
  EXPECT_FALSE(writeEnd) << writeEnd.message();
  EXPECT_TRUE(sent == down) << "the client got " << sent.size() << " bytes, not the ones written";
  EXPECT_EQ(readEnd, asio::error::eof) << readEnd.message();
  EXPECT_TRUE(received == up) << "the server got " << received.size() << " bytes of " << up.size();
  EXPECT_GT(waits_.count, 2) << "the stream never waited for room or input";
}

TEST_F(TlsStreamTest, HowAReadEnds) {
  struct Case {
    const char* name;
    std::function<void(ssl::stream<tcp::socket>&)> client;
    bool closeOnServer;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify, then the end of the connection", CloseNotifyAndEnd, false, asio::error::eof},
      {"the end of the connection without close_notify", EndWithoutCloseNotify, false, ssl::error::stream_truncated},
      {"the socket closed on the server's side while the read waited",
       [](auto&) { std::this_thread::sleep_for(300ms); }, true, asio::error::operation_aborted},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    error_code end;
    Run(
        [&](tcp::socket& socket, TlsStream& s) -> asio::awaitable<void> {
          EXPECT_FALSE(co_await s.handshake());
          if (tc.closeOnServer) {
            asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
            t.async_wait([&](error_code) { socket.close(); });
            co_await ReadAll(s, end);
            co_return;
          }
          co_await ReadAll(s, end);
        },
        tc.client);
    EXPECT_EQ(end, tc.expected) << end.message();
  }
}

TEST_F(TlsStreamTest, AClientThatSpeaksNoTlsFailsTheHandshakeWithOpenSslsReason) {
  error_code ec;
  Run([&](tcp::socket&, TlsStream& s) -> asio::awaitable<void> { ec = co_await s.handshake(); },
      [](ssl::stream<tcp::socket>& c) {
        asio::write(c.next_layer(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        std::this_thread::sleep_for(200ms);
      },
      false);
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category());
  EXPECT_NE(ec.message().find("http request"), std::string::npos) << ec.message();
}

}  // namespace
}  // namespace collector
