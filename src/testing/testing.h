// Test support shared by the tests of every package: temporary directories
// and home directories, scoped environment variables, whole-file helpers,
// stub programs on PATH that record how they were run, a test certificate
// authority, a loopback HTTPS server (optionally mutual TLS) and a real
// OpenSSH sshd on loopback. Linked only into test binaries (CMake target
// `testing`, named in TEST_DEPS).
//
// The C++ namespace is `vdktest`, not `testing`: GoogleTest owns ::testing,
// and names such as testing::TempDir would collide with its own.
//
// Failures: every helper reports its own failure as a fatal GoogleTest
// failure whose message names the operation and its cause, so tests never
// check return codes of setup steps. A helper that returns a value (or a
// constructor) then hands back an inert one: "" for a file's content, a
// directory path under /dev/null that nothing can write to, port 0 for a
// server. Functions that return nothing can be wrapped in
// ASSERT_NO_FATAL_FAILURE to stop the test at once; elsewhere use
// ASSERT_FALSE(HasFatalFailure()) where going on would only add noise.
//
// Threads: the environment helpers (ScopedEnv, TempHome, StubPath) change
// process-wide state and belong on the test's thread while no other thread
// runs; the rest say in their headers.
#pragma once

#include "testing/echo_server.h"        // IWYU pragma: export
#include "testing/files.h"              // IWYU pragma: export
#include "testing/free_port.h"          // IWYU pragma: export
#include "testing/http_test_server.h"   // IWYU pragma: export
#include "testing/https_test_server.h"  // IWYU pragma: export
#include "testing/scoped_env.h"         // IWYU pragma: export
#include "testing/scoped_time_zone.h"   // IWYU pragma: export
#include "testing/sshd_server.h"        // IWYU pragma: export
#include "testing/stub_executable.h"    // IWYU pragma: export
#include "testing/temp_dir.h"           // IWYU pragma: export
#include "testing/temp_home.h"          // IWYU pragma: export
#include "testing/test_ca.h"            // IWYU pragma: export
