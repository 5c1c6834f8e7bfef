#include "local/rdpto/run_viewer.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "conc/chan.h"
#include "conc/event.h"
#include "conc/thread.h"
#include "logfields/logfields.h"

namespace local::rdpto {
namespace {

constexpr std::string_view kSwallowed =
    "Viewer seems to have completed normally, swallowing error!";

// A viewer closes its connection as it exits: once the proxy has relayed the
// connection to its end, the viewer gets this long to end on its own, so its
// own status is what the session reports, before it is stopped.
constexpr std::chrono::seconds kViewerExitGrace{3};

// How a viewer stopped through the shared context reports itself: its
// process killed, or its wait cancelled.
bool IsViewerStoppedByUs(const errors::Error& err) {
  const std::string& m = err.Message();
  return m == "context canceled" || m == "signal: killed";
}

}  // namespace

std::optional<std::string> signedRDPFile(const slog::Logger& l,
                                         const std::optional<client::sdk::SignedRDPFile>& file) {
  if (!file) return std::nullopt;
  if (!file->SignedBytes.empty()) {
    l.Info("using signed .rdp file");
    return file->SignedBytes;
  }
  l.Warn("failed to sign the .rdp file, using an unsigned .rdp file",
         slog::String("error", file->Error.value_or("")));
  return std::nullopt;
}

errors::Status setupAndRunViewer(const slog::Logger& l, const ctx::Context& c,
                                 const ServeFunc& serve, Viewer& viewer, ViewerSetup& setup,
                                 const std::optional<client::sdk::SignedRDPFile>& file) {
  setup.signedRDPFile = signedRDPFile(l, file);
  if (auto st = viewer.Setup(setup); !st) {
    l.Error("Failed to setup RDP Viewer", slog::String("target", setup.dest),
            logfields::Error(st.error()));
    return st;
  }
  auto [child, cancel] = ctx::WithCancel(c);
  // Unbuffered: each task hands its result to this thread, which takes
  // exactly one per started task, so none is left waiting.
  conc::Chan<errors::Error> results;
  const bool run_viewer = std::getenv(std::string(kNoViewerEnv).c_str()) == nullptr;
  conc::Event viewer_ended;
  int started = 0;

  auto proxy_task = conc::StartThread<std::jthread>([&, child = child, cancel = cancel] {
    errors::Error err;
    if (auto st = serve(child); !st) {
      if (errors::Is(st.error(), ctx::Canceled())) {
        l.Debug(kSwallowed, logfields::Error(st.error()));
      } else {
        err = st.error();
      }
    }
    results.Send(err);
    // A proxy that failed leaves a viewer with nothing to show: it is
    // stopped at once. After a relayed session the viewer is exiting.
    if (!err && run_viewer) {
      auto [grace, release] = ctx::WithTimeout(child, kViewerExitGrace);
      (void)viewer_ended.Wait(grace);
      release();
    }
    cancel();
  });
  if (!proxy_task) {
    cancel();
    return errors::Fail(errors::Errorf("serving the viewer's connection: %w", proxy_task.error()));
  }
  ++started;

  std::jthread viewer_task;
  errors::Error viewer_refused;
  if (run_viewer) {
    auto st = conc::StartThreadInto(viewer_task, [&, child = child, cancel = cancel] {
      errors::Error err;
      auto detached = viewer.Run(child);
      viewer_ended.Fire();
      if (!detached) {
        if (IsViewerStoppedByUs(detached.error())) {
          l.Debug(kSwallowed, logfields::Error(detached.error()));
        } else {
          err = detached.error();
        }
      }
      if (!detached || !*detached) cancel();
      results.Send(err);
    });
    if (st) {
      ++started;
    } else {
      // No viewer: the proxy has nobody to serve and stops.
      viewer_refused = errors::Errorf("starting the viewer: %w", st.error());
      cancel();
    }
  }

  std::vector<errors::Error> failures;
  if (viewer_refused) failures.push_back(viewer_refused);
  for (int i = 0; i < started; ++i) {
    if (auto err = results.Recv(); err && *err) failures.push_back(*err);
  }
  proxy_task->join();
  if (viewer_task.joinable()) viewer_task.join();
  cancel();
  if (failures.empty()) return {};
  if (failures.size() == 1) return errors::Fail(failures[0]);
  return errors::Fail(errors::Join(failures));
}

errors::Status setupAndRunViewer(const slog::Logger& l, const ctx::Context& c,
                                 local::clientproxy::ClientProxy& proxy, Viewer& viewer,
                                 ViewerSetup& setup,
                                 const std::optional<client::sdk::SignedRDPFile>& file) {
  return setupAndRunViewer(
      l, c, [&proxy](const ctx::Context& child) { return proxy.ServeOnce(child); }, viewer, setup,
      file);
}

}  // namespace local::rdpto
