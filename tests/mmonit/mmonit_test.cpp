// ParseEvents: real reports of the Monit agent and hand-made ones, against a mount table
// and lock files in a temporary directory.
#include "mmonit/mmonit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "mmonit/test_support.h"

namespace mmonit {
namespace {

using moduledb::DiskEvent;
using moduledb::ServiceEvent;
using moduledb::SysStatEvent;
namespace names = moduledb::names;
using testing::LockHolder;
using testing::LockKind;
using testing::LogCapture;
using testing::ReadFixture;
using testing::TempDir;

// Two different ids let a test tell which of the registered services a sample or an event was
// credited to.
constexpr std::uint64_t kSleeperId = 7;
constexpr std::uint64_t kRemoteId = 8;

// A host with /dev/vda and /dev/vdb mounted on directories of a temporary tree, lock files
// nobody holds and no package manager running.
struct Fixture {
  // Members are initialised in the order they are declared, and the later ones use the earlier:
  // the mount directories need dir, the table text needs both directories, and the reader needs
  // the table and the lock paths. Moving one up would read a member not yet built. Being first,
  // dir is also destroyed last.
  TempDir dir;
  std::string vdaMount = dir.Mkdir("mnt/vda");
  std::string vdbMount = dir.Mkdir("mnt/vdb");
  MaintenancePaths paths{dir.Write("installer.lock", ""), dir.Write("backup.lock", ""), dir.Write("dpkg.lock", ""),
                         dir.Mkdir("proc")};
  // The devices carry a leading slash here except rootfs, which is stored just as written. An
  // event for rootfs is looked up as "/rootfs" and therefore finds no entry, which one of the disk
  // cases relies on.
  std::string mtab = dir.Write(
      "mtab", "/dev/vda " + vdaMount + " ext4 rw 0 0\n/dev/vdb " + vdbMount + " ext4 rw 0 0\nrootfs / rootfs rw 0 0\n");
  Reader reader = make();

  // Runs as the initialiser of the last member, when mtab and paths are ready. It throws on
  // failure because the ASSERT macros return from the function without a value and cannot be used
  // in one that returns a Reader.
  Reader make() {
    moduledb::Services services{{"sleeper", {kSleeperId, "Sleeping process"}},
                                {"unreachable", {kRemoteId, "Remote web server"}}};
    auto r = Reader::New(std::move(services), mtab, paths);
    if (!r) throw std::runtime_error(r.error().text);
    return std::move(*r);
  }

  // Builds a fresh source for each call and is const, so one fixture can serve many reports in a
  // row, and several threads at once in the parallel test.
  util::Result<Events> parse(std::string_view doc) const {
    util::StringSource src(doc);
    return reader.ParseEvents(src);
  }
};

// Puts the event beside the services element, not inside it. With no event given, the report
// carries services alone.
std::string doc(std::string_view services, std::string_view event = "") {
  return "<monit><services>" + std::string(services) + "</services>" + std::string(event) + "</monit>";
}

// In these tests type 0 is a filesystem, 2 a file, 3 a process, 4 a host and 5 the system. A state
// of 0 stands for recovery and anything else for failure. The default time is the one the expected
// events below repeat.
std::string event(int type, std::uint64_t id, int state, std::string_view service, long long sec = 1700000100) {
  return "<event><collected_sec>" + std::to_string(sec) + "</collected_sec><service>" + std::string(service) +
         "</service><type>" + std::to_string(type) + "</type><id>" + std::to_string(id) + "</id><state>" +
         std::to_string(state) + "</state></event>";
}

// Builds a filesystem service without a collection time; the disk events take their time from the
// event element instead.
std::string fsService(std::string_view name, std::string_view inner) {
  return "<service name=\"" + std::string(name) + "\"><type>0</type>" + std::string(inner) + "</service>";
}

TEST(ParseEvents, RealReportWithoutEvent) {
  Fixture f;
  LogCapture log;
  auto ev = f.parse(ReadFixture("no_event.xml"));
  ASSERT_TRUE(ev) << ev.error().text;
  EXPECT_FALSE(ev->disk);
  EXPECT_FALSE(ev->service);
  const std::uint64_t t = 1797303133;
  // The first CPU figure is written as a float sum because equality is exact here, and a literal
  // total might be rounded to a neighbouring float. Samples without a service id describe the
  // whole machine.
  const std::vector<SysStatEvent> want = {
      {t, names::kCpuUsage, 1.5f + 1.9f, std::nullopt},
      {t, names::kMainmemUsage, 297892.0f, std::nullopt},
      {t, names::kCpuUsage, -1.0f, kSleeperId},  // the agent's "not yet measured", passed on
      {t, names::kMainmemUsage, 1676.0f, kSleeperId},
  };
  EXPECT_EQ(ev->samples, want);
  // The name ghost is not registered with the reader, so it is logged twice, detected and then
  // skipped, and leaves no sample. The name unreachable is registered and logs once, but no sample
  // for its id is expected from this report.
  const std::vector<std::string> wantLog = {
      "level=DEBUG msg=\"Detected system service\"",
      "level=DEBUG msg=\"Storing a disk service\" disk=rootfs",
      "level=DEBUG msg=\"Detected process/host service\" process/host=sleeper",
      "level=DEBUG msg=\"Detected process/host service\" process/host=ghost",
      "level=DEBUG msg=\"Skipping process/host service, unknown service name\" process/host=ghost",
      "level=DEBUG msg=\"Detected process/host service\" process/host=unreachable",
  };
  EXPECT_EQ(log.Lines(), wantLog);
}

// An event from the agent itself is no error: the report parses and simply carries no service
// event. The other three take their label from the registered services and their direction,
// NONWORK or RECOVER_WORK, from the state.
TEST(ParseEvents, RealReportsWithServiceEvents) {
  struct Case {
    const char* file;
    std::optional<ServiceEvent> want;
  };
  const Case cases[] = {
      {"process_down.xml", ServiceEvent{1797303130, kSleeperId, names::kNonwork, "Sleeping process"}},
      {"process_up.xml", ServiceEvent{1797303133, kSleeperId, names::kRecoverWork, "Sleeping process"}},
      {"host_down.xml", ServiceEvent{1797303112, kRemoteId, names::kNonwork, "Remote web server"}},
      {"monit_started.xml", std::nullopt},  // an event of the agent itself
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto ev = f.parse(ReadFixture(c.file));
    ASSERT_TRUE(ev) << ev.error().text;
    EXPECT_EQ(ev->service, c.want);
    EXPECT_FALSE(ev->disk);
  }
}

TEST(ParseEvents, RealDiskEventTakesSizesFromTheReport) {
  Fixture f;
  LogCapture log;
  auto ev = f.parse(ReadFixture("disk_space.xml"));
  ASSERT_TRUE(ev) << ev.error().text;
  ASSERT_TRUE(ev->disk);
  DiskEvent want;
  want.Time = 1797303163;
  want.Name = names::kRateExcess;
  want.Device = "/dev/vda";
  want.MountPoint = f.vdaMount;
  // Floats of this magnitude are 1/64 apart, so the report's figure lands on 258019 + 38/64.
  // Multiplying in double precision from the decimal text would give 264212070 instead, six KB
  // more.
  want.FsSize = 264212064;   // 258019.6 MiB is 258019.59375 as a 32-bit float; × 1024
  want.UsedSize = 16816640;  // 16422.5 MiB × 1024
  want.InodesNum = 16777216;
  want.UsedInodes = 426925;
  EXPECT_EQ(*ev->disk, want);
  EXPECT_FALSE(ev->service);
  EXPECT_EQ(ev->samples.size(), 4u);
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  // The log shows the device as the report spells it, without the leading slash, while the event
  // carries the key used in the mount table.
  EXPECT_EQ(lines.back(), "level=DEBUG msg=\"Detected a filesystem event in request\" event=RATE_EXCESS disk=dev/vda");
}

// A root element with nothing in it is a valid report: the result is a success with no events and
// no samples, not an error.
TEST(ParseEvents, EmptyReport) {
  Fixture f;
  auto ev = f.parse("<monit/>");
  ASSERT_TRUE(ev) << ev.error().text;
  EXPECT_FALSE(ev->disk);
  EXPECT_FALSE(ev->service);
  EXPECT_TRUE(ev->samples.empty());
}

// The text is cut just before the closing services tag, so the input ends with elements still
// open. The error goes both to the caller and to the log, and the warning is the only line:
// decoding has to finish before any service is handled.
TEST(ParseEvents, UndecodableReport) {
  Fixture f;
  LogCapture log;
  const std::string report = ReadFixture("process_down.xml");
  auto ev = f.parse(report.substr(0, report.find("</services>")));
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().text, "XML syntax error on line 1: no element found");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"level=WARN msg=\"Failed to parse a M/Monit request\" "
                                                  "error=\"XML syntax error on line 1: no element found\""});
}

TEST(ParseEvents, ProcessSamples) {
  Fixture f;
  struct Case {
    std::string inner;
    std::vector<SysStatEvent> want;
  };
  const std::uint64_t t = 1700000000;
  // CPU takes the total that includes children, 25 and not 10, but memory takes the plain kilobyte
  // figure and ignores kilobytetotal. The CPU sample comes first even where the report lists
  // memory first. A service with neither element gives no samples.
  const Case cases[] = {
      {"<cpu><percent>10</percent><percenttotal>25</percenttotal></cpu>", {{t, names::kCpuUsage, 25.0f, kSleeperId}}},
      {"<memory><kilobyte>16777217</kilobyte><kilobytetotal>5</kilobytetotal></memory>",
       {{t, names::kMainmemUsage, 16777216.0f, kSleeperId}}},  // beyond 2^24 the float loses the last bit
      {"<memory><kilobyte>100</kilobyte></memory><cpu><percenttotal>1.5</percenttotal></cpu>",
       {{t, names::kCpuUsage, 1.5f, kSleeperId}, {t, names::kMainmemUsage, 100.0f, kSleeperId}}},
      {"<pid>3</pid>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    // Processes and hosts go through the same sampling, so each body must give equal samples under
    // both types.
    for (int type : {3, 4}) {
      auto ev = f.parse(doc("<service name=\"sleeper\"><type>" + std::to_string(type) +
                            "</type><collected_sec>1700000000</collected_sec>" + c.inner + "</service>"));
      ASSERT_TRUE(ev) << ev.error().text;
      EXPECT_EQ(ev->samples, c.want);
    }
  }
}

TEST(ParseEvents, SystemSamples) {
  Fixture f;
  struct Case {
    std::string system;
    std::vector<SysStatEvent> want;
  };
  const std::uint64_t t = 1700000000;
  // System CPU is user plus system, 2.5 + 1.25 = 3.75, with nice left out. A negative sum such as
  // -5 + 1 becomes 0, whereas a process's -1 is passed on unchanged.
  const Case cases[] = {
      {"<system><cpu><user>2.5</user><system>1.25</system><nice>9</nice></cpu></system>",
       {{t, names::kCpuUsage, 3.75f, std::nullopt}}},
      {"<system><cpu><user>-5</user><system>1</system></cpu></system>", {{t, names::kCpuUsage, 0.0f, std::nullopt}}},
      {"<system><memory><percent>50</percent><kilobyte>16777217</kilobyte></memory></system>",
       {{t, names::kMainmemUsage, 16777216.0f, std::nullopt}}},
      {"<system><load/></system>", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    LogCapture log;
    auto ev = f.parse(doc("<service name=\"anything\"><type>5</type><collected_sec>1700000000</collected_sec>" +
                          c.system + "</service>"));
    ASSERT_TRUE(ev) << ev.error().text;
    EXPECT_EQ(ev->samples, c.want);
    // A system element holding only load is present, so it yields no sample and no complaint. Only
    // when the element is missing altogether is the skip logged as well.
    std::vector<std::string> wantLog = {"level=DEBUG msg=\"Detected system service\""};
    if (c.system.empty())
      wantLog.push_back("level=DEBUG msg=\"Skipping system service: no system property deserialized\"");
    EXPECT_EQ(log.Lines(), wantLog);
  }
}

// The collection times are 2, 3 and 1 on purpose: samples sorted by time, or grouped by type,
// would come out in another order. The type 2 service bears a registered name and CPU data, yet
// must leave no sample.
TEST(ParseEvents, SamplesFollowTheDocumentOrderAndSkipOtherTypes) {
  Fixture f;
  LogCapture log;
  auto ev = f.parse(doc(
      "<service name=\"unreachable\"><type>4</type><collected_sec>2</collected_sec><cpu><percenttotal>4</percenttotal></cpu></service>"
      "<service name=\"sleeper\"><type>2</type><cpu><percenttotal>9</percenttotal></cpu></service>"
      "<service name=\"sys\"><type>5</type><collected_sec>3</collected_sec><system><cpu><user>1</user></cpu></system></service>"
      "<service name=\"sleeper\"><type>3</type><collected_sec>1</collected_sec><cpu><percenttotal>5</percenttotal></cpu></service>"));
  ASSERT_TRUE(ev) << ev.error().text;
  const std::vector<SysStatEvent> want = {
      {2, names::kCpuUsage, 4.0f, kRemoteId},
      {3, names::kCpuUsage, 1.0f, std::nullopt},
      {1, names::kCpuUsage, 5.0f, kSleeperId},
  };
  EXPECT_EQ(ev->samples, want);
  EXPECT_EQ(log.Lines().size(), 3u);  // nothing for the file service of type 2
}

// Signed times are stored in an unsigned field by wrapping modulo 2^64, so -1 becomes the largest
// value and -2 the one below it. Neither is rejected or clamped to zero.
TEST(ParseEvents, NegativeTimesKeepTheirBits) {
  Fixture f;
  auto ev = f.parse(doc("<service name=\"sleeper\"><type>3</type><collected_sec>-1</collected_sec><cpu/></service>",
                        event(3, 512, 1, "sleeper", -2)));
  ASSERT_TRUE(ev) << ev.error().text;
  // An empty cpu element still counts as present and gives a sample; only a missing one gives
  // none.
  ASSERT_EQ(ev->samples.size(), 1u);
  EXPECT_EQ(ev->samples[0].Time, 0xFFFFFFFFFFFFFFFFu);
  ASSERT_TRUE(ev->service);
  EXPECT_EQ(ev->service->Time, 0xFFFFFFFFFFFFFFFEu);
}

// The agent's poll interval, which tells the collector how often to expect a report.
TEST(ParseEvents, RealReportsCarryThePollInterval) {
  Fixture f;
  for (const char* file : {"no_event.xml", "process_down.xml", "process_up.xml", "host_down.xml", "monit_started.xml",
                           "disk_space.xml", "latin1_name.xml"}) {
    SCOPED_TRACE(file);
    const std::string report = ReadFixture(file);
    // These checks guard the fixtures rather than the parser: if a capture lost its poll element,
    // the failure would point at the file. The replacement further down also depends on the
    // element being found.
    ASSERT_NE(report.find("<server><uptime>"), std::string::npos);
    ASSERT_NE(report.find("<poll>1</poll>"), std::string::npos);  // captured with "set daemon 1"
    auto ev = f.parse(report);
    ASSERT_TRUE(ev) << ev.error().text;
    EXPECT_EQ(ev->pollSeconds, std::optional<std::uint64_t>(1));
  }

  // The same report from an agent that checks every two minutes.
  std::string report = ReadFixture("process_down.xml");
  // 14 is the length of the element being replaced: 6 for the opening tag, 1 for the digit and 7
  // for the closing tag. The loop above has already asserted that this file contains it, so find
  // cannot return npos here.
  report.replace(report.find("<poll>1</poll>"), 14, "<poll>120</poll>");
  auto ev = f.parse(report);
  ASSERT_TRUE(ev) << ev.error().text;
  EXPECT_EQ(ev->pollSeconds, std::optional<std::uint64_t>(120));
  EXPECT_TRUE(ev->service);
}

// A missing, empty, zero or negative interval all read as no interval, and the report is still
// accepted. The element counts only directly under server; the same element under platform or the
// root is ignored. The largest case is 2^63 - 1, the top of the signed 64-bit range.
TEST(ParseEvents, PollIntervalOnlyFromServerAndOnlyWhenPositive) {
  struct Case {
    const char* label;
    std::string head;  // what stands before <services>
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"plain", "<server><poll>30</poll></server>", 30},
      {"blanks around", "<server><poll> 60\n</poll></server>", 60},
      {"largest", "<server><poll>9223372036854775807</poll></server>", 9223372036854775807u},
      {"no server", "", std::nullopt},
      {"server without poll", "<server><uptime>5</uptime></server>", std::nullopt},
      {"empty", "<server><poll/></server>", std::nullopt},
      {"zero", "<server><poll>0</poll></server>", std::nullopt},
      {"negative", "<server><poll>-30</poll></server>", std::nullopt},
      {"under platform", "<platform><poll>30</poll></platform>", std::nullopt},
      {"under the root", "<poll>30</poll>", std::nullopt},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto ev = f.parse("<monit>" + c.head + "<services/></monit>");
    ASSERT_TRUE(ev) << ev.error().text;
    EXPECT_EQ(ev->pollSeconds, c.want);
  }

  // A poll that is no number at all rejects the whole report, as any malformed number does.
  for (const char* bad : {"<poll>often</poll>", "<poll>1.5</poll>", "<poll> </poll>"}) {
    SCOPED_TRACE(bad);
    // A poll holding only a blank is rejected, while the empty element in the table above is
    // accepted as absent. Blanks around a number are fine.
    EXPECT_FALSE(f.parse("<monit><server>" + std::string(bad) + "</server></monit>"));
  }
}

// A slash is added only where the name does not start with one. Nothing else is tidied: a double
// slash stays double, and an empty name becomes a lone slash.
TEST(ParseEvents, DeviceKeys) {
  const std::pair<const char*, const char*> cases[] = {{"dev/vda1", "/dev/vda1"},
                                                       {"/dev/vda1", "/dev/vda1"},
                                                       {"//dev/vda1", "//dev/vda1"},
                                                       {"", "/"},
                                                       {"rootfs", "/rootfs"}};
  for (const auto& [name, key] : cases) EXPECT_EQ(deviceKey(name), key) << name;
}

// Every id and state is put to both functions, since one pair can mean something for a disk, for a
// service, for both or for neither. Only zero against non-zero matters in the state: -1 and 2 act
// like 1. Id 2048 with state 0 is MOUNTED for a disk but has no service name.
TEST(ParseEvents, EventNameTables) {
  struct Case {
    std::uint64_t id;
    std::int64_t state;
    std::optional<moduledb::DiskEventName> disk;
    std::optional<moduledb::ServiceEventName> service;
  };
  const Case cases[] = {
      {2, 0, names::kBackToNormal, std::nullopt},    {2, 1, names::kRateExcess, std::nullopt},
      {2, -1, names::kRateExcess, std::nullopt},     {4, 0, std::nullopt, std::nullopt},
      {4, 1, std::nullopt, names::kTimeout},         {32, 0, std::nullopt, names::kRecoverWork},
      {32, 1, std::nullopt, names::kNonwork},        {512, 0, names::kMounted, names::kRecoverWork},
      {512, 2, names::kUnmounted, names::kNonwork},  {2048, 0, names::kMounted, std::nullopt},
      {2048, 1, names::kUnmounted, names::kNonwork}, {1, 1, std::nullopt, std::nullopt},
      {65536, 1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diskEventName(c.id, c.state), c.disk) << c.id << "/" << c.state;
    EXPECT_EQ(serviceEventName(c.id, c.state), c.service) << c.id << "/" << c.state;
  }
}

TEST(ParseEvents, DiskEvents) {
  Fixture f;
  // Measured once before the cases, as the expected sizes where the report gives none and the
  // reader has to ask the filesystem itself.
  const auto vda = statfsSizeKB(f.vdaMount);
  ASSERT_TRUE(vda);
  struct Case {
    std::string name;
    std::string services;
    std::string event;
    DiskEvent want;
    bool measured = false;  // sizes from statfs of a live filesystem: used space may move meanwhile
  };
  // Leaves all sizes and inode counts unset, so a case that adds none also asserts that the reader
  // filled none in. The device is given as the table key, with its leading slash.
  auto disk = [](const char* name, const char* device, std::optional<std::string> mount) {
    DiskEvent d;
    d.Time = 1700000100;
    d.Name = moduledb::DiskEventName(name);
    d.Device = device;
    d.MountPoint = std::move(mount);
    return d;
  };
  // Takes the total before the used figure, the reverse of the order in which the report text
  // lists them.
  auto with = [](DiskEvent d, std::optional<std::int64_t> fsSize, std::optional<std::int64_t> used,
                 std::optional<std::int64_t> inodes = std::nullopt,
                 std::optional<std::int64_t> usedInodes = std::nullopt) {
    d.FsSize = fsSize;
    d.UsedSize = used;
    d.InodesNum = inodes;
    d.UsedInodes = usedInodes;
    return d;
  };
  // Report sizes are MiB turned into KB: 0.3 × 1024 = 307.2 is cut to 307. When a device appears
  // twice, the later service replaces the earlier one whole, so the inode total of 5 is gone.
  // Sizes are measured only for space events of a mounted device with no usable block figures;
  // mount and unmount events never measure, but keep what the report gives.
  const Case cases[] = {
      {"block sizes in 32-bit float, truncated",
       fsService("dev/vda", "<block><usage>0.3</usage><total>0.5</total></block>"), event(0, 2, 1, "dev/vda"),
       with(disk("RATE_EXCESS", "/dev/vda", f.vdaMount), 512, 307)},
      {"later service of the same device wins",
       fsService("dev/vda", "<block><usage>1</usage><total>2</total></block><inode><total>5</total></inode>") +
           fsService("/dev/vda", "<block><usage>3</usage><total>4</total></block>"),
       event(0, 2, 0, "/dev/vda"), with(disk("BACK_TO_NORMAL", "/dev/vda", f.vdaMount), 4096, 3072)},
      {"no filesystem service: sizes from statfs", "", event(0, 2, 1, "dev/vda"),
       with(disk("RATE_EXCESS", "/dev/vda", f.vdaMount), vda->sizeKB, vda->usedKB), true},
      {"inodes only: inodes from the report, sizes from statfs",
       fsService("dev/vda", "<inode><usage>10</usage><total>20</total></inode>"), event(0, 2, 0, "dev/vda"),
       with(disk("BACK_TO_NORMAL", "/dev/vda", f.vdaMount), vda->sizeKB, vda->usedKB, 20, 10), true},
      {"unmounted never measures", "", event(0, 512, 1, "dev/vda"), disk("UNMOUNTED", "/dev/vda", f.vdaMount)},
      {"mounted never measures", "", event(0, 2048, 0, "dev/vda"), disk("MOUNTED", "/dev/vda", f.vdaMount)},
      {"mounted keeps report sizes", fsService("dev/vda", "<block><usage>1</usage><total>2</total></block>"),
       event(0, 512, 0, "dev/vda"), with(disk("MOUNTED", "/dev/vda", f.vdaMount), 2048, 1024)},
      {"device not mounted: no mount point, no statfs", "", event(0, 2, 1, "dev/vdz"),
       disk("RATE_EXCESS", "/dev/vdz", std::nullopt)},
      {"rootfs by its table name", "", event(0, 512, 1, "rootfs"), disk("UNMOUNTED", "/rootfs", std::nullopt)},
      {"block beyond 64 bits is no size: statfs fills it",
       fsService("dev/vda", "<block><usage>1</usage><total>1e30</total></block>"), event(0, 2, 1, "dev/vda"),
       with(disk("RATE_EXCESS", "/dev/vda", f.vdaMount), vda->sizeKB, vda->usedKB), true},
      {"negative block figures pass", fsService("dev/vda", "<block><usage>-1</usage><total>0</total></block>"),
       event(0, 512, 1, "dev/vda"), with(disk("UNMOUNTED", "/dev/vda", f.vdaMount), 0, -1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = f.parse(doc(c.services, c.event));
    ASSERT_TRUE(ev) << ev.error().text;
    ASSERT_TRUE(ev->disk);
    DiskEvent want = c.want;
    // Used space may drift by up to 1024 × 1024 KB, or 1 GiB. The actual value is then copied into
    // the expectation so that the remaining fields, the total size included, are still compared
    // exactly. If the size is missing, this block is skipped and the comparison below fails.
    if (c.measured && ev->disk->UsedSize) {
      // Other processes write to the same disk between the two measurements.
      EXPECT_NEAR(static_cast<double>(*ev->disk->UsedSize), static_cast<double>(*want.UsedSize), 1024.0 * 1024);
      want.UsedSize = ev->disk->UsedSize;
    }
    EXPECT_EQ(*ev->disk, want);
    EXPECT_FALSE(ev->service);
  }
}

TEST(ParseEvents, EventsThatYieldNothing) {
  Fixture f;
  struct Case {
    std::string name;
    std::string event;
    std::vector<std::string> log;
  };
  // The first six are silent: either the type is not one that makes events, or the id and state
  // have no name. An unregistered process or host is warned about even when the event has no name,
  // as <nil> shows, so the service is looked up before the missing name can end the matter.
  const Case cases[] = {
      {"disk id without a name", event(0, 4, 1, "dev/vda"), {}},
      {"system event", event(5, 512, 1, "sleeper"), {}},
      {"file event", event(2, 512, 1, "sleeper"), {}},
      {"known process, id 4 state 0", event(3, 4, 0, "sleeper"), {}},
      {"known process, id 2048 state 0", event(3, 2048, 0, "sleeper"), {}},
      {"known process, unknown id", event(3, 8, 1, "sleeper"), {}},
      {"unknown process, id 4 state 0",
       event(3, 4, 0, "stranger"),
       {"level=WARN msg=\"Dropped an event for an unknown process/host\" event=<nil> process/host=stranger"}},
      {"unknown host",
       event(4, 32, 1, "elsewhere"),
       {"level=WARN msg=\"Dropped an event for an unknown process/host\" event=NONWORK process/host=elsewhere"}},
      {"name matched exactly",
       event(3, 512, 1, "Sleeper"),
       {"level=WARN msg=\"Dropped an event for an unknown process/host\" event=NONWORK process/host=Sleeper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto ev = f.parse(doc("", c.event));
    ASSERT_TRUE(ev) << ev.error().text;
    EXPECT_FALSE(ev->disk);
    EXPECT_FALSE(ev->service);
    EXPECT_EQ(log.Lines(), c.log);
  }
}

// The event carries the label registered for the service, while the log line uses the name from
// the report.
TEST(ParseEvents, ServiceEventCarriesTheModulesLabel) {
  Fixture f;
  LogCapture log;
  auto ev = f.parse(doc("", event(4, 4, 1, "unreachable")));
  ASSERT_TRUE(ev) << ev.error().text;
  EXPECT_EQ(ev->service, (ServiceEvent{1700000100, kRemoteId, names::kTimeout, "Remote web server"}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"level=DEBUG msg=\"Detected a process/host event in request\" "
                                                  "event=TIMEOUT process/host=unreachable"});
}

TEST(ParseEvents, MaintenanceDropsTheEventButKeepsTheSamples) {
  Fixture f;
  const std::string report = doc(
      "<service name=\"sleeper\"><type>3</type><collected_sec>5</collected_sec><cpu><percenttotal>2</percenttotal></cpu></service>",
      event(3, 512, 1, "sleeper"));
  const std::vector<SysStatEvent> samples = {{5, names::kCpuUsage, 2.0f, kSleeperId}};
  struct Case {
    const char* name;
    // A function rather than a ready holder, so that a lock is taken only when its case runs.
    // Holders built in the table would all be held together, and no case would show which probe
    // caused the drop.
    std::function<std::unique_ptr<LockHolder>()> hold;
  };
  const Case cases[] = {
      {"installer", [&] { return std::make_unique<LockHolder>(f.paths.installerLock, LockKind::FcntlRead, 0, 1); }},
      {"backup", [&] { return std::make_unique<LockHolder>(f.paths.backupLock, LockKind::Flock); }},
      {"dpkg", [&] { return std::make_unique<LockHolder>(f.paths.dpkgLock, LockKind::FcntlWrite); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be alive while the report is parsed. It is released at the end of each round, so the
    // next case starts with only its own lock held.
    const auto held = c.hold();
    LogCapture log;
    auto ev = f.parse(report);
    ASSERT_TRUE(ev) << ev.error().text;
    EXPECT_FALSE(ev->service);
    EXPECT_EQ(ev->samples, samples);
    EXPECT_EQ(log.Lines().size(), 1u);  // the service line; the drop itself is silent
  }
  // A package manager seen in the process list, and a disk event.
  f.dir.Mkdir("proc/77");
  // Only the link's target text counts, so rpm need not be installed. No lock is held any more at
  // this point, which leaves the process entry as the sole reason for dropping the disk event.
  f.dir.Symlink("/usr/bin/rpm", "proc/77/exe");
  auto ev = f.parse(doc("", event(0, 2, 1, "dev/vda")));
  ASSERT_TRUE(ev) << ev.error().text;
  EXPECT_FALSE(ev->disk);
}

// Asks the reader directly, without a report. The answer is probed anew on every call: it follows
// the lock as it is taken and released, and then the process entry that appears later.
TEST(ParseEvents, MaintenanceProbeOnItsOwn) {
  Fixture f;
  EXPECT_FALSE(f.reader.MaintenanceUnderWay());
  {
    LockHolder backup(f.paths.backupLock, LockKind::Flock);
    EXPECT_TRUE(f.reader.MaintenanceUnderWay());
  }
  EXPECT_FALSE(f.reader.MaintenanceUnderWay());  // the probe's own hold of the free lock is gone
  f.dir.Mkdir("proc/77");
  f.dir.Symlink("/usr/bin/dpkg", "proc/77/exe");
  EXPECT_TRUE(f.reader.MaintenanceUnderWay());
}

// The error that newFs gives for a missing table comes back through the result of New, so no
// reader exists without a mount table.
TEST(ParseEvents, NewFailsWithoutMountTable) {
  TempDir dir;
  auto r = Reader::New({}, dir.File("mtab"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + dir.File("mtab") + ": No such file or directory");
}

// The three lines of the fixture's table name three devices, rootfs among them, and each keeps its
// own entry.
TEST(ParseEvents, NewKeepsTheMountTable) {
  Fixture f;
  EXPECT_EQ(f.reader.fsByDevice().size(), 3u);
  EXPECT_EQ(f.reader.fsByDevice().at("/dev/vdb").mountPoint, f.vdbMount);
}

// Reports handled at the same time probe the same free backup lock; one probe's momentary
// hold must never be taken by another for a running backup.
TEST(ParseEvents, ParallelReportsDoNotMistakeEachOtherForABackup) {
  Fixture f;
  // With no maintenance under way this event always yields a NONWORK service event, so a report
  // that parses without one means that a probe answered wrongly.
  const std::string report = doc("", event(3, 512, 1, "sleeper"));
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  // The threads only count, and the checks run once at the end. Parse failures are kept apart from
  // dropped events, so a decoding error is not mistaken for a false backup. In all, 4 × 300 = 1200
  // reports are handled.
  std::atomic<int> dropped{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto ev = f.parse(report);
        if (!ev) ++failed;
        else if (!ev->service) ++dropped;
      }
    });
  }
  // Joining comes before the counters are read, so they are final, and before the fixture goes out
  // of scope, since the threads use it by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(dropped.load(), 0);
}

}  // namespace
}  // namespace mmonit
