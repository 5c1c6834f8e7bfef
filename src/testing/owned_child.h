// Children of a test or benchmark program that must not outlive it: servers
// (sshd, Python peers, agents) that a killed test program would otherwise
// leave running, holding ports and files. A keeper process, one per program,
// holds the read end of a pipe only this program writes to; when the
// program ends in any way (SIGKILL and a crash included) the pipe reaches its
// end and the keeper kills the process group of every child registered with
// it. Safe from any thread.
#pragma once

#include <sys/types.h>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "process/process.h"

namespace vdktest {

// process::Start(c, cmd) with cmd made the leader of a new process group
// (its own children go with it) and that group handed to the keeper. Fails
// as Start does, or with the system's error when the keeper cannot start
// (nothing is left running then).
errors::Result<process::Process> StartOwned(const ctx::Context& c, process::Command cmd);

// Hands the process group led by pid, a child already started in a group of
// its own, to the keeper. The keeper kills it only while pid still names the
// process registered (its start time is checked), so a group that ended
// normally and whose number was reused is left alone.
errors::Status KillWithThisProgram(pid_t pid);

}  // namespace vdktest
