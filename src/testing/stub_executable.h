// Stub programs for tests of code that runs other programs (sw_vers, open,
// ssh, ...). A StubExecutable is a small /bin/sh script that records every
// call (its argument vector, and optionally what it read on stdin) and then
// either runs a given shell body or answers with canned output and an exit
// code. StubPath puts a directory of such stubs first on PATH for a scope,
// so the code under test finds the stubs instead of the real programs.
//
// Each call is recorded in a file of its own and listed in a log by one
// short append, so calls from processes running at the same time are kept
// apart; the test reads them back with Calls(). Objects are used from the
// test's thread; StubPath changes PATH, so the ScopedEnv rules apply to it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/process_mark.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vdktest {

// What a canned stub does after recording its call. Built with the With...
// setters: CannedStub().WithStdout("14.2\n").WithExitCode(3).
struct CannedStub {
  std::string stdout_text;  // written to stdout as is (any bytes)
  std::string stderr_text;  // written to stderr as is
  int exit_code = 0;
  // Read all of stdin and record it (see StubExecutable::Stdins). Off unless
  // asked for: a stub reading a stdin inherited from the test runner, which
  // may never end, would hang the test.
  bool record_stdin = false;

  CannedStub& WithStdout(std::string text) {
    stdout_text = std::move(text);
    return *this;
  }
  CannedStub& WithStderr(std::string text) {
    stderr_text = std::move(text);
    return *this;
  }
  CannedStub& WithExitCode(int code) {
    exit_code = code;
    return *this;
  }
  CannedStub& WithStdinRecorded() {
    record_stdin = true;
    return *this;
  }
};

class StubExecutable {
 public:
  // Writes an executable (0755) script at path that records each call, then
  // runs body, a /bin/sh fragment that sees the arguments as "$@" (and may
  // read stdin itself). Replaces any file at path.
  StubExecutable(std::filesystem::path path, std::string_view body);
  // Writes a script at path that records each call, prints the canned
  // output and exits with its code.
  StubExecutable(std::filesystem::path path, const CannedStub& canned);
  // Ends every call still running and every program a call started,
  // wherever it went (left running, in a session of its own: see
  // process_mark.h), then removes the script and what it recorded.
  ~StubExecutable();

  StubExecutable(StubExecutable&& other) noexcept;
  StubExecutable& operator=(StubExecutable&& other) noexcept;
  StubExecutable(const StubExecutable&) = delete;
  StubExecutable& operator=(const StubExecutable&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Every call so far, oldest first, each as its argument vector with
  // argv[0] the stub's file name (so {"sw_vers", "-productVersion"}). A
  // malformed record file records a test failure and ends the list there.
  std::vector<std::vector<std::string>> Calls() const;
  // Calls(), once there are at least n of them or 20 s have passed: for a
  // stub the code under test starts without waiting for it.
  std::vector<std::vector<std::string>> WaitForCalls(size_t n) const;
  // What each call read on stdin, in the order of Calls(); "" for calls of a
  // stub that does not record stdin.
  std::vector<std::string> Stdins() const;

 private:
  struct Record {
    std::vector<std::string> argv;
    std::string stdin_data;
  };
  std::vector<Record> Records() const;

  std::filesystem::path path_;
  TempDir data_;      // canned output and the call log
  ProcessMark mark_;  // in the environment of every process of the calls
};

class StubPath {
 public:
  // Makes an empty stub directory and puts it first on PATH for the scope.
  StubPath();
  // Removes the stubs, restores PATH and removes the directory.
  ~StubPath() = default;

  StubPath(const StubPath&) = delete;
  StubPath& operator=(const StubPath&) = delete;

  // The directory on PATH that holds the stubs.
  std::filesystem::path Dir() const { return dir_.Path() / "bin"; }

  // Adds (or replaces) the stub called name. References returned earlier for
  // the same name are invalid after a replacement. A name that is not a
  // plain file name records a test failure and gives a stub that nothing
  // finds on PATH.
  StubExecutable& Add(std::string_view name, std::string_view body);
  StubExecutable& Add(std::string_view name, const CannedStub& canned);

 private:
  std::filesystem::path StubFile(std::string_view name);

  // Declaration order matters: the stubs go first, then PATH is restored,
  // then the directory is removed.
  TempDir dir_;
  std::optional<ScopedEnv> path_env_;
  std::map<std::string, StubExecutable, std::less<>> stubs_;
};

}  // namespace vdktest
