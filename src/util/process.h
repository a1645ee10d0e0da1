// Running an external program directly, without a shell.
//
// RunProgram() — runs `program` with `args` after it (argv[0] is `program` itself), with this
//                process's environment and working directory, standard input from /dev/null
//                and standard error discarded; waits for it with no time limit and gives its
//                standard output when it exits with status 0. The error text is
//                "fork/exec <program>: <reason>" when it cannot be started, "exit status N"
//                for a non-zero status and "signal: <name>" when a signal ended it.
#pragma once

#include <span>
#include <string>

#include "util/error.h"

namespace util {

Result<std::string> RunProgram(const std::string& program, std::span<const std::string> args);

}  // namespace util
