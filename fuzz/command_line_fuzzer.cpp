// The command line, one argument per NUL-separated piece of the input.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "collector/command_line.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> args = fuzz::Args(input);
  const collector::CommandLine cl = collector::parseCommandLine(args);

  using Outcome = collector::CommandLine::Outcome;
  fuzz::Require(cl.outcome == Outcome::Error ? !cl.error.empty() : cl.error.empty(),
                "an error message comes with an error and only then", input);
  // A value set from the arguments is one of them or the part of one after "=".
  auto fromArgs = [&](const std::string& v) {
    return v.empty() || std::any_of(args.begin(), args.end(), [&](std::string_view a) { return a.ends_with(v); });
  };
  fuzz::Require(fromArgs(cl.options.cert) && fromArgs(cl.options.log), "option values come from the arguments", input);

  return 0;
}
