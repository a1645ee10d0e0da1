// Helpers shared by the localisation tests.
//
// MoEntry/BuildMo() — MO bytes for a list of entries, in either byte order, laid out as msgfmt
//                     does: header, key table, translation table, keys, then translations.
// TempDir           — a fresh directory below $TMPDIR (or /tmp), removed with its contents.
// TempDir::WriteScript() — an executable /bin/sh script in the directory; returns its path.
// LogCapture        — sends the process log (DEBUG and up) to a file in a TempDir; Lines() gives
//                     the lines written so far without their "time=..." field.
// ReadFile()        — the whole contents of a file.
// AlertTexts()      — the twenty-two English alert texts, the keys of every catalogue.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/log.h"

namespace i18n::testing {

struct MoEntry {
  std::string key;
  std::string value;
};

inline std::string BuildMo(const std::vector<MoEntry>& entries, std::endian order, std::uint32_t revision = 0,
                           std::uint32_t magic = 0x950412de) {
  std::string out;
  const auto put = [&out, order](std::uint32_t w) {
    for (int i = 0; i < 4; ++i) {
      const int shift = order == std::endian::big ? 24 - 8 * i : 8 * i;
      out += static_cast<char>((w >> shift) & 0xFF);
    }
  };
  const auto n = static_cast<std::uint32_t>(entries.size());
  const std::uint32_t keyTable = 28;
  const std::uint32_t valueTable = keyTable + 8 * n;
  std::uint32_t next = valueTable + 8 * n;
  put(magic);
  put(revision);
  put(n);
  put(keyTable);
  put(valueTable);
  put(0);     // no hash table
  put(next);  // where it would start
  std::string strings;
  std::vector<std::uint32_t> keyDesc, valueDesc;
  for (const auto& e : entries) {
    keyDesc.push_back(static_cast<std::uint32_t>(e.key.size()));
    keyDesc.push_back(next);
    next += static_cast<std::uint32_t>(e.key.size()) + 1;
    strings += e.key;
    strings += '\0';
  }
  for (const auto& e : entries) {
    valueDesc.push_back(static_cast<std::uint32_t>(e.value.size()));
    valueDesc.push_back(next);
    next += static_cast<std::uint32_t>(e.value.size()) + 1;
    strings += e.value;
    strings += '\0';
  }
  for (auto w : keyDesc) put(w);
  for (auto w : valueDesc) put(w);
  return out + strings;
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/trelvik-i18n-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }

  std::string WriteScript(const std::string& name, const std::string& body) const {
    const std::string file = path_ + "/" + name;
    {
      std::ofstream out(file, std::ios::binary);
      out << "#!/bin/sh\n" << body;
    }
    std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    return file;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogCapture {
 public:
  LogCapture() : file_(dir_.path() + "/log") {
    // The logger has no way to be uninstalled: the descriptor stays open (its file is removed
    // with the directory) until the next capture takes over, so no record ever goes to a
    // closed or reused descriptor.
    static int previous = -1;
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << file_;
    util::log::install(fd, -1, true);
    if (previous >= 0) ::close(previous);
    previous = fd;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(file_));
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      lines.push_back(line.rfind("time=", 0) == 0 && space != std::string::npos ? line.substr(space + 1) : line);
    }
    return lines;
  }

 private:
  TempDir dir_;
  std::string file_;
};

inline const std::vector<std::string>& AlertTexts() {
  static const std::vector<std::string> texts = {
      "<service_name> on <hostname> is down",
      "The <service_name> service on host <hostname> is down.\r\nThe problem was discovered on <datetime>.",
      "<service_name> on <hostname> has been released from monitoring",
      "The <service_name> service on host <hostname> has been released from monitoring on <datetime>.",
      "<service_name> on <hostname> has been started",
      "The <service_name> service on host <hostname> has been started on <datetime>.",
      "<device> was remounted on <hostname> and monitoring was started",
      "The <device> device was remounted on host <hostname> and monitoring was started on <datetime>.",
      "<device> was unmounted from <hostname>",
      "The <device> device was unmounted on host <hostname> on <datetime>.",
      "Disk space usage has reached the threshold on <mount_point> mount point on <hostname>",
      "Disk space usage has reached the specified threshold on host <hostname>:\r\nDevice name: <device>\r\n"
      "Mount point: <mount_point>\r\nCapacity: <fs_size> kilobytes\r\nUsed disk space: <used_size> kilobytes\r\n"
      "Maximum number of files: <inodes_num>\r\nCurrent number of files: <used_inodes>\r\n\r\n"
      "The problem was discovered on <datetime>.",
      "Disk space usage has reached the specified threshold on host <hostname>:\r\nDevice name: <device>\r\n"
      "Mount point: <mount_point>\r\nCapacity: <fs_size> kilobytes\r\nUsed disk space: <used_size> kilobytes\r\n\r\n"
      "The problem was discovered on <datetime>.",
      "Disk space usage has reached the specified threshold on host <hostname>:\r\nDevice name: <device>\r\n"
      "Mount point: <mount_point>\r\n\r\nThe problem was discovered on <datetime>.",
      "Disk space has been freed up on mount point <mount_point> on <hostname>",
      "Disk space has been successfully freed up on host <hostname>:\r\nDevice name: <device>\r\n"
      "Mount point: <mount_point>\r\nCapacity: <fs_size> kilobytes\r\nUsed disk space: <used_size> kilobytes\r\n"
      "Maximum number of files: <inodes_num>\r\nCurrent number of files: <used_inodes>\r\n\r\n"
      "The problem has been resolved on <datetime>.",
      "Disk space has been successfully freed up on host <hostname>:\r\nDevice name: <device>\r\n"
      "Mount point: <mount_point>\r\nCapacity: <fs_size> kilobytes\r\nUsed disk space: <used_size> kilobytes\r\n\r\n"
      "The problem has been resolved on <datetime>.",
      "Disk space has been successfully freed up on host <hostname>:\r\nDevice name: <device>\r\n"
      "Mount point: <mount_point>\r\n\r\nThe problem has been resolved on <datetime>.",
      "Monitoring on <hostname> has stopped",
      "The monitoring agent on host <hostname> has sent no status report since <datetime>.\r\n"
      "Alerts for this host are paused until it reports again.",
      "Monitoring on <hostname> has resumed",
      "The monitoring agent on host <hostname> is reporting again since <datetime>.",
  };
  return texts;
}

}  // namespace i18n::testing
