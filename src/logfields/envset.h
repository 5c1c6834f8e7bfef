// One logical setting that may be spelled as several environment variables
// (HTTP_PROXY and http_proxy). Used by WithProxyEnv; a fresh envSet is made
// for each use, so it needs no lock and must not be shared between threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace logfields {

class envSet {
 public:
  explicit envSet(std::vector<std::string> names) : names_(std::move(names)) {}

  // The cached value when non-empty; otherwise reads the variables in order,
  // caching each value read, and stops at the first non-empty one. Returns
  // "" when all are unset or empty; that empty result is not remembered, so
  // the next call reads the environment again.
  std::string Get();

 private:
  std::vector<std::string> names_;
  std::string value_;
};

}  // namespace logfields
