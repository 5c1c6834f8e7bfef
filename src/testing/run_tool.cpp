#include "testing/run_tool.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ctx/ctx.h"
#include "process/process.h"

namespace vdktest {

std::string RunTool(const std::vector<std::string>& argv, const std::string& stdin_data) {
  if (argv.empty()) {
    ADD_FAILURE() << "RunTool: no program";
    return "";
  }
  process::Command cmd;
  cmd.name = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.stdin_source = process::Stdin::Bytes(stdin_data);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto out = process::Run(c, cmd);
  cancel();
  if (!out) {
    auto exit = errors::As<process::ExitError>(out.error());
    ADD_FAILURE() << argv[0] << ": " << out.error().Message() << " " << (exit ? exit->err : "");
    return "";
  }
  return out->out;
}

Outcome OutcomeOf(const errors::Result<process::Output>& r) {
  Outcome o;
  if (r) {
    o.code = 0;
    o.out = r->out;
    o.err = r->err;
  } else if (auto e = errors::As<process::ExitError>(r.error())) {
    o.code = e->status.code;
    o.out = e->out;
    o.err = e->err;
  } else {
    ADD_FAILURE() << r.error().Message();
  }
  return o;
}

}  // namespace vdktest
