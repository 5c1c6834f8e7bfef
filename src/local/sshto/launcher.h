// The SSH launcher client: where the system ssh and the user's ssh_config
// are, the store of this run's short-lived SSH files, the one temporary
// ssh configuration this client writes, and the hop configuration planned
// last. The ssh command locates ssh through it and runs ssh in the
// foreground (execSSHFn); the ProxyCommand bridge and the RDP launcher build one
// with NewWithOptions. A client belongs to one caller and one planning at a
// time; the module-level values are set before any command runs and only
// read afterwards.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "client/sdk/connection_info.h"
#include "client/sdk/proxycommand_client.h"
#include "client/sdk/request.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/portforward/portforward.h"
#include "local/sshclient/client.h"
#include "pkistore/pkistore.h"
#include "process/process.h"
#include "ssh/transport.h"
#include "sshutils/client_config.h"
#include "sshutils/conf/host.h"
#include "validators/validation_error.h"
#include "vdk/config/config.h"

namespace local::sshto {

// "unexpected destination type": a last hop of a kind the in-process client
// cannot reach.
const errors::Error& ErrUnexpectedDestinationType();

inline constexpr std::string_view kNoSSHFound =
    "unable to locate ssh client: neither native OpenSSH nor bundled SSH found";
inline constexpr std::string_view kBundledSSHNotFound = "bundled ssh not found";

// The validators tried, in order, on the server part of an ssh target: the
// UUID text, then a host name or IP address. A server name is good when any
// of them accepts it.
const std::vector<std::unique_ptr<validators::Validator>>& serverNameValidators();
// A user name of an ssh target: a letter, digit or underscore, then blanks,
// backslashes, dots, "@", letters, digits, underscores, "$" and "-".
const RE2& usernameRegexp();
// The longest user name the pattern is tried on: user names come from links
// and from the service, and no system has longer ones.
inline constexpr size_t kMaxUsernameLength = 256;
// Whether user is at most kMaxUsernameLength bytes and matches
// usernameRegexp as a whole.
bool MatchesUsernamePattern(std::string_view user);

// The options of the ssh command, from which it builds ssh's arguments.
struct SSHCommandOptions {
  std::string RemoteCmd;                        // last argument, when set
  std::vector<std::string> RemotePortForwards;  // each as -R <value>
  std::vector<std::string> LocalPortForwards;   // each as -L <value>
  bool ForceTTY = false;                        // -t
};

// Where the current user's home directory comes from. The default reads the
// user database record of the running user (not HOME), as OpenSSH does.
class UserHomeSource {
 public:
  virtual ~UserHomeSource() = default;
  virtual errors::Result<std::string> CurrentUserHome() const = 0;
};
const UserHomeSource& DefaultUserHomeSource();

// The files and names written for one hop credential.
struct SSHConnOnDisk {
  std::string UserName;                  // the user name of the credential's details
  std::string KnownHostsPath;            // empty when the credential lists no known hosts
  bool EncryptedPasswordAccess = false;  // a vaulted password: no key files
  std::string CertificatePath;           // certificate credentials only
  std::string PrivateKeyPath;            // certificate credentials only
};

// A planned hop configuration: the blocks and the alias of the last SSH
// block (empty for a connection with no SSH hop to dial).
struct HopPlan {
  sshutils::conf::Config Config;
  std::string Alias;
};

// What the last hop is for the in-process client.
inline constexpr std::string_view kDestinationSSHName = "sshName";
inline constexpr std::string_view kDestinationTransport = "transport";
struct SSHDestination {
  std::string Type;  // kDestinationSSHName or kDestinationTransport
  // sshName: the alias of the last SSH block; transport: the address the
  // gateway is dialled at.
  std::string SSHName;
  std::shared_ptr<sshclient::Transport> Transport;             // transport only
  client::sdk::ClientTrustForwardConfig CTFConfig;             // transport only
  bool InsecureForwardAgentEnabled = false;                    // transport only
  std::shared_ptr<const sshutils::AuthProvider> AuthProvider;  // sshName only; may be null

  // The server options the gateway hop implies, for the per-hop merge:
  // agent forwarding "host" and client trust forwarding "always" when asked.
  apiclient::AnyMap GetClientConfigOptions() const;
};

class VDKSSHClient {
 public:
  // The configuration every per-hop merge starts from.
  vdk::config::Config baseConfig;
  std::string SSHPath;         // "/"-separated
  std::string SSHCfgPath;      // "/"-separated; empty in proxy mode
  std::string tmpCfgID;        // the store's ConfigID, new for every client
  std::string tmpCfg;          // <data>/ssh/<tmpCfgID>.config
  sshutils::conf::Config cfg;  // the hop configuration planned last
  std::shared_ptr<pkistore::SSHStore> sshStore;
  bool useInternalClientForPortForwarding = false;
  bool proxyMode = false;
  ssh::HostKeyCallbackFunc hostKeyCallback;  // may be empty
  sshutils::BannerCallback bannerCallback;   // may be empty

  // The user's ssh_config, parsed with unknown options kept. A missing file
  // (or the empty path of proxy mode) gives an empty configuration; any
  // other read or parse failure comes back.
  errors::Result<sshutils::conf::Config> readUserConfig() const;

  // One ssh_config block per SSH hop of info under its synthetic alias,
  // each after the first reached through the one before it, followed by
  // copies of the user's blocks; stores the result as cfg. creds are the
  // files written for each credential key. Fails, leaving cfg as it was,
  // on a hop address that is not a host name or IP address (with an
  // acceptable user part), an unknown hop type or port-forward method, a
  // missing broker credential, or a list without SSH hops.
  errors::Result<HopPlan> generateHopConfig(const ctx::Context& c,
                                            const client::sdk::ConnectionInfo& info,
                                            const std::map<std::string, SSHConnOnDisk>& creds,
                                            const sshutils::conf::Config& user);

  // Writes a hop credential's key, certificate and known hosts into the
  // stores (see hopcreds.cpp for the expiries).
  errors::Result<SSHConnOnDisk> WriteSSHCredential(const ctx::Context& c,
                                                   const client::sdk::ConnectionCredential& cred);

  // The whole planning: the service's warnings (confirmed by the user when
  // needed), the credentials written, the user's ssh_config read and the
  // hop blocks built. Hops [gateway] plan nothing.
  errors::Result<HopPlan> CreateConfig(const ctx::Context& c,
                                       const client::sdk::ConnectionInfo& info);

  // CreateConfig, then the plan written as tmpCfg, valid for 30 seconds.
  // Returns the alias of the last SSH block.
  errors::Result<std::string> PrepareConfig(const ctx::Context& c,
                                            const client::sdk::ConnectionInfo& info);

  // ---- the in-process client ----
  // Each entry point plans in the in-process ProxyCommand form.

  // Resolves target through bastions (the user may be asked to choose a
  // method or approve), plans, and returns the last hop's client, dialled
  // through its chain but not connected. options may be null.
  errors::Result<std::shared_ptr<sshclient::Client>> GetInProcessClient(
      const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> api,
      std::string_view target, std::optional<client::sdk::UserAccessMethod> uam,
      const client::sdk::RequestOptions* options, const std::vector<std::string>& bastions);
  // The same for connection information already at hand.
  errors::Result<std::shared_ptr<sshclient::Client>> GetInProcessClientWithResolved(
      const ctx::Context& c, const client::sdk::ConnectionInfo& info);
  struct Prepared {
    SSHDestination Destination;
    client::sdk::ConnectionInfo Info;
  };
  errors::Result<Prepared> prepareInternalClient(
      const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> api,
      std::string_view target, std::optional<client::sdk::UserAccessMethod> uam,
      const client::sdk::RequestOptions* options, const std::vector<std::string>& bastions);
  // What the last hop of info is, alias being the last SSH block's. Fails
  // with ErrUnexpectedDestinationType for a hop of another kind.
  errors::Result<SSHDestination> GetDestination(const ctx::Context& c, const std::string& alias,
                                                const client::sdk::ConnectionInfo& info);
  // The client for a destination, from the planned configuration.
  errors::Result<std::shared_ptr<sshclient::Client>> getLastHopInProcessClient(
      const ctx::Context& c, const SSHDestination& dest);
  // A forward, not yet running, to address through the chain ending in
  // alias.
  errors::Result<std::unique_ptr<portforward::Service>> forwardThroughHops(
      const ctx::Context& c, const std::string& alias, const std::string& address);

  // The Data directory the stores lie in (the parent of sshStore's).
  std::string dataDir;
};

inline constexpr std::string_view kBastionPasswordRefused =
    "SSH to servers requiring bastions is not supported in this client version.";
inline constexpr std::string_view kAuthOverrideOnTransport =
    "auth override found: should only be used with direct SSH connections";

// The authentication override for the last hop: the connection's gateway
// provider when it has one, else the vaulted password of the last hop's
// credential, opened with the connection's client key at login (refused
// behind bastions); none for certificates or no credential.
errors::Result<std::shared_ptr<const sshutils::AuthProvider>> maybeSetupAuthProvider(
    const client::sdk::ConnectionInfo& info);

// Shows a server's banner on standard error unless the first block of the
// client's plan, at the moment the banner arrives, sets a LogLevel of
// exactly QUIET, FATAL or ERROR. The client must outlive the callback.
sshutils::BannerCallback CreateBannerCallback(const VDKSSHClient& client);

// The alias of hop index i of a connection's whole hop list.
inline constexpr std::string_view kHopAliasPrefix = "VARDEKO-SYNTHESIZED-HOP-";
std::string hopAlias(size_t index);
// The keep-alive interval of hop blocks when the user's configuration gives
// none.
inline constexpr int kDefaultServerAliveInterval = 60;
// Set (non-empty) by the proxycommand command when nested too deeply: no
// hop block then carries a ProxyCommand.
inline constexpr char kProxyCommandLimitEnv[] = "VDK__PROXYCOMMAND_LIMIT_REACHED";
// What the planned configuration file and the credentials stay valid for.
inline constexpr std::chrono::seconds kTempConfigLifetime{30};
inline constexpr std::chrono::hours kKnownHostsGrace{38};

// The server options a hop may carry; every other key is dropped.
apiclient::AnyMap filterClientConfigOptions(const apiclient::AnyMap& options);
// The allowed server options merged into a duplicate of config, with their
// effects on block: agent forwarding for "host", the "ClientTrustForward"
// and "ServiceAuth" custom options. Returns the merged configuration.
vdk::config::Config mergeClientConfigOptions(const vdk::config::Config& config,
                                             const apiclient::AnyMap& options,
                                             sshutils::conf::Host& block, std::string_view alias);
// The words as one POSIX shell command line, each quoted with
// text::ShellQuote, joined by single blanks.
std::string proxyCommandQuote(const std::vector<std::string>& words);

// What NewWithOptions needs from outside, replaceable by tests.
struct Environment {
  const UserHomeSource* homes = nullptr;  // null: DefaultUserHomeSource
  std::string dataDir;                    // empty: the per-user data directory
};

// NewWithOptions with proxy mode and internal port forwarding off, no
// callbacks and no preference for the bundled ssh.
errors::Result<std::unique_ptr<VDKSSHClient>> New(const vdk::config::Config& config);

// Finds ssh (its error returned unchanged), then, unless in proxy mode, the
// user's ssh_config path (likewise); the store lies in <data>/ssh.
errors::Result<std::unique_ptr<VDKSSHClient>> NewWithOptions(
    const vdk::config::Config& config, bool proxyMode, bool internalPortForwarding,
    ssh::HostKeyCallbackFunc hostKeyCallback, sshutils::BannerCallback bannerCallback,
    bool preferMSYS2SSH, const Environment& env = {});

// A local port forward to address ("host:port") through the hops of info,
// for the RDP launcher: plans and dials the chain with a launcher made from
// config (env as NewWithOptions takes it), then forwards through the last
// client. The service owns the launcher and the chain; the caller runs it.
errors::Result<std::unique_ptr<portforward::Service>> EstablishSSHPortForwardingV2(
    const ctx::Context& c, const client::sdk::ConnectionInfo& info, const std::string& address,
    const vdk::config::Config& config, const Environment& env = {});

// Never fails: takes the store's ConfigID and the path of its configuration.
std::unique_ptr<VDKSSHClient> NewWithPaths(const vdk::config::Config& config,
                                           std::string_view sshPath, std::string_view sshCfgPath,
                                           std::shared_ptr<pkistore::SSHStore> store);

// The ssh executable: the bundled one first when preferred, then "ssh" on
// PATH (relative PATH entries refused), then the bundled one when it was not
// preferred; else kNoSSHFound.
errors::Result<std::string> findSSH(bool preferMSYS2SSH);
// <folder of the running executable>/../msys2-ssh/usr/bin/ssh.exe when it
// exists, else kBundledSSHNotFound.
errors::Result<std::string> findBundledSSH();
// True when the "/"-separated path holds the folder "msys2-ssh/".
bool IsBundledSSH(std::string_view path);
// <home of the current user>/.ssh/config; the file is not opened.
errors::Result<std::string> findSSHConfig(const UserHomeSource& homes = DefaultUserHomeSource());

// While one lives, an interrupt, quit, termination or hang-up sent to this
// process alone goes to the ssh that execSSH runs instead of ending this
// process, which must outlive ssh to clean up after it (so does the hang-up
// of the terminal whose session this process leads: the kernel sends that
// to the leader alone); one that comes before ssh has started reaches it as
// it starts. A signal ignored when the first is made stays ignored, here
// and in ssh. They nest (execSSH makes
// one): the first made sets the handlers up, the last one destroyed puts
// the previous actions back. Made and destroyed on one thread.
class PassSignalsOn {
 public:
  PassSignalsOn();
  ~PassSignalsOn();
  PassSignalsOn(const PassSignalsOn&) = delete;
  PassSignalsOn& operator=(const PassSignalsOn&) = delete;
  // ssh runs as pid from now on.
  void Started(pid_t pid);
};

// Runs the program at sshPath in the foreground and returns how it ended;
// args is the whole argument vector (args[0] the program path). ssh runs as
// a child rather than in this process's place, so that the command can
// remove its files once ssh has ended. It shares the terminal and the
// process group: what the terminal sends (interrupt, quit, suspend, window
// size changes) reaches it directly and this process leaves the answer to
// it; an interrupt, quit, termination or hang-up sent to this process alone
// is passed on to ssh (PassSignalsOn); a stop of ssh alone (its escape for
// suspend) stops this process too (process::Command::follow_stops); should
// this process be killed outright, ssh gets a termination (its
// parent_death_signal), or a kill where termination is ignored. When ssh cannot be
// started, writes "exec-ing ssh failed: %q\nError: %s" to standard error
// and exits with 2. The msys2 flag has no effect here.
process::ExitStatus execSSH(const std::string& sshPath, const std::vector<std::string>& args,
                            bool msys2);
using ExecSSHFunc = std::function<process::ExitStatus(
    const std::string& sshPath, const std::vector<std::string>& args, bool msys2)>;
// The run of ssh the ssh command calls; tests put their own here.
extern ExecSSHFunc execSSHFn;

namespace detail {
// Server options as one compact JSON object, for log records.
std::string optionsText(const apiclient::AnyMap& options);
// Every SSH hop's address must be a host name or an IP address, after an
// optional user part (split at the last "@") of the user-name characters:
// the address goes into HostName unchanged and, in the netcat form, into a
// shell command on the previous hop. Fails naming the first bad hop.
errors::Status checkHopAddresses(const std::vector<client::sdk::ConnectionHop>& hops);
// The path of the running executable; tests replace it.
extern std::function<errors::Result<std::string>()> executablePathFn;
// The message execSSH prints when ssh cannot be started.
std::string execFailureMessage(const std::vector<std::string>& args, const errors::Error& err);
}  // namespace detail

}  // namespace local::sshto
