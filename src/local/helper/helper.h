// The helper service: the process the desktop app starts as
// `vdk _helper_service` and keeps alive for as long as it holds the
// process's standard input open. It makes a certificate authority that
// exists only in this process, announces a loopback RPC endpoint and the
// app's client credentials in one JSON line on standard output, serves
// helper.Agent over mutual TLS on 127.0.0.1, runs background work as tasks,
// and stops when its standard input ends.
//
// Life of the record: New (nothing listens) -> Listen (authority, server,
// listener) -> NotifyGUI (the line) -> Serve with the standard-input watch
// -> Close, run by the watch when the input ends.
//
// Threads: Listen, NotifyGUI and Serve run on the main thread in that order;
// Close may run on any thread, once (the watch calls it). The accessors may
// be called from any thread once Listen has returned.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/sdk/client.h"
#include "client/sdk/composite_client.h"
#include "client/sdk/options.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/browserlauncher/browserlauncher.h"
#include "local/device/device.h"
#include "local/helper/agent.h"
#include "local/helper/events.h"
#include "local/helper/interceptors.h"
#include "local/helper/updater.h"
#include "local/peersvc/peersvc.h"
#include "local/state/locked.h"
#include "local/state/state.h"
#include "releases/client.h"
#include "stream/stream.h"
#include "tasks/tasks.h"
#include "trace/trace.h"
#include "utils/ugrpc/server.h"
#include "vdk/config/config.h"

namespace local::helper {

class guiRPC;

// Where the helper listens: the loopback interface, a port of the system's
// choice.
inline constexpr std::string_view kListenAddress = "127.0.0.1:0";
// The folder under the Logs directory that gets the helper's log files.
inline constexpr std::string_view kLogName = "helper";
// The span that lives as long as the service.
inline constexpr std::string_view kSpanName = "helper";
// Standard input is read in pieces of this size and dropped.
inline constexpr size_t kStdinBufferSize = 128;

// The login's steps, as the task list shows them, in order.
inline constexpr std::string_view kLoginActionGetClient = "get_client";
inline constexpr std::string_view kLoginActionGatherDeviceInfo = "gather_device_info";
inline constexpr std::string_view kLoginActionCreateLogin = "create_login";
inline constexpr std::string_view kLoginActionOpenBrowserURL = "open_browser_url";
inline constexpr std::string_view kLoginActionWaitForClientLogin = "wait_for_client_login";
inline constexpr std::string_view kLoginActionSaveToken = "save_token";
inline constexpr std::string_view kLoginActionDone = "done";

// "State: couldn't find account with id: <id>": an account call or service
// for an id that no account has.
errors::Error StateAccountNotFound(std::string_view id);

// Makes the API clients of the accounts.
class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual errors::Result<std::shared_ptr<client::sdk::CompositeClient>> NewCompositeClient(
      std::shared_ptr<apiclient::TokenSource> source, std::string_view api_url,
      const client::sdk::Options& opts) const = 0;
};

// The server API client's default factory.
std::shared_ptr<ClientFactory> DefaultClientFactory();

// The command line of a terminal request: the command and each argument as
// one word for a POSIX shell (text::ShellQuote), joined by blanks.
std::string shellCommand(const std::string& command, const std::vector<std::string>& args);

class HelperService final : public tasks::HelperServices {
 public:
  // The record with its context (a cancellable child of c carrying the
  // span "helper"), its task manager and its inputs. Nothing listens yet.
  static std::unique_ptr<HelperService> New(
      const ctx::Context& c, std::string state_file_dir, std::shared_ptr<ClientFactory> factory,
      std::shared_ptr<local::device::Device> device,
      std::shared_ptr<const local::browserlauncher::BrowserLauncher> launcher,
      std::shared_ptr<releases::Client> release_client = nullptr);
  // Stops what still runs (as Close) and joins the threads of the record.
  // A task that ignores its context is waited for; the program therefore
  // leaves without destroying the record (see Run).
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  // Listen, NotifyGUI(out), the standard-input watch on stdin_fd, Serve.
  // Each failure is logged and returned.
  errors::Status ListenNotifyAndServe(stream::Writer& out, int stdin_fd);
  // Makes the authority and its TLS settings, the RPC server with
  // helper.Agent inside the layers, and the listener on kListenAddress.
  // Fails with the authority's, the server's or the listener's error.
  errors::Status Listen();
  // Writes the announcement: the Info record's JSON in one write, then one
  // newline in a second. Fails with the client credentials' error or the
  // write's.
  errors::Status NotifyGUI(stream::Writer& out);
  // Serves calls and runs the task manager until the service context ends.
  // Success when the stop came through Close; the server's error when
  // serving ended by itself.
  errors::Status Serve();
  // Starts the thread that reads fd until it ends or fails, then runs
  // Close. Once.
  void WatchStdin(int fd);
  // The stop: ends the span, cancels the service context (and so every
  // task's and call's), stops the server at once, closes the listener.
  // Repeats do nothing.
  void Close();

  // The accounts, loaded afresh from the state file.
  errors::Result<local::state::State> state() const;
  // Opens url in the browser directly (not through the launcher).
  errors::Status triggerOpenURL(std::string_view url) const;

  // The Watch call of helper.Agent: nothing at start; then an accounts
  // update per save of the state file (its own watch), a tasks update per
  // change signal taken, and each helper event it takes, until the call
  // ends or the state watch stops (success) or a send fails (its error).
  // Fails at once when the state watch cannot start.
  errors::Status Watch(Agent_WatchServer& stream);
  // Hands ev to one Watch call; fails with c's error when no call takes it
  // before c ends.
  errors::Status sendToWatcher(const ctx::Context& c, ::helper::WatchEvent ev);
  // A modal error (bare type URL) through sendToWatcher.
  errors::Status sendError(const ctx::Context& c, const ::helper::ModalErrorPayload& payload);

  // HelperServices: the tasks' view of the helper.
  errors::Result<std::shared_ptr<const vdk::config::Config>> GetConfig(
      const ctx::Context& c) override;
  errors::Result<std::shared_ptr<local::state::State>> GetState(const ctx::Context& c) override;
  errors::Status ModalError(const ctx::Context& c, const std::string& title,
                            const std::string& message) override;
  // A WET_OPEN_TERMINAL event with shellCommand(command, args), waiting
  // for a watcher as sendToWatcher does.
  errors::Status OpenTerminal(const ctx::Context& c, const std::string& command,
                              const std::vector<std::string>& args) override;
  // A team client for the team of the account's client token.
  errors::Result<std::shared_ptr<client::sdk::TeamClient>> TeamClient(
      const ctx::Context& c, const std::string& account_id) override;

  // The options of the helper's API clients (User-Agent "vdk-helper"), from
  // the configuration; fails with its error.
  errors::Result<client::sdk::Options> ClientOptions(const ctx::Context& c);
  // Opens url through the browser launcher.
  errors::Status OpenBrowserURL(const ctx::Context& c, std::string_view url);
  // A client with the account's stored device token, and whether that
  // token is due for renewal.
  errors::Result<std::pair<bool, std::shared_ptr<client::sdk::CompositeClient>>> rawDeviceClient(
      const ctx::Context& c, const std::string& id, local::state::TeamState account);
  // A client with the account's device token, renewed first when due: the
  // renewed token and its refresh time go into account and, at once, into
  // the state file.
  errors::Result<std::shared_ptr<client::sdk::CompositeClient>> DeviceClient(
      const ctx::Context& c, const std::string& id, local::state::TeamState& account);
  // The browser login of the account with this id: its device-token
  // client (the device token renewed and saved first when due), the device
  // facts, a client login at the service, its sign-in page (on the
  // service's own host) opened, the approval waited for, and the new client
  // token bound to account. Saves nothing of the login. step gets each
  // action name from kLoginActionGatherDeviceInfo on, just before that
  // step. Fails with the first step's error.
  using LoginSteps = std::function<void(std::string_view action)>;
  errors::Status BrowserLogin(const ctx::Context& c, const std::string& id,
                              std::shared_ptr<local::state::TeamState> account,
                              const LoginSteps& step);
  // Where the helper takes the state lock: the state file's directory; a
  // wait for another holder is logged.
  local::state::StateLockOptions StateLockOptions() const;
  // The device facts of this computer, gathered anew.
  errors::Result<std::string> DeviceFacts(const ctx::Context& c);
  // A client with the account's client token, after a browser login when
  // it has none that is valid (the login saved at once). Fails with
  // "State: couldn't find account with id: <id>" for an unknown account.
  errors::Result<std::shared_ptr<client::sdk::CompositeClient>> Client(const ctx::Context& c,
                                                                       const std::string& id);

  // "127.0.0.1:0" until Listen, then the listener's address.
  std::string ListenAddress() const;
  const ctx::Context& Context() const { return ctx_; }
  tasks::Manager& TaskManager() { return *task_manager_; }
  // Null before Listen.
  const local::peersvc::CA* PeerCA() const { return peer_ca_.get(); }
  const std::string& StateFileDir() const { return state_file_dir_; }
  const std::shared_ptr<local::device::Device>& Device() const { return device_; }
  const std::shared_ptr<ClientFactory>& Clients() const { return client_factory_; }
  const std::shared_ptr<const local::browserlauncher::BrowserLauncher>& Browser() const {
    return browser_launcher_;
  }

 private:
  HelperService() = default;
  errors::Status TLSConfig();
  void WatchStdinLoop(int fd);

  ctx::Context ctx_;
  ctx::CancelFunc cancel_context_;
  std::shared_ptr<trace::Span> span_;
  std::shared_ptr<utils::ugrpc::Listener> listener_;
  std::shared_ptr<utils::ugrpc::Server> server_;
  std::string listen_address_{kListenAddress};
  std::unique_ptr<local::peersvc::CA> peer_ca_;
  utils::ugrpc::Config tls_conf_;
  std::unique_ptr<tasks::Manager> task_manager_;
  EventHandoff helper_events_;
  std::string state_file_dir_;
  std::shared_ptr<local::device::Device> device_;
  std::shared_ptr<ClientFactory> client_factory_;
  std::shared_ptr<const local::browserlauncher::BrowserLauncher> browser_launcher_;

  std::shared_ptr<Interceptors> interceptors_;
  std::shared_ptr<guiRPC> agent_;
  std::unique_ptr<AgentService> agent_service_;
  std::shared_ptr<updaterService> updater_;
  std::unique_ptr<UpdateService> update_service_;

  // Ends the record's own waits (the standard-input watch) on destruction.
  ctx::Context own_ctx_;
  ctx::CancelFunc cancel_own_;
  std::atomic<bool> closed_{false};
  std::thread stdin_watch_;
  std::thread serving_;
  std::thread task_runner_;
};

// The inputs of the record; NewBuilder sets the context alone, and Build
// fills in the defaults for what is empty.
struct Builder {
  ctx::Context context;
  std::string stateFileDir;  // empty: the Data directory
  std::shared_ptr<local::device::Device> device;
  std::shared_ptr<ClientFactory> clientFactory;
  std::shared_ptr<const local::browserlauncher::BrowserLauncher> browserLauncher;
  // The update service's release client; this build has none to install.
  std::shared_ptr<releases::Client> releaseClient;
};

Builder NewBuilder(const ctx::Context& c);
// New with the builder's inputs: the default client factory, this
// computer's device facts (nothing gathered) and the default browser
// launcher in place of empty ones.
errors::Result<std::unique_ptr<HelperService>> Build(Builder b);

// The helper's entry: its log set-up (records also reach the "helper"
// folder of the Logs directory), the record, "Helper: Starting", then
// ListenNotifyAndServe on standard output and input. Returns when the helper
// stops: success after standard input ended. The record is left alive on
// return (tasks may still run on it); the caller ends the process at once.
errors::Status Run(const ctx::Context& c);

}  // namespace local::helper
