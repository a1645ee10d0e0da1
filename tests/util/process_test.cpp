/*
 * Runs small shell scripts through RunProgram and checks what comes back: the standard output on
 * success, or an error text saying why the program failed. Each test writes its scripts to its own
 * temporary directory.
 */
#include "util/process.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

#include "support/env.h"
#include "support/temp_dir.h"

namespace util {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// For the tests whose scripts ignore their arguments.
const std::array<std::string, 2> kArgs = {"--get", "def_locale"};

TEST(RunProgramTest, PassesArgumentsAndCollectsStandardOutput) {
  TempDir dir;
  // Arguments arrive as they are, with no shell in between to split or expand them.
  const std::string tool = dir.WriteScript("tool", "printf '[%s]' \"$0\" \"$@\"\necho 'to stderr' >&2\n");
  const std::array<std::string, 3> args = {"--get", "two words", "$HOME*"};
  const auto out = RunProgram(tool, args);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  // printf repeats its format for each argument, so the brackets show where one ends and the next
  // begins. The text sent to standard error must not appear.
  EXPECT_EQ(*out, "[" + tool + "][--get][two words][$HOME*]");
}

TEST(RunProgramTest, GivesAnEmptyStandardInputAndTheCallersEnvironment) {
  TempDir dir;
  const ScopedEnv env("TRELVIK_PROCESS_TEST", "inherited");
  // cat ends at once only if standard input is at its end, and copies anything it does find there
  // in front of the variable's value.
  const std::string tool = dir.WriteScript("tool", "cat\nprintf '%s' \"$TRELVIK_PROCESS_TEST\"\n");
  const auto out = RunProgram(tool, kArgs);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(*out, "inherited");
}

TEST(RunProgramTest, CollectsOutputLargerThanThePipe) {
  TempDir dir;
  // 300000 bytes exceed the usual 65536-byte Linux pipe, so the script blocks unless its output is
  // read while it still runs.
  const std::string tool = dir.WriteScript("tool", "head -c 300000 /dev/zero | tr '\\0' x\n");
  const auto out = RunProgram(tool, kArgs);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(*out, std::string(300000, 'x'));
}

TEST(RunProgramTest, ReportsWhyTheProgramFailed) {
  TempDir dir;
  const std::string notExecutable = dir.path() + "/plain";
  { std::ofstream(notExecutable) << "#!/bin/sh\necho de_DE\n"; }
  // Output printed before a failure does not turn it into a success, as status1 and killed show.
  // $$ is the script's own process id, so those scripts signal themselves.
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {dir.WriteScript("status1", "echo de_DE\nexit 1\n"), "exit status 1"},
      {dir.WriteScript("status255", "exit 255\n"), "exit status 255"},
      {dir.WriteScript("killed", "echo de_DE\nkill -KILL $$\n"), "signal: killed"},
      {dir.WriteScript("terminated", "kill -TERM $$\n"), "signal: terminated"},
      {dir.path() + "/missing", "fork/exec " + dir.path() + "/missing: No such file or directory"},
      {notExecutable, "fork/exec " + notExecutable + ": Permission denied"},
      {dir.path(), "fork/exec " + dir.path() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    const auto out = RunProgram(c.program, kArgs);
    ASSERT_FALSE(out.has_value()) << c.program;
    EXPECT_EQ(out.error().text, c.error);
  }
}

}  // namespace
}  // namespace util
