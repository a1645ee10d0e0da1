/*
 * Swaps one environment variable for a scope and restores it on destruction.
 */
#include "support/env.h"

#include <stdlib.h>
#include <time.h>

namespace test_support {

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer from getenv.
  if (const char* old = ::getenv(name.c_str())) old_ = old;
  ::setenv(name.c_str(), value.c_str(), 1);
  ::tzset();
}

ScopedEnv::~ScopedEnv() {
  // An empty old value is restored, not unset.
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  ::tzset();
}

}  // namespace test_support
