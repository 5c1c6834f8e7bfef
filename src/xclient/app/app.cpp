#include "xclient/app/app.h"

#include <mutex>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "logfields/logfields.h"
#include "process/process.h"
#include "slog/slog.h"

namespace xclient::app {
namespace {

class DefaultPlatform final : public Platform {
 public:
  errors::Result<bool> IsRunning() override { return false; }

  errors::Status Launch() override {
    const std::vector<std::string> argv{"open", "-a", std::string(kAppBundlePath)};
    process::Command cmd;
    cmd.name = argv[0];
    cmd.args = {argv.begin() + 1, argv.end()};
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::SameAsStdout();
    auto r = process::Run(ctx::Background(), cmd);
    if (r) return {};
    std::string output;
    if (auto exit = errors::As<process::ExitError>(r.error())) output = exit->out;
    slog::Default().Error(kLaunchFailed, logfields::Strings("command", argv),
                          slog::String("output", output));
    return errors::Fail(r.error());
  }
};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Platform>& Current() {
  static std::shared_ptr<Platform> p = NewDefaultPlatform();
  return p;
}

std::shared_ptr<Platform> Get() {
  std::lock_guard lock(Mu());
  return Current();
}

}  // namespace

const errors::Error& ErrNotImplemented() {
  static const errors::Error e = errors::New("app: not implemented");
  return e;
}

std::unique_ptr<Platform> NewDefaultPlatform() { return std::make_unique<DefaultPlatform>(); }

void SetPlatform(std::unique_ptr<Platform> p) {
  std::lock_guard lock(Mu());
  Current() = p ? std::shared_ptr<Platform>(std::move(p)) : NewDefaultPlatform();
}

errors::Result<bool> IsRunning() { return Get()->IsRunning(); }
errors::Status Launch() { return Get()->Launch(); }

}  // namespace xclient::app
