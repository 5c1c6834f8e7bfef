// Running part of a test where file modes hold, also when the test runs as
// root (as CI does): a read-only directory then refuses new files to the
// code under test as it would to a user.
#pragma once

#include <functional>
#include <string>

namespace vdktest {

// Runs body on a thread of its own and returns what it returned. As root
// that thread first gives up the capabilities that override file modes
// (its own only: the raw system call changes just the calling thread, and
// threads body starts inherit the change), so it is the files' owner and
// their owner's mode bits decide. No process is forked: a child of this
// many-threaded program could wait for ever on a lock another thread held
// at the fork. Returns "thread: ..." when the capabilities could not be
// given up.
std::string InThreadBoundByFileModes(const std::function<std::string()>& body);

}  // namespace vdktest
