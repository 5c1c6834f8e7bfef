// The server agent's synchronisation call and the account event loop that
// its answer's headers drive.
#include <chrono>

#include "apiclient/server_sync.h"
#include "client/sdk/agent.h"
#include "client/sdk/errors.h"
#include "client/sdk/request.h"
#include "client/sdk/tokens.h"
#include "internal/internal.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace client::sdk {

namespace {

double Seconds(std::chrono::seconds d) { return static_cast<double>(d.count()); }

// Follows the service's wish to manage (or stop managing) the server's
// account passwords. An unreadable header only skips this step.
void ApplyAccountManagement(const std::string& header, std::chrono::seconds interval,
                            AccountEventLoopController* controller) {
  if (header.empty()) return;
  std::optional<bool> manage = internal::ParseBool(header);
  if (!manage) {
    slog::Default().Error(
        "ServerSync: failed to parse server account management header, not managing server "
        "account password policy",
        logfields::Error(errors::Errorf("strconv.ParseBool: parsing %q: invalid syntax", header)));
    return;
  }
  if (controller == nullptr) return;
  if (*manage) {
    slog::Default().Debug("setting a new ticker", slog::Duration("interval", interval));
    controller->SetAccountEventLoopTicker(interval);
    if (!controller->IsRunning()) controller->StartAccountEventLoop();
  } else if (controller->IsRunning()) {
    controller->StopAccountEventLoop();
  }
}

}  // namespace

ServerSyncResult remoteClient::ServerSync(const ctx::Context& c,
                                          const ServerSyncOptions& opts) const {
  auto api = zdqClientFactory(c);
  if (!api) return {std::chrono::seconds(0), std::nullopt, api.error()};
  auto r = (*api)->ServerAgentAPI.SyncServerRaw(c, opts.Protocol, opts.Version, opts.Have);
  if (!r.Response) {
    return {std::chrono::seconds(0), std::nullopt,
            errors::Errorf("no response received: %w", r.Err)};
  }
  const curlhttp::Response& resp = *r.Response;
  // Before any header is read: a server without synchronisation may send
  // anything else along with its 404.
  if (resp.StatusCode == 404) {
    return {std::chrono::seconds(0), std::nullopt, ErrServerSyncNotImplemented()};
  }

  auto next = convertToDuration(resp.Headers.Get(kServerSyncNextHeader));
  if (!next) return {std::chrono::seconds(0), std::nullopt, next.error()};
  const std::string loop_text = resp.Headers.Get(kAccountEventLoopIntervalHeader);
  auto loop_interval = convertToDuration(loop_text);
  if (!loop_interval) {
    return {std::chrono::seconds(0), std::nullopt,
            errors::Errorf("converting accountEventLoopInterval: %s to time.Duation: %w", loop_text,
                           loop_interval.error())};
  }
  const std::string manage = resp.Headers.Get(kAccountManagementHeader);
  if (opts.ProtocolDiagApply && !r.Err) {
    opts.ProtocolDiagApply(protocoldiag::ParseSettings(resp.Headers.Entries()));
  }
  slog::Default().Debug("Account Event Loop: read headers from server sync response",
                        slog::Float64("accountEventLoopInterval", Seconds(*loop_interval)),
                        slog::Float64("serverSyncSeconds", Seconds(*next)),
                        slog::String("manageServerAccounts", manage));
  ApplyAccountManagement(manage, *loop_interval, opts.AccountEventLoopController.get());

  if (r.Err) {
    slog::Default().Error("ServerSync: SyncServerRaw failed", logfields::Error(r.Err),
                          slog::Int64("statusCode", resp.StatusCode),
                          slog::String("respRequestId", resp.Headers.Get("Request-Id")));
    return {*next, std::nullopt, r.Err};
  }
  if (!r.Result || !r.Result->Changed) return {*next, std::nullopt, errors::Error()};

  ServerSyncResponse out;
  out.SyncHash = resp.Headers.Get(kServerSyncHashHeader);
  if (r.Result->Data) {
    // Read from the bytes as received, which are kept for the agent too.
    ServerObjects objects;
    if (auto st = apiclient::Unmarshal(resp.Body, objects); !st) {
      return {*next, std::nullopt, st.error()};
    }
    out.ServerObjects = std::move(objects);
    out.RawServerObjects = resp.Body;
  } else if (!r.Result->Patch.empty()) {
    out.Patch = std::move(r.Result->Patch);
  } else {
    return {*next, std::nullopt,
            errors::New("server sync: unexpected empty result for /v1/server_sync")};
  }
  return {*next, std::move(out), errors::Error()};
}

}  // namespace client::sdk
