// ScopedEnv sets or unsets one environment variable for a scope and puts back
// what was there before: the old value, or its absence. The environment is
// process-wide and setenv is not thread-safe, so use it on the test's thread
// while no other thread of the test runs.
#pragma once

#include <optional>
#include <string>

namespace vdktest {

class ScopedEnv {
 public:
  // Sets name to value, or unsets it when value is nullopt. A name that
  // setenv refuses (empty, or containing '=') records a test failure and
  // changes nothing.
  ScopedEnv(std::string name, std::optional<std::string> value);
  // Restores the value or absence the variable had before.
  ~ScopedEnv();

  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
  bool changed_ = false;
};

}  // namespace vdktest
