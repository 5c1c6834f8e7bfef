// RunTool: runs a real program (ssh-keygen, ssh-add, sha1sum) for a test and
// hands back what it wrote on standard output. Used from the test's thread.
#pragma once

#include <string>
#include <vector>

#include "errors/errors.h"
#include "process/process.h"

namespace vdktest {

// How a program run to its end came out.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// The exit code and output of a finished run (process::Run or Wait); a run
// that could not be started or waited for records a test failure.
Outcome OutcomeOf(const errors::Result<process::Output>& r);

// Runs argv (argv[0] found on PATH) with stdin_data as its input, under a
// 60 s limit, and returns its standard output. When it cannot start or exits
// with a failure, records a test failure quoting its standard error and
// returns "".
std::string RunTool(const std::vector<std::string>& argv, const std::string& stdin_data = "");

}  // namespace vdktest
