#include "mailer/texts.h"

#include <gtest/gtest.h>

#include <optional>

namespace mailer {
namespace {

using moduledb::DiskEvent;
using moduledb::DiskEventName;
using moduledb::ServiceEventName;

struct ServiceCase {
  const char* name;
  const char* subject;
  const char* body;
};

TEST(ServiceTexts, EachNameHasItsPair) {
  const ServiceCase cases[] = {
      {"NONWORK", "<service_name> on <hostname> is down",
       "The <service_name> service on host <hostname> is down.\r\nThe problem was discovered on <datetime>."},
      {"TIMEOUT", "<service_name> on <hostname> has been released from monitoring",
       "The <service_name> service on host <hostname> has been released from monitoring on <datetime>."},
      {"RECOVER_WORK", "<service_name> on <hostname> has been started",
       "The <service_name> service on host <hostname> has been started on <datetime>."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto texts = serviceEventTexts(ServiceEventName(c.name));
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(texts->subject, c.subject);
    EXPECT_EQ(texts->body, c.body);
    // No catalogue is installed in this program: the lookup gives the English texts back.
    EXPECT_EQ(serviceEventMessage(ServiceEventName(c.name)), texts);
  }
}

TEST(ServiceTexts, NamesOutsideTheSetAreRefusedVerbatim) {
  for (const char* name : {"nonwork", "Recover_Work", "RATE_EXCESS", "", "NONWORK ", "DOWN\r\nBcc: x"}) {
    SCOPED_TRACE(name);
    auto texts = serviceEventMessage(ServiceEventName(name));
    ASSERT_FALSE(texts.has_value());
    EXPECT_EQ(texts.error().text, std::string("unknown event submitted to mailer: ") + name);
  }
}

constexpr const char* kRateExcessHead =
    "Disk space usage has reached the specified threshold on host <hostname>:\r\n"
    "Device name: <device>\r\n"
    "Mount point: <mount_point>\r\n";
constexpr const char* kRateExcessTail = "\r\nThe problem was discovered on <datetime>.";
constexpr const char* kBackHead =
    "Disk space has been successfully freed up on host <hostname>:\r\n"
    "Device name: <device>\r\n"
    "Mount point: <mount_point>\r\n";
constexpr const char* kBackTail = "\r\nThe problem has been resolved on <datetime>.";
constexpr const char* kSizeLines =
    "Capacity: <fs_size> kilobytes\r\n"
    "Used disk space: <used_size> kilobytes\r\n";
constexpr const char* kInodeLines =
    "Maximum number of files: <inodes_num>\r\n"
    "Current number of files: <used_inodes>\r\n";

struct Sizes {
  std::optional<std::int64_t> fs, used, inodes, usedInodes;
};

struct DiskCase {
  const char* label;
  const char* name;
  Sizes sizes;
  std::string subject;
  std::string body;
};

DiskEvent Event(const char* name, Sizes s) {
  DiskEvent e;
  e.Time = 1;
  e.Name = DiskEventName(name);
  e.Device = "/dev/sda1";
  e.FsSize = s.fs;
  e.UsedSize = s.used;
  e.InodesNum = s.inodes;
  e.UsedInodes = s.usedInodes;
  return e;
}

TEST(DiskTexts, EachNameAndVariantHasItsPair) {
  const std::string rateSubject =
      "Disk space usage has reached the threshold on <mount_point> mount point on <hostname>";
  const std::string backSubject = "Disk space has been freed up on mount point <mount_point> on <hostname>";
  const std::string rateFull = std::string(kRateExcessHead) + kSizeLines + kInodeLines + kRateExcessTail;
  const std::string rateSizes = std::string(kRateExcessHead) + kSizeLines + kRateExcessTail;
  const std::string rateShort = std::string(kRateExcessHead) + kRateExcessTail;
  const std::string backFull = std::string(kBackHead) + kSizeLines + kInodeLines + kBackTail;
  const std::string backSizes = std::string(kBackHead) + kSizeLines + kBackTail;
  const std::string backShort = std::string(kBackHead) + kBackTail;
  const std::string mountedSubject = "<device> was remounted on <hostname> and monitoring was started";
  const std::string mountedBody =
      "The <device> device was remounted on host <hostname> and monitoring was started on <datetime>.";
  const std::string unmountedSubject = "<device> was unmounted from <hostname>";
  const std::string unmountedBody = "The <device> device was unmounted on host <hostname> on <datetime>.";

  const Sizes all{100, 50, 10, 5};
  const Sizes none{};
  const DiskCase cases[] = {
      {"all four", "RATE_EXCESS", all, rateSubject, rateFull},
      {"sizes only", "RATE_EXCESS", {100, 50, {}, {}}, rateSubject, rateSizes},
      {"one inode count", "RATE_EXCESS", {100, 50, 10, {}}, rateSubject, rateSizes},
      {"used size missing", "RATE_EXCESS", {100, {}, 10, 5}, rateSubject, rateShort},
      {"capacity missing", "RATE_EXCESS", {{}, 50, 10, 5}, rateSubject, rateShort},
      {"none", "RATE_EXCESS", none, rateSubject, rateShort},
      {"all four", "BACK_TO_NORMAL", all, backSubject, backFull},
      {"sizes and inode total", "BACK_TO_NORMAL", {100, 50, 10, {}}, backSubject, backSizes},
      {"used inodes only", "BACK_TO_NORMAL", {100, 50, {}, 5}, backSubject, backSizes},
      {"none", "BACK_TO_NORMAL", none, backSubject, backShort},
      {"capacity missing", "BACK_TO_NORMAL", {{}, 50, 10, 5}, backSubject, backShort},
      {"sizes", "MOUNTED", all, mountedSubject, mountedBody},
      {"none", "MOUNTED", none, mountedSubject, mountedBody},
      {"sizes", "UNMOUNTED", all, unmountedSubject, unmountedBody},
      {"none", "UNMOUNTED", none, unmountedSubject, unmountedBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.label);
    for (const bool withMountPoint : {false, true}) {
      DiskEvent e = Event(c.name, c.sizes);
      if (withMountPoint) e.MountPoint = "/home";  // plays no part in the choice
      auto texts = diskEventMessage(e);
      ASSERT_TRUE(texts.has_value());
      EXPECT_EQ(texts->subject, c.subject);
      EXPECT_EQ(texts->body, c.body);
      EXPECT_EQ(diskEventTexts(e), texts);
    }
  }
}

TEST(DiskTexts, NamesOutsideTheSetAreRefusedVerbatim) {
  for (const char* name : {"rate_excess", "Mounted", "NONWORK", "", "UNMOUNTED\n"}) {
    SCOPED_TRACE(name);
    auto texts = diskEventMessage(Event(name, {}));
    ASSERT_FALSE(texts.has_value());
    EXPECT_EQ(texts.error().text, std::string("unknown event submitted to mailer: ") + name);
  }
}

TEST(AgentTexts, SilentAndResumedPairs) {
  const TextPair silent{
      "Monitoring on <hostname> has stopped",
      "The monitoring agent on host <hostname> has sent no status report since <datetime>.\r\n"
      "Alerts for this host are paused until it reports again."};
  const TextPair resumed{"Monitoring on <hostname> has resumed",
                         "The monitoring agent on host <hostname> is reporting again since <datetime>."};
  EXPECT_EQ(agentSilentTexts(), silent);
  EXPECT_EQ(agentResumedTexts(), resumed);
  // No catalogue is installed in this program: the lookup gives the English texts back.
  EXPECT_EQ(agentSilentMessage(), silent);
  EXPECT_EQ(agentResumedMessage(), resumed);
}

TEST(AlertTexts, HaveNoTrailingLineBreakAndOnlyCrLfPairs) {
  std::vector<TextPair> all;
  for (const char* n : {"NONWORK", "TIMEOUT", "RECOVER_WORK"}) all.push_back(*serviceEventTexts(ServiceEventName(n)));
  for (const char* n : {"RATE_EXCESS", "BACK_TO_NORMAL", "MOUNTED", "UNMOUNTED"}) {
    for (const Sizes& s : {Sizes{}, Sizes{1, 1, {}, {}}, Sizes{1, 1, 1, 1}}) {
      all.push_back(*diskEventTexts(Event(n, s)));
    }
  }
  all.push_back(agentSilentTexts());
  all.push_back(agentResumedTexts());
  for (const TextPair& t : all) {
    EXPECT_EQ(t.subject.find_first_of("\r\n"), std::string::npos) << t.subject;
    EXPECT_NE(t.body.back(), '\n');
    for (std::size_t i = 0; i < t.body.size(); ++i) {
      if (t.body[i] == '\r') {
        EXPECT_EQ(t.body[i + 1], '\n') << t.body;
      }
      if (t.body[i] == '\n') {
        EXPECT_EQ(t.body[i - 1], '\r') << t.body;
      }
    }
  }
}

}  // namespace
}  // namespace mailer
