// The control socket: what each request line is answered with (against stand-in hooks), the
// line codec, and the server over a real Unix socket: stale sockets, another collector's,
// clients that send nothing or too much, users other than root.
#include "control/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace control {
namespace {

using test_support::LogCapture;
using test_support::TempDir;

// Hooks that answer from fixed facts and record what they were asked to do.
struct Fake {
  // The status hook returns a copy of these, so a test has to fill them before it sends its
  // request.
  ControlFacts facts;
  std::vector<alerts::Mute> muted;
  std::vector<std::string> unmuted;
  std::vector<std::string> resolved;  // name, reason
  std::vector<std::pair<std::string, std::uint64_t>> acked;
  int flushes = 0;

  // The lambdas hold this, so the Fake must outlive the hooks and must not move. Only "nginx" is
  // ever found: unmute gives true, resolve 2 and ack 1, while other names give false or 0 and so
  // lead to the error replies. The clock stands still at 1000, which makes the end of a mute
  // predictable: 1000 + 7200 = 8200.
  ControlHooks hooks() {
    return ControlHooks{
        .status = [this] { return facts; },
        .flush =
            [this] {
              ++flushes;
              return std::size_t{3};
            },
        .mute = [this](alerts::Mute m) { muted.push_back(std::move(m)); },
        .unmute =
            [this](const std::string& name) {
              unmuted.push_back(name);
              return name == "nginx";
            },
        .resolve =
            [this](const std::string& name, const std::string& reason) {
              // Name and reason are joined so that one string checks both; an empty reason leaves
              // "apache/".
              resolved.push_back(name + "/" + reason);
              return std::size_t{name == "nginx" ? 2U : 0U};
            },
        .ack =
            [this](const std::string& name, std::uint64_t seconds) {
              acked.emplace_back(name, seconds);
              return std::size_t{name == "nginx" ? 1U : 0U};
            },
        .now = [] { return std::uint64_t{1000}; },
    };
  }
};

// Some texts here hold the very bytes that separate fields and lines in a reply: a line end in the
// second entry's error, a tab in one subject and in the mute's reason. They come back whole only
// if the reply escapes them.
ControlFacts SomeFacts() {
  ControlFacts f;
  f.pid = 4242;
  f.version = "1.0";
  f.started = 900;
  f.lastReport = 990;
  f.waiting = 2;
  f.entries = {mailer::EntrySnapshot{"localhost:25", 0, 0, "", 0},
               mailer::EntrySnapshot{"relay.example:587", 3, 1600, "connect: Connection refused\nsecond line", 2}};
  alerts::Incident down;
  down.key = alerts::Key{alerts::Kind::Service, "nginx"};
  down.condition = alerts::Condition::Down;
  down.since = 950;
  down.subject = "nginx on web1 is down";
  alerts::Incident full;
  full.key = alerts::Key{alerts::Kind::Disk, "/dev/sda1"};
  full.condition = alerts::Condition::Full;
  full.since = 960;
  full.subject = "tab\there";
  f.incidents = {down, full};
  f.mutes = {alerts::Mute{"host", 980, 8180, "kernel upgrade\t(planned)"}};
  return f;
}

TEST(ControlLine, FieldsComeBackAsTheyWent) {
  // Besides the separators, the cases cover the escape sign itself, a backslash at the very end,
  // and empty fields, whose number has to survive: two empty fields come back as two.
  const std::vector<std::vector<std::string>> cases = {
      {"status"},
      {"mute", "nginx", "7200", "upgrade of nginx"},
      {"a\tb", "c\nd", "e\\f", "g\rh", ""},
      {"\\t is not a tab", "ends in a backslash\\"},
      {"", ""},
      {"UTF-8: é ß €"},
  };
  for (const auto& fields : cases) {
    const std::string line = EncodeControlLine(fields);
    // A request ends at its first line end, so a raw one inside a field would cut the request
    // short.
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    EXPECT_EQ(DecodeControlLine(line), fields) << line;
  }
}

TEST(AnswerControl, EachRequestAndWhatItDid) {
  struct Case {
    std::string request;
    std::string reply;  // the whole reply, or its first line when it ends with "\n..."
  };
  // The cases share one Fake, so what the hooks record piles up in this order for the checks after
  // the loop. The limits are inclusive: 2592000 s is taken and 2592001 s is not. Zero is refused
  // for a mute but allowed for an ack. An empty reason needs its tab, since without the field the
  // request is refused. In "ng\\ninx" the request carries a backslash and an n, which decode to a
  // line end inside the name.
  const Case cases[] = {
      {"flush", "ok\nwaiting\t3\n"},
      {"mute\tnginx\t7200\tupgrade of nginx", "ok\nuntil\t8200\n"},
      {"mute\t/dev/sda1\t2592000\t", "ok\nuntil\t2593000\n"},
      {"unmute\tnginx", "ok\n"},
      {"unmute\tapache", "error\tno mute of apache\n"},
      {"mute\tnginx\t2592001\tx", "error\ta mute lasts from 1 s to 2592000 s\n"},
      {"mute\tnginx\t0\tx", "error\ta mute lasts from 1 s to 2592000 s\n"},
      {"mute\tnginx\t2h\tx", "error\ta mute lasts from 1 s to 2592000 s\n"},
      {"mute\tnginx\t60", "error\tmute takes a name, seconds and a reason\n"},
      {"mute\t\t60\tx", "error\tbad name to mute\n"},
      {"mute\tng\\ninx\t60\tx", "error\tbad name to mute\n"},
      {"resolve\tnginx\ttaken away", "ok\nclosed\t2\n"},
      {"resolve\tapache\t", "error\tno open incident of apache\n"},
      {"resolve\tnginx", "error\tresolve takes a name and a reason\n"},
      {"ack\tnginx\t0", "ok\nacked\t1\n"},
      {"ack\tnginx\t3600", "ok\nacked\t1\n"},
      {"ack\tapache\t60", "error\tno open incident of apache\n"},
      {"ack\tnginx\t2592001", "error\tan ack lasts until its incident closes (0) or up to 2592000 s\n"},
      {"ack\t\t60", "error\tbad name to acknowledge\n"},
      {"unmute", "error\tunknown request: unmute\n"},
      {"status\textra", "error\tunknown request: status\n"},
      {"reboot", "error\tunknown request: reboot\n"},
      {"", "error\tempty request\n"},
  };
  Fake fake;
  const ControlHooks hooks = fake.hooks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(answerControl(hooks, c.request), c.reply);
  }
  EXPECT_EQ(fake.flushes, 1);
  // Two mutes out of all those requested: the refused ones never reached the hook. The hook gets
  // absolute times, start 1000 and end 1000 + 7200 = 8200.
  EXPECT_EQ(fake.muted, (std::vector<alerts::Mute>{alerts::Mute{"nginx", 1000, 8200, "upgrade of nginx"},
                                                   alerts::Mute{"/dev/sda1", 1000, 2593000, ""}}));
  // "apache" is recorded although its reply was an error, because only the hook can tell whether
  // such a name exists. The requests with a missing or bad field are absent here and in the lists
  // below.
  EXPECT_EQ(fake.unmuted, (std::vector<std::string>{"nginx", "apache"}));
  EXPECT_EQ(fake.resolved, (std::vector<std::string>{"nginx/taken away", "apache/"}));
  // An ack passes its seconds on as a duration, unlike a mute, and 0 goes through unchanged.
  EXPECT_EQ(fake.acked,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"nginx", 0}, {"nginx", 3600}, {"apache", 60}}));
}

TEST(AnswerControl, StatusComesBackWhole) {
  Fake fake;
  fake.facts = SomeFacts();
  const std::string reply = answerControl(fake.hooks(), "status");
  // The order of these first lines is pinned as text; the rest of the reply is checked through the
  // parser.
  ASSERT_TRUE(reply.starts_with("ok\npid\t4242\nversion\t1.0\nstarted\t900\nlast_report\t990\nwaiting\t2\n")) << reply;
  auto parsed = ParseStatusReply(reply);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(parsed->pid, 4242);
  EXPECT_EQ(parsed->version, "1.0");
  EXPECT_EQ(parsed->started, 900u);
  EXPECT_EQ(parsed->lastReport, 990u);
  EXPECT_EQ(parsed->waiting, 2u);
  // Stops the test on a wrong size, as the lines below index into the list.
  ASSERT_EQ(parsed->entries.size(), 2u);
  EXPECT_EQ(parsed->entries[1].server, "relay.example:587");
  EXPECT_EQ(parsed->entries[1].failures, 3);
  EXPECT_EQ(parsed->entries[1].backoffUntil, 1600u);
  EXPECT_EQ(parsed->entries[1].waiting, 2u);
  // The line end inside the error has been escaped on the way out and restored, without starting a
  // new line of the reply.
  EXPECT_EQ(parsed->entries[1].lastError, "connect: Connection refused\nsecond line");
  ASSERT_EQ(parsed->incidents.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(parsed->incidents[i].key, fake.facts.incidents[i].key);
    EXPECT_EQ(parsed->incidents[i].condition, fake.facts.incidents[i].condition);
    EXPECT_EQ(parsed->incidents[i].since, fake.facts.incidents[i].since);
    EXPECT_EQ(parsed->incidents[i].subject, fake.facts.incidents[i].subject);
  }
  EXPECT_EQ(parsed->mutes, fake.facts.mutes);

  // An error, and something that is no reply at all.
  EXPECT_EQ(ParseStatusReply("error\tbusy\n").error().text, "busy");
  // Neither "ok" nor "error" opens this reply, so it is a failure and not an empty status.
  EXPECT_FALSE(ParseStatusReply("HTTP/1.1 400 Bad Request\r\n").has_value());
  EXPECT_FALSE(ParseStatusReply("").has_value());
  // One number that does not parse fails the whole reply; it is not passed over or read as 0.
  EXPECT_FALSE(ParseStatusReply("ok\npid\tmany\n").has_value());
}

class ControlServerTest : public ::testing::Test {
 protected:
  // A folder below the temporary one, which the fixture does not create: the server's start makes
  // it, with the modes the first test checks.
  std::string Folder() const { return dir_.path() + "/run"; }
  std::string Socket() const { return Folder() + "/control.sock"; }
  // Null when the start fails, so each test asserts the result before using it. The handler runs
  // while the test blocks in Ask, and it reads hooks_ through this; the server is a local of the
  // test body and is therefore gone before the fixture's members are.
  std::unique_ptr<ControlServer> Serve() {
    auto s = ControlServer::start(Folder(), Socket(), [this](std::string_view r) { return answerControl(hooks_, r); });
    EXPECT_TRUE(s.has_value()) << s.error().text;
    return s ? std::move(*s) : nullptr;
  }
  // A failure becomes text as well, so a comparison with the expected reply prints the reason.
  std::string Ask(const std::string& request) {
    auto reply = AskControl(Socket(), request, std::chrono::seconds(10));
    return reply ? *reply : "failed: " + reply.error().text;
  }
  // A connected client socket, or -1.
  int Connect() const {
    // A bare socket lets a test send half a request, too much or nothing.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; addr was zeroed, so the path stays
    // terminated.
    Socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  TempDir dir_;
  Fake fake_;
  // Must stay below fake_: members are initialised in the order of declaration, and the hooks
  // point into it.
  ControlHooks hooks_ = fake_.hooks();
};

TEST_F(ControlServerTest, AnswersOneRequestPerConnectionAndCleansUp) {
  auto server = Serve();
  ASSERT_TRUE(server);
  struct stat folder {
  }, sock{};
  ASSERT_EQ(::stat(Folder().c_str(), &folder), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  // lstat looks at the path itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(Socket().c_str(), &sock), 0);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 07777, 0600u);

  EXPECT_EQ(Ask("flush"), "ok\nwaiting\t3\n");
  EXPECT_EQ(Ask(EncodeControlLine({"mute", "nginx", "60", "a reason\twith a tab"})), "ok\nuntil\t1060\n");
  EXPECT_EQ(fake_.muted.at(0).reason, "a reason\twith a tab");
  server->stop();
  EXPECT_FALSE(std::filesystem::exists(Socket())) << "the socket outlived the stop";
  auto gone = AskControl(Socket(), "status", std::chrono::seconds(2));
  ASSERT_FALSE(gone.has_value());
  // With the file gone, connecting fails with ENOENT; a socket file without a listener gives
  // ECONNREFUSED, as the next test shows.
  EXPECT_EQ(gone.error().code, ENOENT);
}

TEST_F(ControlServerTest, AStaleSocketMakesWayAndALiveOneDoesNot) {
  std::filesystem::create_directory(Folder());
  {
    // What a collector that was killed leaves: a socket file nothing listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    Socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
    // bind creates the file, and closing the descriptor does not remove it. Without a listen,
    // connecting to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto stale = AskControl(Socket(), "status", std::chrono::seconds(2));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, ECONNREFUSED) << "how the tool tells that nothing runs";
  auto first = Serve();
  ASSERT_TRUE(first);
  EXPECT_EQ(Ask("flush"), "ok\nwaiting\t3\n");

  // This handler answers a bare "ok", so if the second server took over the path, the last Ask
  // would show it by the missing "waiting" line.
  auto second = ControlServer::start(Folder(), Socket(), [](std::string_view) { return std::string("ok\n"); });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "another collector answers on " + Socket());
  EXPECT_EQ(Ask("flush"), "ok\nwaiting\t3\n") << "the first one's socket was taken away";
}

TEST_F(ControlServerTest, ClientsThatSendNothingOrTooMuchHoldNothing) {
  auto server = Serve();
  ASSERT_TRUE(server);
  // Silent: cut off once the read limit passes, and the next client is answered.
  const int silent = Connect();
  ASSERT_GE(silent, 0);
  EXPECT_EQ(Ask("flush"), "ok\nwaiting\t3\n");
  char byte;
  // Blocks until the server closes its end; 0 is the end of the stream, while 1 would mean that an
  // answer had been sent.
  EXPECT_EQ(::read(silent, &byte, 1), 0) << "closed without an answer";
  ::close(silent);

  // Too long: refused with an error, never read to its end.
  const int chatty = Connect();
  ASSERT_GE(chatty, 0);
  // Holds no line end, so the length alone has to make the server give up.
  const std::string flood(kMaxControlLine * 4, 'a');
  // The server may close while this is still sending. MSG_NOSIGNAL turns the SIGPIPE that would
  // kill the test into an error, and a partial send is enough.
  ASSERT_GT(::send(chatty, flood.data(), flood.size(), MSG_NOSIGNAL), 0);
  std::string reply;
  char buf[256];
  // A stream may deliver the reply in pieces, so this reads until the server closes or the read
  // fails.
  for (ssize_t n; (n = ::read(chatty, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(chatty);
  EXPECT_EQ(reply, "error\tthe request is too long\n");

  // Ended by the end of the client's writing instead of a line end.
  const int half = Connect();
  ASSERT_GE(half, 0);
  // Five bytes without a line end. The shutdown that follows closes only the sending side, so the
  // reply can still be read.
  ASSERT_EQ(::send(half, "flush", 5, MSG_NOSIGNAL), 5);
  ::shutdown(half, SHUT_WR);
  reply.clear();
  for (ssize_t n; (n = ::read(half, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(half);
  EXPECT_EQ(reply, "ok\nwaiting\t3\n");
}

// The modes keep other users out; should they be loosened, the kernel's word on the peer
// still does. Run as root only: a child takes another user's identity.
TEST_F(ControlServerTest, AnotherUserIsRefusedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Set up before the server starts, so that it is in place when the refusal is logged.
  LogCapture log;
  auto server = Serve();
  ASSERT_TRUE(server);
  // All three have to be opened: search permission on both folders and write permission on the
  // socket. If one stayed shut, connect itself would fail, the child would exit with 11, and the
  // check of the peer's user would not be reached.
  ASSERT_EQ(::chmod(Folder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Socket().c_str(), 0666), 0);
  // Made before the fork: the child of a process with threads keeps to plain system calls.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  Socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change it. _exit
    // keeps the child from running the parent's exit handlers. Its codes tell the step: 10 for the
    // identity, 11 for the connection, 13 for an answer that should not have come, 0 for a
    // refusal.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    // Closed (or reset) without an answer: before the request could go, or after it.
    if (::send(fd, "flush\n", 6, MSG_NOSIGNAL) != 6) ::_exit(0);
    char c;
    ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fake_.flushes, 0) << "the refused request was acted on";
  // Root is still answered after the refusal, so one refused connection does not stop the server.
  EXPECT_EQ(Ask("flush"), "ok\nwaiting\t3\n");
  // The pid logged has to be the child's, which the child never sent: it comes from the socket's
  // peer data.
  EXPECT_NE(log.Text().find("level=WARN msg=\"Refused a control connection\" uid=65534 pid=" + std::to_string(child)),
            std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace control
