// Running part of a test where file modes hold, also when the test runs as
// root (as CI does): a read-only directory then refuses new files to the
// code under test as it would to a user.
#pragma once

#include <functional>
#include <string>

namespace vdktest {

// Runs body in a forked child and returns what it returned. As root the
// child first enters a user namespace of its own, where root's override of
// file modes does not reach the files of the test (their owner is not
// mapped there), so the owner's mode bits decide. The child is one thread:
// body may use what the parent serves (a loopback server) but not what
// only the parent's threads would do for it. Returns "child: ..." when the
// child could not run body.
std::string InChildBoundByFileModes(const std::function<std::string()>& body);

}  // namespace vdktest
