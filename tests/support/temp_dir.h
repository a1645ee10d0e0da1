// A fresh directory of its own below a base directory (by default $TMPDIR, else /tmp),
// removed with everything in it when the object goes away.
//
// path()        — the directory.
// File()        — the path of an entry inside it (nothing is made).
// Write()       — writes a file inside it (parent folders must exist); returns its path.
// WriteScript() — an executable /bin/sh script inside it; returns its path.
// Mkdir()       — makes a folder inside it, with any missing parents; returns its path.
// Symlink()     — makes a symbolic link `name` inside it that points at `target`.
//
// Header only and free of GoogleTest, so that the fuzz targets can use it too. Failures
// throw std::runtime_error: a test that throws fails, a fuzz target that throws aborts.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class TempDir {
 public:
  explicit TempDir(std::string base = {}) {
    if (base.empty()) {
      const char* tmp = ::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string templ = base + "/trelvik-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = templ;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  std::string Write(std::string_view name, std::string_view content) const {
    const std::string p = File(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p);
    return p;
  }

  std::string WriteScript(std::string_view name, std::string_view body) const {
    const std::string p = Write(name, "#!/bin/sh\n" + std::string(body));
    namespace fs = std::filesystem;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p;
  }

  std::string Mkdir(std::string_view name) const {
    const std::string p = File(name);
    std::filesystem::create_directories(p);
    return p;
  }

  void Symlink(std::string_view target, std::string_view name) const {
    std::filesystem::create_symlink(std::string(target), File(name));
  }

 private:
  std::string path_;
};

}  // namespace test_support
