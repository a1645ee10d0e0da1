// LogCapture — the process log from construction on, kept in memory (a memfd).
//
// LogCapture(debug) — installs the capture as the logger's only output, at DEBUG or INFO.
// Text()            — every line written so far, exactly as written.
// Lines()           — the same lines, each without its leading "time=..." field.
// ~LogCapture()     — points the logger at /dev/null (INFO), then closes the capture: the
//                     logger can't be uninstalled, and no later line may land in a closed
//                     or reused descriptor. One capture at a time.
#pragma once

#include <string>
#include <vector>

namespace test_support {

class LogCapture {
 public:
  explicit LogCapture(bool debug = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  int fd_ = -1;
};

}  // namespace test_support
