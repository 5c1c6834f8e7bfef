// The device facts document: what this computer is (host name, operating
// system, memory, network interfaces, the macOS security settings, the SSH
// server's host keys) and, on servers and gateways that run the service's
// agent, their configured names, services, labels and gateway host
// certificate. Enrolment, sign-in, token refresh, the helper service and
// `device-info` make one with Current, Gather it in GatherModeClient and send
// JSON(); the support bundle also gathers the server and gateway forms.
//
// A Device has no lock: one gathering or encoding at a time per record. The
// probes' patterns are compiled once and only read afterwards.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "jsonw/jsonw.h"
#include "local/device/agent_config.h"
#include "local/device/platform.h"
#include "local/pki/pki.h"
#include "process/process.h"

namespace local::device {

using pki::GatherMode;
using pki::GatherModeClient;
using pki::GatherModeGateway;
using pki::GatherModeServer;
using pki::GatherModeUnset;

// What the caller hands the device. Both members are absent on the user's
// computer; agents and gateways fill them.
struct Options {
  // The agent's configuration (names, labels, services, sshd_config path).
  // Required in GatherModeServer.
  std::shared_ptr<const AgentConfigSource> AgentConfig;
  // The agent's store, read only for the gateway host certificate.
  std::shared_ptr<pki::LocalStore> Store;
};

// One service the agent offers: "ssh" or "broker", and its port (0: none
// written).
struct Service {
  std::string Type;
  int64_t Port = 0;
};
inline constexpr std::string_view kServiceSSH = "ssh";
inline constexpr std::string_view kServiceBroker = "broker";

// One attribute of the cloud instance's metadata.
class CloudMetadata {
 public:
  virtual ~CloudMetadata() = default;
  virtual errors::Result<std::string> Get(const ctx::Context& c, std::string_view key) = 0;
};

// The document's "cloud" member: the provider ("gce", "aws", "azure") and
// its instance details. Details is an object whose members are added in
// ascending key order (it is written as it stands).
struct CloudInfo {
  std::string Provider;
  jsonw::Value Details = jsonw::Value::MakeObject();

  // Whether an instance of this provider may enrol without a person.
  bool CanAutoEnroll() const { return Provider == "aws" || Provider == "gce"; }
  // The instance attributes' accessor: GCE's; for every other provider a
  // cloudNotImplementedError ("cloud-metadata: <provider> not implemented").
  errors::Result<std::shared_ptr<device::CloudMetadata>> CloudMetadata() const;
  // The document's "cloud" member: "provider", then "instance_details".
  jsonw::Value ToJSON() const;
};

// "cloud not found": a probe's answer when the machine is no instance of
// its provider.
const errors::Error& errCloudNotPresent();

// A provider without an attribute accessor.
struct cloudNotImplementedError {
  std::string Provider;
  std::string Error() const { return "cloud-metadata: " + Provider + " not implemented"; }
};

// The members of "os", "machine" and "configuration", written in ascending
// key order.
using Object = std::map<std::string, jsonw::Value, std::less<>>;

// One entry of "machine"."network".
struct IfInfo {
  std::string Name;
  std::string Mac;  // "aa:bb:..." or "" when the interface has none
  std::vector<std::string> Addrs;

  jsonw::Value ToJSON() const;  // "name", "mac", "addrs" in that order
};

// The record behind the document, and the gathering steps the platform's
// device builds on. Fields are public: they are the document.
class BaseDevice {
 public:
  BaseDevice(Options options, Platform platform);
  virtual ~BaseDevice() = default;

  std::string Hostname;
  std::string Bastion;
  std::string CanonicalName;
  std::vector<std::string> AltNames;  // left out of the JSON when empty
  std::string AccessAddress;          // left out when empty
  std::string QuorvanVersion;
  uint64_t Uptime = 0;
  Object OS;
  Object Machine;
  Object Configuration;
  std::optional<CloudInfo> Cloud;             // left out when absent
  std::vector<Service> Services;              // null when empty
  std::map<std::string, std::string> Labels;  // left out when empty

  const Options& options() const { return options_; }
  const Platform& platform() const { return platform_; }

  // False without cloud facts, else the cloud facts' answer.
  bool CanAutoEnroll() const;
  // The cloud instance's metadata accessor, or null (no cloud facts, or a
  // provider without one).
  std::shared_ptr<device::CloudMetadata> CloudMetadata() const;

  // The "os" object, or the host facts' error.
  errors::Result<Object> OSInfo(const ctx::Context& c);

  // The document, members in the record's order, no indentation.
  errors::Result<std::string> JSON() const;
  // The same with Uptime set to 0 first (it stays 0).
  errors::Result<std::string> JSONStable();

  // The base facts under one 30-second limit: version, "os", host name and
  // uptime, memory, network interfaces, cloud facts, services, the agent's
  // configuration and the gateway host certificate. Refuses GatherModeUnset,
  // and GatherModeServer without an agent configuration; otherwise fails
  // with the failing step's error (logged), keeping what earlier steps set.
  errors::Status baseGather(const ctx::Context& c, GatherMode mode);

  // Writes "sshd_host_keys" from the SSH server's configuration (the agent's
  // "SSHDConfigFile", else the tool table's path); an unreadable
  // configuration is logged at debug level and leaves the member out.
  void gatherHostKeys();

  // Sets the configuration member key to false, runs cmd with its standard
  // output and error captured together, and sets key to whether re matches
  // the output when there is any. A non-zero exit or a signal is logged
  // ("Command execution error") when log_exit is set, and the output is
  // still tested. Fails, leaving key false, when the command cannot be run
  // or the context ended it.
  errors::Status regexpTestLogExit(const ctx::Context& c, const RE2& re, process::Command cmd,
                                   std::string_view key, bool log_exit);
  // regexpTestLogExit with log_exit set.
  errors::Status regexptest(const ctx::Context& c, const RE2& re, process::Command cmd,
                            std::string_view key);

  // Agent facts (only with an agent configuration). Sets AltNames, Bastion,
  // CanonicalName, AccessAddress (in GatherModeServer also from the access
  // interface) and Labels. Never fails; lookup failures are logged.
  void readRawConfig(GatherMode mode);
  void fillAccessInterface(GatherMode mode);
  void prefixLabels();
  // The services of GatherModeServer ("ssh", then "broker" unless disabled);
  // empty in every other mode.
  std::vector<Service> DetectServices(GatherMode mode) const;
  // In GatherModeGateway with a store: "host_certificate_pem" from the
  // gateway's host credentials. Fails with the loader's error.
  errors::Status gatewayHostCredentials(const ctx::Context& c, GatherMode mode);

 private:
  std::vector<Service> nativeServices() const;
  // The cloud instance facts: in GatherModeServer and GatherModeGateway the
  // first provider whose probe answers; nothing when none does, and in
  // every other mode. Returns when c ends, its probes stopped and joined.
  std::optional<CloudInfo> detectCloudInfo(const ctx::Context& c, GatherMode mode);

  Options options_;
  Platform platform_;
};

// What callers hold.
class Device {
 public:
  virtual ~Device() = default;
  virtual bool CanAutoEnroll() const = 0;
  virtual std::shared_ptr<device::CloudMetadata> CloudMetadata() const = 0;
  // Fills the record. Fails only when the base facts fail; probe failures
  // are logged and leave their findings false or null.
  virtual errors::Status Gather(const ctx::Context& c, GatherMode mode) = 0;
  virtual errors::Result<std::string> JSON() const = 0;
  virtual errors::Result<std::string> JSONStable() = 0;
  virtual errors::Result<Object> OSInfo(const ctx::Context& c) = 0;
};

// A new, ungathered device of this platform on this machine.
std::unique_ptr<Device> Current(Options options);

// The host key paths named by the SSH server configuration at path: the
// second word of each "HostKey" line (keyword in any case, "#" comments cut,
// the "keyword=value" form not recognised), or the five default paths when
// there is none. Fails when the file cannot be read.
errors::Result<std::vector<std::string>> HostKeyFiles(const std::string& path);

// The public keys of those host keys in authorized_keys form ("type
// base64\n", no comment), read from each path with ".pub" appended; keys
// whose file cannot be read or parsed are left out. Fails as HostKeyFiles.
errors::Result<std::vector<std::string>> readHostKeys(const std::string& path);

}  // namespace local::device
