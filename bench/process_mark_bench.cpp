// What ending a test's processes costs (vdktest::ProcessMark::EndAll, paid
// when every stub executable goes and at every test server's Stop), with
// many other processes on the machine: EndAll reads /proc, which holds
// them all.
//   ProcessMark_EndAll/N: a marked shell that left a program running in the
//     background and then runs one itself, ended with N sleeping processes
//     of the benchmark's own beside whatever else the machine runs
//     (processes: what /proc held during the run).
// Aim, in the dev build (the tests' own, sanitizers included): one look at
// every process, within 120 ms with 2,000 processes on the machine and
// 20 ms with a few hundred.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "process/process.h"
#include "testing/process_mark.h"

namespace {

// The processes /proc holds now.
int ProcessCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc"))
    n += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) ? 1 : 0;
  return n;
}

// Returns once fd has a line to read (or its writer has gone).
void AwaitLine(int fd) {
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
  }
}

void ProcessMark_EndAll(benchmark::State& state) {
  std::vector<process::Process> bystanders;  // killed and reaped as they go
  for (int64_t i = 0; i < state.range(0); ++i) {
    process::Command sleep;
    sleep.name = "/bin/sleep";
    sleep.args = {"1000"};
    auto p = process::Start(ctx::Background(), sleep);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    bystanders.push_back(std::move(*p));
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    vdktest::ProcessMark mark;
    process::Command sh;
    sh.name = "/bin/sh";
    sh.args = {"-c", "/bin/sleep 1000 & echo; exec /bin/sleep 1000"};
    sh.stdout_sink = process::Sink::Fd(ready[1]);
    mark.Mark(sh);
    auto p = process::Start(ctx::Background(), sh);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    AwaitLine(ready[0]);
    state.ResumeTiming();
    mark.EndAll();
    state.PauseTiming();
    (void)p->Wait();
    state.ResumeTiming();
  }
  state.counters["processes"] = double(ProcessCount());
  ::close(ready[0]);
  ::close(ready[1]);
}
BENCHMARK(ProcessMark_EndAll)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
