// Hop configuration synthesis: the connection information's hops become
// ssh_config blocks under synthetic aliases, chained through each other,
// followed by the user's own blocks.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "jsonw/indent.h"
#include "jsonw/jsonw.h"
#include "local/sshclient/client.h"
#include "local/sshclient/ondemand/ondemand.h"
#include "local/sshclient/proxy_command.h"
#include "local/sshto/launcher.h"
#include "logfields/logfields.h"
#include "settings/tagged.h"
#include "slog/slog.h"
#include "sshutils/bridge_key.h"
#include "sshutils/client_config.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/conf/evaluate.h"
#include "sshutils/conf/expand.h"
#include "sshutils/conf/values.h"
#include "sshutils/conf/writer.h"
#include "text/sprintf.h"
#include "text/text.h"
#include "validators/hostname.h"
#include "xclient/conf/vdkopts.h"

namespace local::sshto {

namespace {

using sshutils::conf::Config;
using sshutils::conf::Host;

// These three keys are the whole list of options a server may set on a hop.
// filterClientConfigOptions copies nothing else, so adding a key here is not enough unless its
// loop names it too.
constexpr std::string_view kOptForwardAgent = "ssh.insecure_forward_agent";
constexpr std::string_view kOptPortForwardMethod = "ssh.port_forward_method";
constexpr std::string_view kOptClientTrust = "forward_client_trust.enable";

// A server option as the configuration's validation takes it: numbers as
// floating point, lists and objects as values of another kind, as a
// decoded JSON document would give them.
vdk::config::Value settingValue(const jsonw::Value& v) {
  // The value crosses from one JSON library to the other as text. An encoding failure gives an
  // empty value, and the parse runs with exceptions off, so a text it cannot read does not throw.
  auto text = jsonw::Encode(v, jsonw::KeyOrder::kDeclared);
  if (!text) return std::monostate{};
  return vdk::config::ValueFromJSON(nlohmann::json::parse(*text, nullptr, false));
}

}  // namespace

namespace detail {

// Rendered for the debug log in generateHopConfig; options that cannot be encoded show as "{}".
std::string optionsText(const apiclient::AnyMap& options) {
  jsonw::Value obj = jsonw::Value::MakeObject();
  for (const auto& [k, v] : options) obj.Set(k, v);
  return jsonw::Encode(obj, jsonw::KeyOrder::kDeclared).value_or("{}");
}

// Walks the whole list before generateHopConfig builds a block and stops at the first bad address,
// naming its index and alias.
errors::Status checkHopAddresses(const std::vector<client::sdk::ConnectionHop>& hops) {
  static const validators::HostnameOrIpValidator hostCheck;
  for (size_t i = 0; i < hops.size(); ++i) {
    // Other hop types pass unchecked here: a gateway's "gw:443" is left alone, and an unknown type
    // is refused later by generateHopConfig.
    if (hops[i].Type != client::sdk::kHopTypeSSH) continue;
    const std::string address = hops[i].GetAddress();
    auto [user, hasUser, host] = sshutils::SplitUserHost(address);
    bool ok = !host.empty() && hostCheck.Validate(std::any(host)).has_value();
    // hasUser tells "host" from "@host": the second has a user part, but an empty one, and is
    // refused.
    if (ok && hasUser) ok = !user.empty() && MatchesUsernamePattern(user);
    if (!ok) {
      return errors::Fail(
          errors::Errorf("hop %d (%s): invalid address %q: not a host name or IP "
                         "address with an optional user",
                         static_cast<int64_t>(i), hopAlias(i), address));
    }
  }
  return {};
}

}  // namespace detail

namespace {

// Expands one block's tokens with its own user, host name and port; its
// ProxyCommand keeps "%h" and "%p" for connection time.
void expandBlock(Host& block) {
  // Tokens come from the block itself, so its User, HostName and Port must be final by now:
  // "~/.ssh/id_%r" in a block with user "ops" ends in "/.ssh/id_ops".
  sshutils::conf::ExpandCtx info;
  if (block.User) info.RemoteUser = *block.User;
  if (block.HostName) info.RemoteHostname = *block.HostName;
  if (block.Port) info.DestPort = std::to_string(*block.Port);
  // Moving from an optional leaves it engaged, so it is also reset: Expand then finds no command
  // to touch, and the text goes back unchanged afterwards.
  auto proxy = std::move(block.ProxyCommand);
  block.ProxyCommand.reset();
  sshutils::conf::Expand(block, info);
  block.ProxyCommand = std::move(proxy);
}

}  // namespace

// The index is the hop's place in the service's full list, gateways included, so the alias agrees
// with the hop number in error messages.
std::string hopAlias(size_t index) { return std::string(kHopAliasPrefix) + std::to_string(index); }

// Joins the words into one line that a shell splits back into the same words. An empty word
// becomes '' and so still counts as a word, also in first place.
std::string proxyCommandQuote(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += text::ShellQuote(w);
  }
  return out;
}

// Keys must match exactly. Absent ones are skipped, so a hop without options gives an empty map
// and the merge keeps the configuration's own values.
apiclient::AnyMap filterClientConfigOptions(const apiclient::AnyMap& options) {
  apiclient::AnyMap out;
  for (const auto& key : {kOptForwardAgent, kOptPortForwardMethod, kOptClientTrust}) {
    if (auto it = options.find(std::string(key)); it != options.end()) out.insert(*it);
  }
  return out;
}

// Works in two directions: it writes forwarding, trust and service settings into block, and
// returns the merged configuration, from which generateHopConfig later takes the agent settings
// and the next hop's forward method. The config passed in stays unchanged.
vdk::config::Config mergeClientConfigOptions(const vdk::config::Config& config,
                                             const apiclient::AnyMap& options, Host& block,
                                             std::string_view alias) {
  std::map<std::string, vdk::config::Value> values;
  for (const auto& [k, v] : filterClientConfigOptions(options)) values[k] = settingValue(v);
  // The merge skips what it cannot take; it has no failure to report.
  vdk::config::Config merged = config.MergeFromOptions(values);

  // Only "host" switches forwarding on. Any other value leaves the block's field as it was, which
  // for generateHopConfig is the false set beforehand.
  const std::string& forward = merged.SSH.InsecureForwardAgent.Value();
  if (forward == "host") {
    block.ForwardAgent = true;
    slog::Default().Debug("ssh.insecure_forward_agent using enabled mode",
                          slog::String("hopname", std::string(alias)),
                          slog::String("value", forward));
  }
  if (const std::string& trust = merged.ClientTrustForwarding.Enable.Value(); !trust.empty()) {
    sshutils::conf::SetCustomOpts(
        block, sshclient::kClientTrustForwardOption,
        std::make_shared<std::any>(std::map<std::string, std::string>{{"enable", trust}}));
  }
  // This key is not among those a server may set, so the value is the local configuration's,
  // whatever the hop's options say.
  if (merged.ServiceAuth.Enable.Value()) {
    sshutils::conf::SetCustomOpts(
        block, sshclient::kServiceAuthOption,
        std::make_shared<std::any>(std::map<std::string, bool>{{"enable", true}}));
  }
  return merged;
}

// Builds one block per SSH hop in list order, each reached through the one before, then appends
// copies of the user's blocks and expands them all. The client's cfg is assigned only at the end,
// so a refusal leaves the earlier plan in place.
errors::Result<HopPlan> VDKSSHClient::generateHopConfig(
    const ctx::Context& c, const client::sdk::ConnectionInfo& info,
    const std::map<std::string, SSHConnOnDisk>& creds, const Config& user) {
  // An absent hop list is read as an empty one, which passes the loop and is refused after it.
  static const std::vector<client::sdk::ConnectionHop> kNoHops;
  const auto& hops = info.Hops ? *info.Hops : kNoHops;
  if (auto st = detail::checkHopAddresses(hops); !st) return errors::Fail(st.error());

  // Shallow copies: the Host words set here must not reach the caller's
  // blocks. The global section applies to every alias once written out.
  Config userCopy;
  userCopy.reserve(user.size());
  for (const auto& b : user) userCopy.push_back(std::make_shared<Host>(*b));
  if (!userCopy.empty()) userCopy.front()->Host = std::vector<std::string>{"*"};

  const char* limit = std::getenv(kProxyCommandLimitEnv);
  // A variable that is set but empty counts as unset.
  const bool loopLimit = limit != nullptr && *limit != '\0';

  // A global keep-alive counts only when the file has host blocks too.
  int keepAlive = kDefaultServerAliveInterval;
  // A file holding just "ServerAliveInterval 15" has one block, so the hops keep the default; with
  // a "Host other" block added there are two, and the hops get 15.
  if (userCopy.size() > 1 && userCopy.front()->ServerAliveInterval) {
    keepAlive = *userCopy.front()->ServerAliveInterval;
  }

  const std::string bridgeKnownHosts =
      (std::filesystem::path(dataDir) / sshutils::kProxyCommandKnownHosts).string();

  Config result;
  result.reserve(hops.size() + userCopy.size());
  // Describes the last SSH hop handled, not simply the entry before. For SSH, gateway, SSH the
  // third hop is chained to the first.
  std::shared_ptr<Host> previous;
  vdk::config::Config previousMerged;
  std::string lastAlias;
  for (size_t i = 0; i < hops.size(); ++i) {
    const auto& hop = hops[i];
    if (hop.Type == client::sdk::kHopTypeGateway) continue;
    // The type word and the details actually held must agree; get_if gives null when they do not,
    // and the hop is refused.
    const auto* details = std::get_if<client::sdk::SSHConnectionHop>(&hop.HopDetails);
    if (hop.Type != client::sdk::kHopTypeSSH || details == nullptr) {
      return errors::Fail(errors::New("Unknown connection hop type"));
    }
    const std::string alias = hopAlias(i);
    auto block = std::make_shared<Host>();
    block->Host = std::vector<std::string>{alias};
    block->HostName = details->Address;
    // Port 0 means none was given. The field then stays unset, so that a port from the user's file
    // can still fill it below.
    if (details->SSHPort != 0) block->Port = static_cast<int>(details->SSHPort);
    block->ServerAliveInterval = keepAlive;
    block->UseRoaming = false;
    block->ForwardAgent = false;
    block->ForwardX11 = false;
    if (!details->ClientConfigOptions.empty()) {
      slog::Default().Debug(
          "Applying server supplied configuration for hop",
          slog::String("address", details->Address), slog::String("hopname", alias),
          slog::String("options", detail::optionsText(details->ClientConfigOptions)));
    }
    // Starts from baseConfig for each hop, so one hop's options do not carry over to the next. It
    // must follow the ForwardAgent default above, which it may override.
    vdk::config::Config merged =
        mergeClientConfigOptions(baseConfig, details->ClientConfigOptions, *block, alias);

    if (!details->CredentialKey.empty()) {
      if (auto it = creds.find(details->CredentialKey); it != creds.end()) {
        const SSHConnOnDisk& disk = it->second;
        block->Protocol = std::vector<int>{2};
        // A credential without known hosts pins nothing: no key is accepted
        // rather than the user's own files.
        block->UserKnownHostsFile = std::vector<std::string>{
            disk.KnownHostsPath.empty() ? std::string("/dev/null")
                                        : sshutils::conf::DeQuote(disk.KnownHostsPath)};
        // With strict checking a host key missing from the file above is refused instead of being
        // offered for confirmation.
        block->StrictHostKeyChecking = sshutils::conf::YesNoAskAlwaysEtc::Yes;
        block->IdentitiesOnly = true;
        block->User = disk.UserName;
        // The credential decides the single method allowed: a password credential names no
        // identity file, a key credential offers no password.
        if (disk.EncryptedPasswordAccess) {
          block->PreferredAuthentications = std::vector<std::string>{"password"};
        } else {
          block->PreferredAuthentications = std::vector<std::string>{"publickey"};
          block->IdentityFile =
              std::vector<std::string>{sshutils::conf::DeQuote(disk.PrivateKeyPath)};
        }
      }
    } else {
      // The service could not resolve the host: the user's own means apply.
      auto [userPart, hasUser, host] = sshutils::SplitUserHost(details->Address);
      // Set before UpdateConfig, so the user in the address wins over the file's: "ops@jump" logs
      // in as "ops" even if the file names another user for "jump".
      if (!userPart.empty()) block->User = userPart;
      Config evaluated = sshutils::conf::GetConfigForHostWithDbg(
          c, user, host, slog::Default().With(slog::String("hostname", alias)));
      Host& effective = *evaluated.front();
      // The look-up used the host without its user part; a HostName found there replaces it, so
      // "jump" may become "jump.internal", while a host without one keeps its own name.
      block->HostName =
          effective.HostName && !effective.HostName->empty() ? *effective.HostName : host;
      if (!effective.User) {
        Host defaults;
        sshutils::conf::PopulateDefaults(defaults);
        effective.User = defaults.User;
      }
      // Fills just the fields the block has not set: the file's Port is taken, but its
      // ServerAliveInterval and ForwardAgent lose to the values given above.
      sshutils::conf::UpdateConfig(*block, effective);
      const auto& files = effective.UserKnownHostsFile;
      // The proxy command's own known-hosts file in the data directory does not count as the
      // user's choice; the usual two files stand in for it, as they do when none is named.
      if (!files || files->empty() || files->front() == bridgeKnownHosts) {
        block->UserKnownHostsFile =
            std::vector<std::string>{"~/.ssh/known_hosts", "~/.ssh/known_hosts2"};
      } else {
        block->UserKnownHostsFile = *files;
      }
      auto opts = xclient::conf::GetVDKOpts(*block);
      // The agent is switched on here but never off, and the key list is replaced only by a
      // non-empty one; the password setting is overwritten every time.
      if (merged.SSHAgent.Enable.Value()) opts->AgentEnable = true;
      opts->SavePrivatekeyPasswords = merged.SSH.SavePrivatekeyPasswords.Value();
      if (const auto& keys = merged.SSHAgent.Keys.Value(); keys && !keys->empty()) {
        opts->AgentKeys = *keys;
      }
      xclient::conf::SetVDKOpts(*block, opts);
    }

    // The first SSH hop skips this and keeps a ProxyCommand taken from the user's file. Every
    // later one has it replaced by the chain.
    if (previous) {
      // The previous hop carries the forward, so its options choose the method, not those of the
      // hop being reached.
      const std::string& method = previousMerged.SSH.PortForwardMethod.Value();
      const std::string& prev = previous->Host->front();
      std::string viaMethod;
      if (method.empty() || method == "native") {
        slog::Default().Debug("ssh.port_forward_method using native mode",
                              slog::String("hopname", alias), slog::String("value", method));
        viaMethod = "native";
      } else if (method == "netcat" || method == "nc") {
        slog::Default().Debug("ssh.port_forward_method using netcat mode",
                              slog::String("hopname", alias), slog::String("value", method));
        viaMethod = "netcat";
      } else {
        return errors::Fail(errors::Errorf("Unknown value for ssh.port_forward_method: '%s' on %s",
                                           method, settings::GoString(*previous->Host)));
      }
      // For the in-process client the field holds a JSON object naming the previous alias and the
      // method, not a shell command.
      if (useInternalClientForPortForwarding) {
        block->ProxyCommand = sshclient::InternalProxyCommand{prev, viaMethod}.String();
      } else if (viaMethod == "native") {
        // The previous alias is known only through the file given with -F, so the plan has to be
        // in tmpCfg when this command runs.
        block->ProxyCommand = proxyCommandQuote({SSHPath, "-F", tmpCfg, "-W", "%h:%p", prev});
      } else {
        // The nc command is one quoted word: the local shell passes it whole to ssh, which runs it
        // on the previous hop.
        block->ProxyCommand = proxyCommandQuote({SSHPath, "-F", tmpCfg, prev, "nc -w 90 %h %p"});
      }
    }

    if (details->RequiresBrokerSession) {
      auto opts = std::make_shared<sshclient::ondemand::Options>();
      opts->HostCerts = details->BrokerHostCerts;
      opts->BrokerPort = details->BrokerPort;
      opts->BrokerAddress = details->Address;
      if (info.Metadata.Payload.Text.empty()) {
        opts->Payload = "null";
      } else {
        // Passed on as the service issued it, only its blanks dropped: the
        // broker may check it against a signature, and a parser's round trip
        // would reorder members and round long numbers.
        auto payload = jsonw::Compact(info.Metadata.Payload.Text);
        if (!payload) {
          // The parser's text is left out: it quotes the payload's bytes.
          auto err = errors::New("invalid JSON in the connection information's payload");
          slog::Default().Error("error marshaling resolved.Metadata.Payload",
                                logfields::Error(err));
          return errors::Fail(err);
        }
        opts->Payload = std::move(*payload);
      }
      auto broker = info.GetBrokerConnectionCred(details->BrokerCredentialKey);
      if (!broker) {
        slog::Default().Error(
            "ssh.broker: RequiresBrokerSession is true but broker credential "
            "missing",
            logfields::Error(broker.error()),
            slog::String("credKey", details->BrokerCredentialKey));
        return errors::Fail(broker.error());
      }
      opts->Credentials = std::make_shared<const client::sdk::BrokerCredential>(std::move(*broker));
      sshclient::ondemand::SetOptions(*block, std::move(opts));
    }

    // Comes after both sources of a ProxyCommand, the user's file and the chaining, so that
    // neither survives the limit.
    if (loopLimit) block->ProxyCommand.reset();

    result.push_back(block);
    previous = block;
    previousMerged = std::move(merged);
    lastAlias = alias;
  }
  // Empty when no block was made: no hops at all, or gateways only.
  if (lastAlias.empty()) {
    return errors::Fail(errors::New("the connection information holds no SSH hop to connect to"));
  }

  // ssh_config takes the first value found for an option, so the hop blocks must stand before the
  // user's "*" block to keep their settings.
  result.insert(result.end(), userCopy.begin(), userCopy.end());
  for (auto& block : result) expandBlock(*block);

  cfg = result;
  slog::Default().Info("Configuration Prepared",
                       slog::String("config", sshutils::conf::String(result)));
  return HopPlan{std::move(result), lastAlias};
}

}  // namespace local::sshto
