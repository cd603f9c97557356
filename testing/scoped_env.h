#pragma once

// ScopedEnv sets (or, given nullptr, clears) one environment variable for the
// life of the object and restores what was there before when it goes away.
// The environment is process-wide: use it from the test's thread, while no
// other thread reads the environment.
//
//   ScopedEnv key("OPENAI_API_KEY", "sk-test");
//   ScopedEnv none("GEMINI_API_KEY", nullptr);

#include <cstdlib>
#include <optional>
#include <string>

namespace ostrel::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  const std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ostrel::testing
