// Decoding of status reports: real documents of the Monit agent and small hand-made ones
// for each decoding rule.
#include <gtest/gtest.h>

#include <string>

#include "mmonit/report_decode.h"
#include "mmonit/test_support.h"
#include "util/stream.h"

namespace mmonit {
namespace {

using testing::ReadFixture;

// Runs the decoder on a text in memory. Tests that care about the size of the pieces or about read
// errors call decodeReport() with their own source instead.
util::Result<Monit> decode(std::string_view text) {
  util::StringSource src(text);
  return decodeReport(src);
}

// A document with the given services and whatever else goes inside the root.
std::string withServices(std::string_view services, std::string_view rest = "") {
  return "<monit><services>" + std::string(services) + "</services>" + std::string(rest) + "</monit>";
}

// Checks a complete report of an agent against known values, including which optional parts are
// absent for each kind of service.
TEST(DecodeReport, RealReportWithoutEvent) {
  auto m = decode(ReadFixture("no_event.xml"));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->ID, "8e0266d0eafc659473d515cdeede3709");
  EXPECT_EQ(m->Incarnation, "1797303112");
  EXPECT_EQ(m->Version, "5.33.0");
  EXPECT_EQ(m->Server.Uptime, 22);
  EXPECT_EQ(m->Server.Poll, 1);
  EXPECT_EQ(m->Server.LocalHostname, "testhost");
  EXPECT_EQ(m->Platform.Name, "Linux");
  EXPECT_EQ(m->Platform.CPU, 2);
  EXPECT_EQ(m->Platform.Memory, 24683548u);
  EXPECT_FALSE(m->Event);

  ASSERT_EQ(m->Services.size(), 7u);
  const char* names[] = {"testhost", "rootfs", "sleeper", "ghost", "unreachable", "hosts", "truecheck"};
  const std::int64_t types[] = {5, 0, 3, 3, 4, 2, 7};
  // Services keep the order of the document, so the checks below can pick them by index.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(m->Services[i].Name, names[i]);
    EXPECT_EQ(m->Services[i].Type, types[i]);
    EXPECT_EQ(m->Services[i].CollectedSec, 1797303133);
  }

  const Service& system = m->Services[0];
  ASSERT_TRUE(system.System);
  ASSERT_TRUE(system.System->CPU);
  EXPECT_FLOAT_EQ(system.System->CPU->User, 1.5f);
  EXPECT_FLOAT_EQ(system.System->CPU->System, 1.9f);
  ASSERT_TRUE(system.System->Memory);
  EXPECT_EQ(system.System->Memory->Kilobyte, 297892u);
  ASSERT_TRUE(system.System->Load);
  EXPECT_FLOAT_EQ(system.System->Load->Avg15, 0.07f);
  // The system's <filedescriptors> carries none of a process's fields but is there.
  ASSERT_TRUE(system.ProcessFDs);
  EXPECT_EQ(system.ProcessFDs->Open, 0);

  const Service& root = m->Services[1];
  ASSERT_TRUE(root.Block);
  EXPECT_FLOAT_EQ(root.Block->Usage, 16416.9f);
  EXPECT_FLOAT_EQ(root.Block->Total, 258019.6f);
  ASSERT_TRUE(root.Inode);
  EXPECT_EQ(root.Inode->Usage, 426734);
  EXPECT_EQ(root.Inode->Total, 16777216);
  EXPECT_EQ(root.FsType, "ext4");
  EXPECT_EQ(root.Mode, 755);
  ASSERT_TRUE(root.ServiceTimes);
  ASSERT_TRUE(root.ReadIO);
  EXPECT_EQ(root.ReadIO->Bytes.Total, 1022903296);
  // This file system reports its bytes without the generic counter, while the process further down
  // has one; the part is filled only where the report has it.
  EXPECT_FALSE(root.ReadIO->BytesGeneric);
  EXPECT_FALSE(root.ProcessMemory);

  const Service& sleeper = m->Services[2];
  EXPECT_EQ(sleeper.Pid, 4875);
  EXPECT_EQ(sleeper.ProcessUptime, 0);
  ASSERT_TRUE(sleeper.ProcessMemory);
  EXPECT_EQ(sleeper.ProcessMemory->Kilobyte, 1676u);
  ASSERT_TRUE(sleeper.ProcessCPU);
  // Negative values are taken as they come; the decoder does not turn -1 into zero or into an
  // absent value.
  EXPECT_FLOAT_EQ(sleeper.ProcessCPU->PercentTotal, -1.0f);
  ASSERT_TRUE(sleeper.ProcessFDs);
  ASSERT_TRUE(sleeper.ProcessFDs->Limit);
  EXPECT_EQ(sleeper.ProcessFDs->Limit->Soft, 20000);
  ASSERT_TRUE(sleeper.ReadIO);
  ASSERT_TRUE(sleeper.ReadIO->BytesGeneric);
  EXPECT_EQ(sleeper.ReadIO->BytesGeneric->Total, 6976);

  const Service& ghost = m->Services[3];
  // The process of this service has no data in the report, and that must stay distinguishable from
  // a process whose values were sent.
  EXPECT_FALSE(ghost.Pid);
  EXPECT_FALSE(ghost.ProcessCPU);

  const Service& host = m->Services[4];
  ASSERT_EQ(host.Port.size(), 1u);
  EXPECT_EQ(host.Port[0].Hostname, "127.0.0.1");
  EXPECT_EQ(host.Port[0].PortNumber, 1);
  EXPECT_EQ(host.Port[0].Request, "");
  EXPECT_EQ(host.Port[0].Protocol, "HTTP");
  EXPECT_EQ(host.Port[0].Type, "TCP");
  EXPECT_DOUBLE_EQ(host.Port[0].ResponseTime, -1.0);
}

// Each file is a report that carries an event; the table lists the fields the event must have.
TEST(DecodeReport, RealReportsWithEvents) {
  struct Case {
    const char* file;
    const char* service;
    std::int64_t type;
    std::uint64_t id;
    std::int64_t state;
    std::uint32_t action;
    const char* message;
  };
  const Case cases[] = {
      {"process_down.xml", "sleeper", 3, 512, 1, 2, "process is not running"},
      {"process_up.xml", "sleeper", 3, 512, 0, 1, "process is running with pid 4875"},
      {"host_down.xml", "unreachable", 4, 32, 1, 1,
       "failed protocol test [HTTP] at [127.0.0.1]:1 [TCP/IP] -- Connection refused"},
      {"disk_space.xml", "dev/vda", 0, 2, 1, 1, "space usage 6.4% matches resource limit [space usage > 1.0%]"},
      {"monit_started.xml", "Monit", 5, 65536, 2, 6, "Monit 5.33.0 started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = decode(ReadFixture(c.file));
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_TRUE(m->Event);
    EXPECT_EQ(m->Event->Service, c.service);
    EXPECT_EQ(m->Event->Type, c.type);
    EXPECT_EQ(m->Event->Id, c.id);
    EXPECT_EQ(m->Event->State, c.state);
    EXPECT_EQ(m->Event->Action, c.action);
    EXPECT_EQ(m->Event->Message, c.message);
    // The table holds no time, so it is only required to be there and positive.
    EXPECT_GT(m->Event->CollectedSec, 0);
    // An event does not replace the service list; both come in the same report.
    EXPECT_FALSE(m->Services.empty());
  }
}

TEST(DecodeReport, ReadsTheSameDocumentInPiecesOfAnySize) {
  const std::string doc = ReadFixture("latin1_name.xml");
  // With one byte per read even the XML declaration arrives in pieces, so the character set must
  // be found without relying on a full first buffer. A step of 4093 covers large reads.
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 4093u}) {
    SCOPED_TRACE(step);
    testing::TrickleSource src(doc, step);
    auto m = decodeReport(src);
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_EQ(m->Services.size(), 7u);
    // Name is UTF-8 whatever the document used: the single byte 0xE9 arrives as 0xC3 0xA9.
    EXPECT_EQ(m->Services[2].Name, "caf\xC3\xA9");
  }
}

TEST(DecodeReport, Latin1DocumentBecomesUtf8) {
  auto m = decode(ReadFixture("latin1_name.xml"));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Services[2].Name, "caf\xC3\xA9");
  // Text outside the first buffer of the declaration's read-ahead is converted as well.
  auto t = decode("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + withServices("<service name=\"\xE9\xFF\x80\"/>"));
  ASSERT_TRUE(t) << t.error().text;
  // The two ends of the upper half: 0xFF becomes 0xC3 0xBF and 0x80 becomes 0xC2 0x80.
  EXPECT_EQ(t->Services[0].Name, "\xC3\xA9\xC3\xBF\xC2\x80");
}

// UTF-8 is accepted in upper, lower or mixed case, but the label ISO-8859-1 has to match exactly.
// The label is quoted in the error, followed by the message of openCharset().
TEST(DecodeReport, DeclaredCharacterSets) {
  const std::string body = withServices("<service name=\"caf\xC3\xA9\"/>");
  struct Case {
    std::string declaration;
    std::string error;  // empty: decodes, and the UTF-8 name arrives unchanged
  };
  const Case cases[] = {
      {"", ""},
      {"<?xml version=\"1.0\"?>", ""},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", ""},
      {"<?xml version=\"1.0\" encoding=\"uTf-8\"?>", ""},
      {"<?xml version='1.0' encoding='Utf-8' standalone='yes'?>", ""},
      {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>",
       "xml: opening charset \"iso-8859-1\": unknown charset: iso-8859-1"},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "xml: opening charset \"US-ASCII\": unknown charset: US-ASCII"},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "xml: opening charset \"UTF-16\": unknown charset: UTF-16"},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?>", "xml: opening charset \"latin1\": unknown charset: latin1"},
      {"<?xml version=\"1.0\" encoding=\"utf8\"?>", "xml: opening charset \"utf8\": unknown charset: utf8"},
      {"<?xml version=\"1.1\"?>", "xml: unsupported version \"1.1\"; only version 1.0 is supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration);
    auto m = decode(c.declaration + body);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().text;
      // The input was already UTF-8, so a conversion here would have doubled the two bytes of the
      // last letter.
      EXPECT_EQ(m->Services.at(0).Name, "caf\xC3\xA9");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text, c.error);
    }
  }
}

// XML allows white space around the equals sign, line breaks included, and either kind of quote.
// If the encoding were missed, the byte 0xE9 would make the document invalid.
TEST(DecodeReport, DeclarationWithBlanksAroundEqualsIsStillRead) {
  auto m = decode("<?xml version = \"1.0\"\n encoding = 'ISO-8859-1' ?>" + withServices("<service name=\"\xE9\"/>"));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Services[0].Name, "\xC3\xA9");
}

TEST(DecodeReport, SyntaxErrorsNameTheLine) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"", "XML syntax error on line 1: no element found"},
      {"<monit>\n<server>\n</monit>", "XML syntax error on line 3: mismatched tag"},
      {"<monit>\n<services>", "XML syntax error on line 2: no element found"},
      {"<monit>\n\n<x>&nbsp;</x></monit>", "XML syntax error on line 3: undefined entity"},
      {"<monit><x>\xE9</x></monit>", "XML syntax error on line 1: not well-formed (invalid token)"},
      {"<monit><x>\x01</x></monit>", "XML syntax error on line 1: not well-formed (invalid token)"},
      {"<monit><x>&#1;</x></monit>", "XML syntax error on line 1: reference to invalid character number"},
      {"<monit a=\"1\" a=\"2\"/>", "XML syntax error on line 1: duplicate attribute"},
      {"just text", "XML syntax error on line 1: syntax error"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" junk?><monit/>",
       "XML syntax error on line 1: XML declaration not well-formed"},
      // UTF-8 declared, ISO-8859-1 sent: not converted, so not valid.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<monit>\xE9</monit>",
       "XML syntax error on line 2: not well-formed (invalid token)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto m = decode(c.doc);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, c.error);
  }
}

// The document is incomplete as well, but the failed read must win. The same kind of text with a
// normal end gives "no element found".
TEST(DecodeReport, ReadErrorOfTheBodyIsTheResult) {
  testing::FailingSource src("<monit><services>");
  auto m = decodeReport(src);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "connection reset");
}

TEST(DecodeReport, RefusesEntityDefinitionsAndExternalLoads) {
  // Nested definitions that multiply: lol3 stands for ten times lol2, that for ten times lol,
  // which makes 300 characters from six. Further levels would grow tenfold each.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE lolz [\n"
      " <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
      "]>\n"
      "<monit><services><service name=\"&lol3;\"/></services></monit>";
  const std::string external =
      "<!DOCTYPE monit [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
      "<monit><services><service name=\"&xxe;\"/></services></monit>";
  // Uses no entity at all, which shows that the DOCTYPE itself is refused and not just the
  // definitions in it.
  const std::string externalDtd = "<!DOCTYPE monit SYSTEM \"file:///etc/passwd\"><monit/>";
  for (const std::string& doc : {laughs, external, externalDtd}) {
    SCOPED_TRACE(doc);
    auto m = decode(doc);
    ASSERT_FALSE(m);
    // Start and end are checked separately because the line number between them depends on the
    // document.
    EXPECT_TRUE(m.error().text.starts_with("XML syntax error on line ")) << m.error().text;
    EXPECT_TRUE(m.error().text.ends_with(": DOCTYPE is not allowed")) << m.error().text;
  }
  // Without a DOCTYPE an entity is simply undeclared.
  auto m = decode("<monit><services><service name=\"&xxe;\"/></services></monit>");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "XML syntax error on line 1: undefined entity");
}

TEST(DecodeReport, PredefinedEntitiesAndCharacterReferencesExpand) {
  auto m = decode(withServices("<service name=\"a&amp;b&lt;&gt;&quot;&apos;&#233;&#x41;\"/>"));
  ASSERT_TRUE(m) << m.error().text;
  // The literal is divided because a hexadecimal escape takes all hex digits that follow; "\xA9A"
  // would be read as one value.
  EXPECT_EQ(m->Services[0].Name,
            "a&b<>\"'\xC3\xA9"
            "A");
}

// Decoding ends with the end tag of the root. What follows may be broken markup, a second root or
// bytes that are not UTF-8, and the report is still accepted.
TEST(DecodeReport, NothingAfterTheDocumentElementIsExamined) {
  for (const std::string& tail :
       {std::string("garbage <<<"), std::string("<monit>"), std::string("\xFF\xFE"), std::string(100000, '<')}) {
    SCOPED_TRACE(tail.substr(0, 20));
    const std::string doc = withServices("<service name=\"a\"/>") + tail;
    auto whole = decode(doc);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->Services.size(), 1u);
    // In pieces of five bytes the end of the root and the start of the tail arrive at different
    // positions than in a single read.
    testing::TrickleSource src(doc, 5);
    auto pieces = decodeReport(src);
    ASSERT_TRUE(pieces) << pieces.error().text;
  }
  // Input that would fail the read is not even asked for once the document has ended.
  testing::FailingSource failing("<monit/>");
  // This source fails on the read after its text, so success shows that the decoder stopped
  // asking.
  EXPECT_TRUE(decodeReport(failing));
}

// Position decides, not the name alone. Four of the six services are in the wrong place: directly
// under the root, in a group, under <server> and inside another service. The root itself may have
// any name, here "report".
TEST(DecodeReport, ServicesCountOnlyUnderServicesUnderTheRoot) {
  auto m = decode(
      "<report>"
      "<service name=\"direct\"/>"
      "<services><service name=\"a\"/><group><service name=\"nested\"/></group><other/></services>"
      "<server><services><service name=\"in-server\"/></services></server>"
      "<services><service name=\"b\"><services><service name=\"inner\"/></services></service></services>"
      "</report>");
  ASSERT_TRUE(m) << m.error().text;
  ASSERT_EQ(m->Services.size(), 2u);
  EXPECT_EQ(m->Services[0].Name, "a");
  EXPECT_EQ(m->Services[1].Name, "b");
}

// Names such as uptime, memory, cpu, read and type occur at several levels. Each value must reach
// the field that belongs to its parent and must not overwrite the one with the same name
// elsewhere.
TEST(DecodeReport, SameNameMeansWhatItsParentSays) {
  auto m = decode(
      "<monit>"
      "<server><uptime>11</uptime></server>"
      "<platform><cpu>4</cpu><memory>1000</memory></platform>"
      "<services><service name=\"p\">"
      "<uptime>12</uptime>"
      "<memory><kilobyte>5</kilobyte></memory><cpu><percenttotal>2.5</percenttotal></cpu>"
      "<read><bytes><total>7</total></bytes></read>"
      "<servicetime><read>1.5</read></servicetime>"
      "<system><memory><kilobyte>9</kilobyte></memory><cpu><user>3</user></cpu></system>"
      "</service></services>"
      "<event><service>p</service><type>3</type></event>"
      "</monit>");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Server.Uptime, 11);
  EXPECT_EQ(m->Platform.CPU, 4);
  EXPECT_EQ(m->Platform.Memory, 1000u);
  const Service& s = m->Services.at(0);
  EXPECT_EQ(s.ProcessUptime, 12);
  EXPECT_EQ(s.ProcessMemory->Kilobyte, 5u);
  EXPECT_FLOAT_EQ(s.ProcessCPU->PercentTotal, 2.5f);
  EXPECT_EQ(s.ReadIO->Bytes.Total, 7);
  EXPECT_FLOAT_EQ(s.ServiceTimes->Read, 1.5f);
  EXPECT_EQ(s.System->Memory->Kilobyte, 9u);
  EXPECT_FLOAT_EQ(s.System->CPU->User, 3.0f);
  EXPECT_EQ(m->Event->Service, "p");
  EXPECT_EQ(m->Event->Type, 3);
}

// Three rules apply when an element occurs again: parts with fields are merged, single values are
// replaced, and lists such as icmp, port and unix grow by one entry.
TEST(DecodeReport, RepeatedElements) {
  auto m = decode(withServices(
      "<service name=\"s\">"
      "<block><usage>1</usage><total>2</total></block><block><total>3</total></block>"
      "<pid>1</pid><pid>2</pid>"
      "<fstype>ext4</fstype><fstype></fstype>"
      "<icmp><type>Echo</type></icmp><icmp><responsetime>0.5</responsetime></icmp>"
      "<port><portnumber>80</portnumber></port><port><portnumber>443</portnumber><certificate><valid>30</valid>"
      "</certificate></port>"
      "<unix><path>/run/a</path></unix>"
      "</service>",
      "<event><id>2</id></event><event><state>1</state></event>"));
  ASSERT_TRUE(m) << m.error().text;
  const Service& s = m->Services.at(0);
  ASSERT_TRUE(s.Block);
  EXPECT_FLOAT_EQ(s.Block->Usage, 1.0f);  // kept from the first occurrence
  EXPECT_FLOAT_EQ(s.Block->Total, 3.0f);  // replaced by the second
  EXPECT_EQ(s.Pid, 2);
  // An empty repetition counts as a value too and replaces "ext4".
  EXPECT_EQ(s.FsType, "");
  ASSERT_EQ(s.Icmp.size(), 2u);
  EXPECT_EQ(s.Icmp[0].Type, "Echo");
  EXPECT_DOUBLE_EQ(s.Icmp[1].ResponseTime, 0.5);
  ASSERT_EQ(s.Port.size(), 2u);
  EXPECT_EQ(s.Port[0].PortNumber, 80);
  // The certificate belongs to the second port, and nothing of it may leak into the entry before.
  EXPECT_FALSE(s.Port[0].Certificate);
  EXPECT_EQ(s.Port[1].Certificate->Valid, 30);
  ASSERT_EQ(s.Unix.size(), 1u);
  EXPECT_EQ(s.Unix[0].Path, "/run/a");
  ASSERT_TRUE(m->Event);
  // The two <event> elements are merged into one: the id comes from the first, the state from the
  // second.
  EXPECT_EQ(m->Event->Id, 2u);
  EXPECT_EQ(m->Event->State, 1);
}

TEST(DecodeReport, OptionalElementsArePresentAsSoonAsTheyOccur) {
  auto m =
      decode(withServices("<service name=\"s\"><pid/><block/><uid></uid><every/><fsflags/></service>", "<event/>"));
  ASSERT_TRUE(m) << m.error().text;
  const Service& s = m->Services.at(0);
  // An empty number element is accepted and gives zero.
  EXPECT_EQ(s.Pid, 0);
  EXPECT_EQ(s.Uid, 0);
  ASSERT_TRUE(s.Block);
  EXPECT_FLOAT_EQ(s.Block->Total, 0.0f);
  ASSERT_TRUE(s.Every);
  // The part exists because its element occurred, but its own optional fields stay empty.
  EXPECT_FALSE(s.Every->Cron);
  EXPECT_EQ(s.FsFlags, "");
  // These elements do not occur in the document at all, so nothing is created for them.
  EXPECT_FALSE(s.Inode);
  EXPECT_FALSE(s.PPid);
  ASSERT_TRUE(m->Event);
  EXPECT_EQ(m->Event->Id, 0u);
}

// A prefix before a single colon is dropped, for elements as well as attributes, and the rest must
// match including its case.
TEST(DecodeReport, MatchesByExactLocalName) {
  auto m = decode(
      "<m:monit xmlns:m=\"urn:x\" m:id=\"abc\" ID=\"upper\">"
      "<services><m:service m:name=\"prefixed\"><m:pid>7</m:pid><PID>8</PID><Type>3</Type><a:b:pid>9</a:b:pid>"
      "</m:service></services></m:monit>");
  ASSERT_TRUE(m) << m.error().text;
  // The attribute ID="upper" differs in case and does not overwrite the value taken from m:id.
  EXPECT_EQ(m->ID, "abc");
  ASSERT_EQ(m->Services.size(), 1u);
  EXPECT_EQ(m->Services[0].Name, "prefixed");
  // Neither <PID> nor the name with two colons matches, so the 7 is not replaced by 8 or 9.
  EXPECT_EQ(m->Services[0].Pid, 7);
  EXPECT_EQ(m->Services[0].Type, 0);
}

// Blanks and line ends in names and texts are kept. A CDATA section and the text after it form one
// value, and the markup characters inside the section are plain text.
TEST(DecodeReport, TextIsTakenUnchanged) {
  auto m =
      decode(withServices("<service name=\" spaced \"><fstype>  ext4\n</fstype></service>",
                          "<event><message><![CDATA[a <b> & c]]> and more</message><service> x </service></event>"));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Services[0].Name, " spaced ");
  EXPECT_EQ(m->Services[0].FsType, "  ext4\n");
  EXPECT_EQ(m->Event->Message, "a <b> & c and more");
  EXPECT_EQ(m->Event->Service, " x ");
}

// The inner <pid>x</pid> would be a number error if it were read as the pid of the service, so the
// whole subtree of <program> has to be passed over.
TEST(DecodeReport, UnknownElementsAreSkippedWithTheirContent) {
  auto m = decode(
      withServices("<service name=\"s\"><program><status>not a number</status><pid>x</pid></program>"
                   "<timestamps><access>junk</access></timestamps><type>3</type>"
                   "<pid>1<comment>9</comment>2</pid></service>",
                   "<servicegroups><servicegroup name=\"g\"><service>s</service></servicegroup></servicegroups>"));
  ASSERT_TRUE(m) << m.error().text;
  const Service& s = m->Services.at(0);
  EXPECT_EQ(s.Type, 3);
  // Children of a value are skipped; the value's own text around them still counts.
  EXPECT_EQ(s.Pid, 12);
}

// Each case puts one value into its place in a document and checks the outcome.
TEST(DecodeReport, NumbersByKind) {
  struct Case {
    std::string doc;
    bool ok;
    std::string errorPart;  // part of the error text when !ok
  };
  // These helpers each place a value in a field of a certain kind: pid and collected_sec are
  // signed, id and memory unsigned, action has 32 bits, percent is a float and responsetime a
  // double.
  auto pid = [](std::string v) { return withServices("<service><pid>" + v + "</pid></service>"); };
  // White space around the number is removed for this field, but not for pid, where a blank is an
  // error.
  auto sec = [](std::string v) { return withServices("<service><collected_sec>" + v + "</collected_sec></service>"); };
  auto eventId = [](std::string v) { return "<monit><event><id>" + v + "</id></event></monit>"; };
  auto action = [](std::string v) { return "<monit><event><action>" + v + "</action></event></monit>"; };
  auto memory = [](std::string v) { return "<monit><platform><memory>" + v + "</memory></platform></monit>"; };
  auto percent = [](std::string v) {
    return withServices("<service><block><percent>" + v + "</percent></block></service>");
  };
  auto response = [](std::string v) {
    return withServices("<service><icmp><responsetime>" + v + "</responsetime></icmp></service>");
  };
  // An empty text is accepted, while a text of blanks is not. The largest values of each integer
  // type pass and the next higher ones are out of range; unsigned fields refuse any sign, even
  // "+1" and "-0".
  const Case cases[] = {
      {pid(""), true, ""},
      {pid(" "), false, "parsing \" \" as int: invalid syntax"},
      {pid("\n\t"), false, "invalid syntax"},
      {pid("12a"), false, "parsing \"12a\" as int: invalid syntax"},
      {pid("1 2"), false, "invalid syntax"},
      {pid("0x10"), false, "invalid syntax"},
      {pid("+5"), true, ""},
      {pid("-5"), true, ""},
      {pid("+-5"), false, "invalid syntax"},
      {pid("1.0"), false, "invalid syntax"},
      {pid("9223372036854775807"), true, ""},
      {pid("9223372036854775808"), false, "value out of range"},
      {pid("-9223372036854775809"), false, "value out of range"},
      {sec(" 42 "), true, ""},
      {sec("\n  42\n"), true, ""},
      {sec("\xC2\xA0"
           "42"),
       true, ""},  // a no-break space is white space too
      {eventId("-1"), false, "parsing \"-1\" as uint: invalid syntax"},
      {eventId("+1"), false, "invalid syntax"},
      {eventId("18446744073709551615"), true, ""},
      {eventId("18446744073709551616"), false, "value out of range"},
      {action("4294967295"), true, ""},
      {action("4294967296"), false, "parsing \"4294967296\" as uint32: value out of range"},
      {action("-0"), false, "invalid syntax"},
      {memory("-1"), false, "invalid syntax"},
      {percent("6.4"), true, ""},
      {percent("-1.5e3"), true, ""},
      {percent("+.5"), true, ""},
      {percent("1e39"), false, "parsing \"1e39\" as float: value out of range"},
      {percent("1e-50"), true, ""},
      {percent("1,5"), false, "invalid syntax"},
      {percent("."), false, "invalid syntax"},
      {percent(" "), false, "invalid syntax"},
      {response("1e39"), true, ""},
      {response("1e309"), false, "as double: value out of range"},
      {response("abc"), false, "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto m = decode(c.doc);
    if (c.ok) {
      EXPECT_TRUE(m) << m.error().text;
    } else {
      ASSERT_FALSE(m);
      // A part is enough here; some rows leave out the quoted value and give just the reason.
      EXPECT_NE(m.error().text.find(c.errorPart), std::string::npos) << m.error().text;
    }
  }
}

TEST(DecodeReport, NumberValues) {
  auto m =
      decode(withServices("<service><collected_sec> 42 </collected_sec><pid></pid><ppid>-7</ppid>"
                          "<block><percent>1e-50</percent><usage>0.3</usage></block></service>",
                          "<event><id>18446744073709551615</id><action>4294967295</action></event>"));
  ASSERT_TRUE(m) << m.error().text;
  const Service& s = m->Services.at(0);
  // The blanks around 42 are gone, while the ppid below keeps its sign.
  EXPECT_EQ(s.CollectedSec, 42);
  EXPECT_EQ(s.Pid, 0);
  EXPECT_EQ(s.PPid, -7);
  // Too small for a float, the value becomes zero without an error. A value too large, such as
  // 1e39, is refused instead.
  EXPECT_EQ(s.Block->Percent, 0.0f);
  // Compared exactly, so the decoder must arrive at the very float that the compiler makes of 0.3.
  EXPECT_EQ(s.Block->Usage, 0.3f);
  // The largest 64-bit value would not fit a signed field, so this shows that the id is unsigned
  // throughout.
  EXPECT_EQ(m->Event->Id, 18446744073709551615u);
  EXPECT_EQ(m->Event->Action, 4294967295u);
}

TEST(DecodeReport, MalformedNumberAnywhereRejectsTheReport) {
  // A field nothing reads still decides whether the report is accepted.
  std::string doc = ReadFixture("process_down.xml");
  const std::string good = "<swap>0</swap>";
  const auto at = doc.find(good);
  // Makes sure that the fixture still contains the element; otherwise replace() would be called
  // with npos as its position.
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, good.size(), "<swap>none</swap>");
  auto m = decode(doc);
  ASSERT_FALSE(m);
  // The message names the element, its line, the text found and the kind of number expected, so
  // the cause can be located in a long report.
  EXPECT_EQ(m.error().text, "xml: element <swap> on line 1: parsing \"none\" as uint: invalid syntax");
}

// The body is bounded to 512000 bytes by the caller; within that, no shape of document may
// make decoding fail for want of resources or take long.
TEST(DecodeReport, LargeShapesWithinTheBodyLimit) {
  constexpr std::size_t kLimit = 512000;
  {
    // Each level costs 7 bytes, 3 for the start tag and 4 for the end tag. Dividing by 8 leaves
    // room to spare: 63975 levels take 447825 bytes.
    const std::size_t depth = (kLimit - 200) / 8;
    std::string doc = "<monit><services><service name=\"deep\"><x>";
    for (std::size_t i = 0; i < depth; ++i) doc += "<a>";
    for (std::size_t i = 0; i < depth; ++i) doc += "</a>";
    doc += "</x><pid>3</pid></service></services></monit>";
    ASSERT_LE(doc.size(), kLimit);
    auto m = decode(doc);
    ASSERT_TRUE(m) << m.error().text;
    // The pid follows the nested part, so reading it shows that the decoder found its way back to
    // the level of the service.
    EXPECT_EQ(m->Services.at(0).Pid, 3);
  }
  {
    // One attribute of 511900 bytes; the markup around it needs 64 bytes, so the document stays
    // below the limit.
    std::string doc = "<monit><services><service name=\"" + std::string(kLimit - 100, 'n') + "\" other=\"x\"/>";
    doc += "</services></monit>";
    auto m = decode(doc);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->Services.at(0).Name.size(), kLimit - 100);
  }
  {
    std::string doc = "<monit><services>";
    std::size_t count = 0;
    // Adds ten bytes per round. The reserve of 30 covers the last element and the 19 bytes of end
    // tags, so the document ends at 511996 bytes with 51196 services.
    while (doc.size() + 30 < kLimit) {
      doc += "<service/>";
      ++count;
    }
    doc += "</services></monit>";
    auto m = decode(doc);
    ASSERT_TRUE(m) << m.error().text;
    // Services without attributes or content count as well, and none is dropped for lack of a
    // name.
    EXPECT_EQ(m->Services.size(), count);
  }
}

}  // namespace
}  // namespace mmonit
