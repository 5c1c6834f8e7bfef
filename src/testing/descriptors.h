// Runs a test out of file descriptors: the soft limit is lowered to just
// above the descriptors in use and the rest are filled, so the next open,
// pipe or eventfd fails with EMFILE. Restored (descriptors closed, limit put
// back) when the object goes. Process-wide: for single-threaded test bodies.
// The sanitizers' checks of dynamic types need a pipe the first time they
// meet a type: exercise the code under test once before, so they have seen
// its types and do not report a false "invalid vptr".
#pragma once

#include <sys/resource.h>

#include <vector>

namespace vdktest {

class DescriptorExhaustion {
 public:
  DescriptorExhaustion();
  ~DescriptorExhaustion();
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  // True when the limit could be lowered and every slot is taken.
  bool Active() const { return active_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool active_ = false;
};

}  // namespace vdktest
