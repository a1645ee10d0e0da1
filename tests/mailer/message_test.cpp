/*
 * Checks the text composed for a mail: its date, its id, its header fields, their folding and the
 * two ways a body can be encoded. Short cases compare against text written out in full, while long
 * ones are taken apart with the readers of mime.h and compared with what was put in. Build() makes
 * most of the messages with fixed sender, date and id, so two of them differ just where their
 * arguments do. SubjectLine(), FieldNames(), HeadWithout() and BodyOf() then cut a message into
 * the parts to compare.
 */
#include "mailer/message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime.h"
#include "peers.h"
#include "util/strings.h"

namespace mailer {
namespace {

using mailer_test::DecodeWords;
using mailer_test::FieldLines;
using mailer_test::Joined;
using mailer_test::QuotedPrintableDecode;
using mailer_test::ScopedEnv;

// The seconds are fixed at 42, which is why the expected dates end their time in ":42". The
// weekday counts from Sunday as 0 and is not worked out from the date, so the caller must pass the
// fitting one: 2 for Tuesday, 5 March 2024. The offset is in seconds east of UTC.
util::LocalTime At(int year, int month, int day, int hour, int minute, int weekday, long offset, std::string zone) {
  util::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = 42;
  t.weekday = weekday;
  t.offsetSeconds = offset;
  t.zone = std::move(zone);
  return t;
}

TEST(MessageDate, Rfc5322WithTheZoneNameAsAComment) {
  struct Case {
    util::LocalTime t;
    const char* want;
  };
  // The offset is written as a sign, two digits of hours and two of minutes: 3600 gives "+0100",
  // 19800 gives "+0530". For a zone west of UTC the minutes keep their size and only the sign
  // turns, so -12600 seconds is "-0330". An empty zone name, like a numeric one, leaves no comment
  // and no trailing blank.
  const Case cases[] = {
      {At(2024, 3, 5, 15, 7, 2, 3600, "CET"), "Tue, 05 Mar 2024 15:07:42 +0100 (CET)"},
      {At(2005, 12, 31, 0, 0, 6, 0, "UTC"), "Sat, 31 Dec 2005 00:00:42 +0000 (UTC)"},
      // Zones that the zone data names by their offset get no comment.
      {At(2024, 3, 5, 17, 7, 2, 10800, "+03"), "Tue, 05 Mar 2024 17:07:42 +0300"},
      {At(2024, 3, 5, 10, 37, 2, -12600, "-0330"), "Tue, 05 Mar 2024 10:37:42 -0330"},
      {At(2024, 3, 5, 10, 37, 2, 19800, ""), "Tue, 05 Mar 2024 10:37:42 +0530"},
      {At(2026, 12, 15, 16, 18, 2, 0, ""), "Tue, 15 Dec 2026 16:18:42 +0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatMessageDate(c.t), c.want);
}

TEST(MessageDate, UsesTheHostZone) {
  constexpr std::int64_t kMarch5 = 1709647629;  // 2024-03-05 14:07:09 UTC, a Tuesday
  {
    // Each zone has a block of its own, so one setting of TZ ends before the next begins. The
    // instant stays the same: 14:07:09 UTC is 15:07:09 in Berlin, where summer time has not begun
    // in early March.
    ScopedEnv tz("TZ", "Europe/Berlin");
    EXPECT_EQ(formatMessageDate(util::ToLocal(kMarch5)), "Tue, 05 Mar 2024 15:07:09 +0100 (CET)");
  }
  {
    ScopedEnv tz("TZ", "Asia/Istanbul");  // named "+03" by the zone data
    EXPECT_EQ(formatMessageDate(util::ToLocal(kMarch5)), "Tue, 05 Mar 2024 17:07:09 +0300");
  }
  {
    ScopedEnv tz("TZ", "America/St_Johns");  // west of UTC by three and a half hours
    EXPECT_EQ(formatMessageDate(util::ToLocal(kMarch5)), "Tue, 05 Mar 2024 10:37:09 -0330 (NST)");
  }
}

TEST(MessageId, UniqueAndWellFormed) {
  const std::string a = newMessageId(1709647629, "web1.example.com");
  // Same second and same host on purpose: the two ids can then differ only in the part between the
  // dot and the at sign.
  const std::string b = newMessageId(1709647629, "web1.example.com");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("<1709647629.")) << a;
  EXPECT_TRUE(a.ends_with("@web1.example.com>")) << a;
  // Only the length of the sample counts here, not its digits: it holds the middle part to 16
  // characters.
  EXPECT_EQ(a.size(), std::string("<1709647629.0123456789abcdef@web1.example.com>").size()) << a;
  // A configured host name that could not stand in an address is not copied into the header,
  // nor one longer than DNS allows.
  const std::string longest(253, 'w');
  // One byte more than the longest name accepted below, so both sides of the limit are tested: 253
  // passes and 254 does not.
  const std::string tooLong = longest + "w";
  // In turn: no name, a blank inside, a line break that would start a Bcc field, a dot at the
  // front, a dot at the end, and a name too long. Each must be replaced as a whole by "localhost",
  // not trimmed into shape.
  for (const std::string_view host :
       {std::string_view(), std::string_view("web 1"), std::string_view("web1>\r\nBcc: x"), std::string_view(".web1"),
        std::string_view("web1."), std::string_view(tooLong)}) {
    EXPECT_TRUE(newMessageId(1, host).ends_with("@localhost>")) << host;
  }
  const std::string id = newMessageId(1, longest);
  // The text after the at sign still holds the closing bracket, hence the ">" on the expected
  // side. The 253 bytes must come through uncut.
  EXPECT_EQ(id.substr(id.find('@') + 1), longest + ">");
}

TEST(Message, HeaderLinesThenTheBody) {
  const std::string body =
      "The nginx service on host web1 is down.\r\nThe problem was discovered on Mar 05, 2024 03:07 PM.";
  // Only the first five values are given. Those left out must add no lines, as the expected text
  // has neither thread fields nor X-Trelvik fields.
  const std::string got =
      buildMessage(MessageHeader{"vardell@web1", "root@web1, ops@example.com", "nginx on web1 is down",
                                 At(2024, 3, 5, 15, 7, 2, 3600, "CET"), "<1709647629.00ff@web1>"},
                   body);
  // The whole message is compared byte by byte, so this also fixes the order of the fields and the
  // CR LF after each. The subject is Base64 even though it is plain ASCII: 21 bytes become 28
  // characters with no padding.
  EXPECT_EQ(got,
            "From: vardell@web1\r\n"
            "To: root@web1, ops@example.com\r\n"
            "Subject: =?UTF-8?B?bmdpbnggb24gd2ViMSBpcyBkb3du?=\r\n"
            "Date: Tue, 05 Mar 2024 15:07:42 +0100 (CET)\r\n"
            "Message-ID: <1709647629.00ff@web1>\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "MIME-Version: 1.0\r\n"
            "X-Mailer: trelvik 1.0\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n" +
                body);
}

// A mail that follows an incident's thread answers its first mail, and tells filters its host,
// service, state and incident; a value can neither end its line nor add one.
TEST(Message, ThreadAndFilterHeaders) {
  // The service value carries all that needs care: CR and LF become %0D and %0A, the two bytes of
  // "ü" become %C3%BC, and the percent sign itself becomes %25, so that an escape can be told from
  // literal text. Blank, colon and at sign stay as they are.
  const std::string got =
      buildMessage(MessageHeader{"a@b", "c@d", "s", At(2024, 1, 2, 3, 4, 2, 0, "UTC"), "<2.bb@web1>", "<1.aa@web1>",
                                 "web1", "ng\r\nBcc: x@y ü%", "up", "1.aa"},
                   "body");
  // One unbroken piece is searched for, so the order of these fields is checked along with their
  // values. The one parent id fills both In-Reply-To and References.
  EXPECT_NE(got.find("Message-ID: <2.bb@web1>\r\n"
                     "In-Reply-To: <1.aa@web1>\r\n"
                     "References: <1.aa@web1>\r\n"
                     "Auto-Submitted: auto-generated\r\n"
                     "X-Trelvik-Host: web1\r\n"
                     "X-Trelvik-Service: ng%0D%0ABcc: x@y %C3%BC%25\r\n"
                     "X-Trelvik-State: up\r\n"
                     "X-Trelvik-Incident: 1.aa\r\n"
                     "MIME-Version: 1.0\r\n"),
            std::string::npos)
      << got;
}

// The Subject line of a built message, without its line end.
std::string SubjectLine(const std::string& message) {
  // The search includes the line end before the field, so that "Subject: " matches only at the
  // start of a line; adding 2 steps over that CR LF. The message must have a Subject below its
  // first line. For a folded subject the result is the first line alone.
  const std::size_t start = message.find("\r\nSubject: ") + 2;
  return message.substr(start, message.find("\r\n", start) - start);
}

// Date and id never change between calls, which lets a test compare the headers of two built
// messages for equality.
std::string Build(std::string_view subject, std::string_view body, std::string_view recipient = "c@d") {
  return buildMessage(MessageHeader{"a@b", recipient, subject, At(2024, 1, 2, 3, 4, 2, 0, "UTC"), "<1.2@b>"}, body);
}

// The names of a message's header fields, continuation lines left out.
std::vector<std::string> FieldNames(const std::string& message) {
  std::vector<std::string> names;
  const std::string head = message.substr(0, message.find("\r\n\r\n"));
  // Splitting at LF leaves a CR at the end of lines, which does no harm because the name is cut at
  // the first colon. Only a leading space marks a continuation, the form the folding tests demand.
  for (std::string_view line : util::Split(head, '\n')) {
    if (!line.starts_with(' ')) names.emplace_back(line.substr(0, line.find(':')));
  }
  return names;
}

// The order counts, since whole vectors are compared. An added field would show up as an extra
// name, and a header cut short by a stray blank line as missing ones.
const std::vector<std::string> kFieldNames{
    "From",           "To",           "Subject",  "Date",         "Message-ID",
    "Auto-Submitted", "MIME-Version", "X-Mailer", "Content-Type", "Content-Transfer-Encoding"};

// A text with its line ends as a relay reads them (mailer/smtp.h): CR LF, CR or LF alike end a line.
std::string CrLfLines(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      // Steps over the LF of a pair, so that CR LF counts as one line end. Without it "a\r\nb"
      // would gain an empty line, whereas "a\r\rb" rightly has one.
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += body[i];
    }
  }
  return out;
}

// Every line of a text as a relay reads it.
std::vector<std::string> Lines(std::string_view text) {
  const std::string crlf = CrLfLines(text);
  std::vector<std::string> lines;
  // The comparison is "<=" so that a text ending in a line end yields a last empty line: "a\r\n"
  // gives "a" and "", and an empty text gives one empty line.
  for (std::size_t at = 0; at <= crlf.size();) {
    std::size_t end = crlf.find("\r\n", at);
    if (end == std::string::npos) end = crlf.size();
    lines.push_back(crlf.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(Message, ShortSubjectIsOneEncodedWordOnTheSubjectLine) {
  const std::string injected = "nginx\r\nBcc: v@example.com\r\n\r\nbody";
  // 39 bytes are the most that fit beside the field name: they make 52 Base64 characters, and with
  // 9 for "Subject: " and 12 for the marks around the word the line has 73. A 40th byte would make
  // it 77, over the limit of 76.
  for (const std::string& subject : {std::string("nginx on web1 is down"), std::string("Größe über /home – voll"),
                                     injected, std::string(39, 'x'), std::string()}) {
    SCOPED_TRACE(subject);
    const std::string m = Build(subject, "body");
    EXPECT_EQ(SubjectLine(m), "Subject: =?UTF-8?B?" + util::Base64Encode(subject) + "?=");
    // SubjectLine() stops at the first line end, so a needless fold has to be looked for
    // separately.
    EXPECT_EQ(FieldLines(m, "Subject").size(), 1U);
    EXPECT_EQ(FieldNames(m), kFieldNames);
    EXPECT_EQ(m.find("Bcc"), std::string::npos);
  }
  EXPECT_EQ(SubjectLine(Build("", "body")),
            "Subject: =?UTF-8?B?"
            "?=");
  // The loop above takes its expected text from Base64Encode() itself, so this fixed pair ties
  // that function to a known result: five bytes give seven digits and one padding sign.
  EXPECT_EQ(util::Base64Encode("über"), "w7xiZXI=");
}

// RFC 2047: no encoded word over 75 characters, no line that holds one over 76, and each word
// decodes on its own to whole characters, so that a reader that shows the words one by one
// never shows half a letter.
TEST(Message, LongSubjectIsFoldedIntoEncodedWordsOfWholeCharacters) {
  // 200 characters, most of them two, three or four bytes long.
  const std::vector<std::string> letters = {"G", "r", "ö", "ß", "e", " ", "ü", "Ω", "μ", "έ", "—", "東", "京", "😀"};
  std::string twoHundred;
  // The 14 letters take 29 bytes together, so the 200 make 412 bytes. As their widths vary, a cut
  // made at a fixed number of bytes would be likely to land inside a letter.
  for (std::size_t i = 0; i < 200; ++i) twoHundred += letters[i % letters.size()];
  struct Case {
    const char* label;
    std::string subject;
    bool utf8;  // valid UTF-8, so each word must hold whole characters
  };
  // The last case has no whole characters to keep together: stray lead bytes, bytes UTF-8 never
  // uses, and a three-byte character cut after two. Its bytes must still come back unchanged.
  const Case cases[] = {
      {"two hundred characters, many of them not ASCII", twoHundred, true},
      {"German", "Speicherplatz auf /home über dem Schwellenwert – Größe", true},
      {"one byte over what the Subject line holds", std::string(40, 'x'), true},
      {"two hundred ASCII letters", std::string(200, 'x'), true},
      {"four-byte characters", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", true},
      {"line breaks meant to add a header", "x\r\nBcc: victim@example.com\r\n\r\n. on web1 is down", true},
      {"bytes that are no UTF-8", std::string(30, '\xc3') + std::string(30, '\xff') + "\xe6\x9d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string m = Build(c.subject, "body");
    const std::vector<std::string> lines = FieldLines(m, "Subject");
    EXPECT_GT(lines.size(), 1U);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_LE(line.size(), 76U) << line;
      const std::size_t word = line.find("=?");
      // The marks of a word take 12 characters and Base64 grows in steps of four, so the first
      // line has room for 39 bytes of subject (9 + 12 + 52 = 73) and each further line for 45 (1 +
      // 12 + 60 = 73).
      EXPECT_EQ(word, i == 0 ? 9U : 1U) << line;  // "Subject: " or one space before the word
      EXPECT_LE(line.size() - word, 75U) << line;
    }
    const auto words = DecodeWords(lines);
    // This has to stop the test, since the words are read through the optional right below.
    ASSERT_TRUE(words.has_value()) << m;
    EXPECT_EQ(Joined(*words), c.subject);
    if (c.utf8) {
      for (const std::string& w : *words) {
        // Each word is decoded from its own start. A letter divided between two words would leave
        // an invalid rune at the end of one and at the start of the next, though the joined text
        // would look right.
        for (std::size_t at = 0; at < w.size();) {
          const util::Rune r = util::decodeRune(std::string_view(w).substr(at));
          EXPECT_TRUE(r.valid) << testing::PrintToString(w);
          at += r.width;
        }
      }
    }
    EXPECT_EQ(FieldNames(m), kFieldNames);
    EXPECT_EQ(m.find("Bcc"), std::string::npos);
  }
}

// The header as built for a body that goes as it is: everything but the transfer encoding
// and the body must match it.
std::string HeadWithout(const std::string& message, std::string_view encoding) {
  // Adding 2 keeps the line end of the last field, so the field can be erased together with its CR
  // LF even when it stands last.
  std::string head = message.substr(0, message.find("\r\n\r\n") + 2);
  const std::string field = "Content-Transfer-Encoding: " + std::string(encoding) + "\r\n";
  const std::size_t at = head.find(field);
  // When the encoding is another one, the result is a marker that names the field looked for, and
  // the failed comparison then prints it.
  return at == std::string::npos ? "<no " + field + ">" : head.erase(at, field.size());
}

// The first blank line ends the header, so blank lines within the body stay in the result.
std::string BodyOf(const std::string& message) { return message.substr(message.find("\r\n\r\n") + 4); }

TEST(Message, BodyWithALineOver998OctetsGoesQuotedPrintable) {
  struct Case {
    const char* label;
    std::string body;
    bool quoted;
  };
  std::string umlauts;
  for (int i = 0; i < 500; ++i) umlauts += "ü";  // 1000 octets, 500 characters
  // The limit counts octets, not characters, and leaves out the line end: dropping one "ü" from
  // the 1000 octets leaves 998, which pass. A lone CR or LF also ends a line, so three runs of 600
  // need no encoding.
  const Case cases[] = {
      {"a line of 998 octets", std::string(998, 'a'), false},
      {"998 octets of UTF-8 and a line end", umlauts.substr(2) + "\r\nend", false},
      {"lines of 600 between lone line ends",
       std::string(600, 'a') + "\r" + std::string(600, 'b') + "\n" + std::string(600, 'c'), false},
      {"a line of 999 octets", std::string(999, 'a'), true},
      {"a long line after short ones", "The nginx service is down:\r\n" + std::string(1500, 'b') + "\r\nend", true},
      {"1000 octets of UTF-8", "Größe:\r\n" + umlauts + "\r\n", true},
      {"a long line ended by a lone LF", std::string(999, '=') + "\n.dot\n", true},
      {"a long line ending in blanks", std::string(997, 'x') + " \t \r\nnext", true},
  };
  const std::string plainHead = HeadWithout(Build("nginx on web1 is down", "body"), "8bit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string m = Build("nginx on web1 is down", c.body);
    for (const std::string& line : Lines(m)) EXPECT_LE(line.size(), 998U);
    if (!c.quoted) {
      EXPECT_EQ(HeadWithout(m, "8bit"), plainHead);
      // A body that fits is not touched at all, and even its lone CR or LF stays as given.
      EXPECT_EQ(BodyOf(m), c.body);
      continue;
    }
    EXPECT_EQ(HeadWithout(m, "quoted-printable"), plainHead);
    for (const std::string& line : Lines(BodyOf(m))) EXPECT_LE(line.size(), 76U) << line;
    // Quoted-printable writes each line end as CR LF, so a lone one can't come back as it was; the
    // input is brought to the same form before comparing. A malformed encoding decodes to nullopt,
    // which equals no string.
    EXPECT_EQ(QuotedPrintableDecode(BodyOf(m)), CrLfLines(c.body));
  }
}

// A list of recipients too long for one line is folded between its addresses; read back
// (unfolded: each CR LF before a blank taken away, RFC 5322 2.2.3) it is the list as given.
TEST(Message, AddressListOverTheLineLimitIsFoldedAtItsSpaces) {
  std::string list;
  for (int i = 0; i < 120; ++i) list += fmt::format("{}ops{:03}@example.com", i == 0 ? "" : ", ", i);
  // 120 addresses of 18 characters and 119 separators of two make 2398. Should the list ever
  // shrink below the limit, the test would no longer need a fold, so it stops here.
  ASSERT_GT(list.size(), 998U);
  const std::string m = Build("s", "body", list);
  const std::vector<std::string> lines = FieldLines(m, "To");
  EXPECT_GT(lines.size(), 20U);
  std::string unfolded;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 78U) << line;
    EXPECT_FALSE(line.find_first_not_of(' ') == std::string::npos) << "a line of blanks alone";
    // Only the CR LF is gone from these lines. The space that begins a continuation is the one
    // that followed the comma, so plain joining must restore the list exactly.
    unfolded += line;
  }
  EXPECT_EQ(unfolded, "To: " + list);
  EXPECT_EQ(FieldNames(m), kFieldNames);
}

TEST(QuotedPrintable, EncodesByRfc2045) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  // A line holds 76 characters, counting the "=" of a soft break. So 77 letters split after 75,
  // and "é" after 74 letters moves down whole, as one escape would already reach 77. After 73
  // letters a final "=3D" just fits. A blank needs an escape only where a line truly ends, not
  // before a soft break.
  const Case cases[] = {
      {"plain text", "Disk /home: 95% used", "Disk /home: 95% used"},
      {"equals sign", "a=b", "a=3Db"},
      {"UTF-8", "Größe", "Gr=C3=B6=C3=9Fe"},
      {"controls", std::string("a\x01\x7f\0b", 5), "a=01=7F=00b"},
      {"blanks inside a line stay", "a \tb", "a \tb"},
      {"blanks ending a line", "a \r\nb\t\r\nc ", "a=20\r\nb=09\r\nc=20"},
      {"each line end as CR LF", "a\rb\nc\r\n\r\rd", "a\r\nb\r\nc\r\n\r\n\r\nd"},
      {"a line end ending the text", "a\r\n", "a\r\n"},
      {"76 characters fit a line", std::string(76, 'x'), std::string(76, 'x')},
      {"77 do not", std::string(77, 'x'), std::string(75, 'x') + "=\r\nxx"},
      {"an escape is never split", std::string(74, 'x') + "é", std::string(74, 'x') + "=\r\n=C3=A9"},
      {"an escape last on the line", std::string(73, 'x') + "=", std::string(73, 'x') + "=3D"},
      {"a blank before a soft break", std::string(74, 'x') + " yz", std::string(74, 'x') + " =\r\nyz"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encodeQuotedPrintable(c.in), c.want);
  }
}

TEST(QuotedPrintable, EveryLineFitsAndDecodesBack) {
  std::string everyByte;
  // LF and CR come up at 10 and 13 with other bytes between them, so each counts as a line end of
  // its own.
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  std::vector<std::string> inputs = {
      everyByte,   everyByte + everyByte + everyByte, std::string(5000, '='), std::string(3000, ' '), "x\r.\r\n",
      ".\r\n.\r\n"};
  // Moves each tail across the 76 character limit one column at a time, so that escapes, blanks
  // and line ends all meet the border from both sides.
  for (int width = 70; width <= 80; ++width) {
    for (const char* tail : {" ", "\t", "=", "é", "😀", ".", "\r\n"}) inputs.push_back(std::string(width, 'x') + tail);
  }
  for (const std::string& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in));
    const std::string out = encodeQuotedPrintable(in);
    for (const std::string& line : Lines(out)) EXPECT_LE(line.size(), 76U) << line;
    EXPECT_EQ(QuotedPrintableDecode(out), CrLfLines(in)) << out;
  }
}

// A relay without 8BITMIME gets the message as composed, but for the transfer encoding and,
// when the body holds other bytes than ASCII, the body.
TEST(SevenBitForm, SameHeaderAndBodyIn7Bit) {
  struct Case {
    const char* label;
    std::string subject;
    std::string body;
    const char* from;  // the transfer encoding as composed
    const char* to;    // and in the 7-bit form
  };
  // The ASCII body holds a lone dot and a bare LF to show that "7bit" changes only the label. A
  // single byte over 127 is enough for quoted-printable, even when it is no valid UTF-8.
  const Case cases[] = {
      {"ASCII", "nginx on web1 is down", "The nginx service is down.\r\n.\r\nBare\nline feed", "8bit", "7bit"},
      {"UTF-8", "Größe über dem Schwellenwert auf /home, eine lange Betreffzeile",
       "Speicherplatz auf /home über dem Schwellenwert.\r\nGröße: 95 %\r\n", "8bit", "quoted-printable"},
      {"a NUL-free control", "s", "bell\x07\r\n", "8bit", "7bit"},
      {"a lone high byte", "s", "caf\xe9", "8bit", "quoted-printable"},
      {"already quoted-printable", "s", std::string(1200, 'a') + "ü", "quoted-printable", "quoted-printable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string composed = Build(c.subject, c.body);
    const std::string seven = sevenBitForm(composed);
    EXPECT_EQ(HeadWithout(seven, c.to), HeadWithout(composed, c.from));
    // Where char is signed, a high byte is negative and would pass the comparison without the
    // cast.
    for (const char ch : seven) EXPECT_LT(static_cast<unsigned char>(ch), 0x80U);
    for (const std::string& line : Lines(seven)) EXPECT_LE(line.size(), 998U);
    if (std::string_view(c.to) == "7bit") {
      EXPECT_EQ(BodyOf(seven), c.body);
    } else {
      EXPECT_EQ(QuotedPrintableDecode(BodyOf(seven)), CrLfLines(c.body));
    }
    // A second pass must change nothing; encoding the body again would turn each "=" into "=3D".
    EXPECT_EQ(sevenBitForm(seven), seven);
  }
}

}  // namespace
}  // namespace mailer
