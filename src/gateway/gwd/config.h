// The gateway daemon's settings: a layered key-value store (values set
// explicitly win over "VDK_VIDAZIDI_<KEY>" environment variables, which win
// over the configuration file, which wins over the defaults; keys compare
// without regard to case and nest with dots), the file looked up as
// "vdk-vidazidi.<ext>" in one directory across twelve formats, and written
// back whole in the format a file name's extension names. The support
// bundle dumps it for the gateway's diagnostics.
//
// A Settings is used by one thread at a time.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace gateway::gwd {

inline constexpr std::string_view kConfigName = "vdk-vidazidi";
inline constexpr std::string_view kConfigSearchPath = "/etc/vdk/";
inline constexpr std::string_view kEnvPrefix = "VDK_VIDAZIDI";
// The file formats in lookup order, by extension.
inline constexpr std::string_view kConfigExtensions[] = {"json",       "toml",   "yaml", "yml",
                                                         "properties", "props",  "prop", "hcl",
                                                         "tfvars",     "dotenv", "env",  "ini"};
// A configuration file is a few kilobytes; anything near this is not one.
inline constexpr size_t kMaxConfigFileBytes = 4 << 20;

// The validation errors of a gateway daemon's settings (durations, the RDP
// and LDAP certificate options). The daemon's own checks return them; no
// operation of this program does.
const errors::Error& ErrInvalidSessionLogFlushInterval();
const errors::Error& ErrInvalidBackoffResetAfter();
const errors::Error& ErrRDPCertificateRequired();
const errors::Error& ErrRDPPrivateKeyRequired();
const errors::Error& ErrRDPCertificateKeyMismatch();
const errors::Error& ErrLDAPCACertificateInvalid();
const errors::Error& ErrLDAPTLSWithoutCACertificate();

// The layered store. Values are JSON values (text, numbers, booleans,
// lists, objects); a key names a leaf, its parts joined by dots.
class Settings {
 public:
  // Sets key explicitly; it wins over every other layer.
  void Set(std::string_view key, nlohmann::json value);
  void SetDefault(std::string_view key, nlohmann::json value);
  // Turns on the environment layer: "<prefix>_<KEY IN UPPER CASE>" for each
  // known key (a nested key keeps its dots).
  void SetEnvPrefix(std::string_view prefix) { env_prefix_ = prefix; }
  // Where ReadInConfig looks: name.<ext> in dir, extensions in order.
  void SetConfigName(std::string_view name) { config_name_ = name; }
  void AddConfigPath(std::string_view dir) { config_paths_.emplace_back(dir); }
  // Reads exactly this file instead of looking one up.
  void SetConfigFile(std::string_view path) { config_file_ = path; }
  // The format for a file whose extension names none.
  void SetConfigType(std::string_view type) { config_type_ = type; }

  // Finds and reads the file, replacing the file layer. Fails with
  // "Config File \"<name>\" Not Found in \"[<dirs>]\"" when no file exists,
  // the read error, an unsupported format, or the format's parse error.
  // The file found is kept in ConfigFileUsed also when reading it failed.
  errors::Status ReadInConfig();
  const std::string& ConfigFileUsed() const { return used_; }

  // The effective value of key (any case), or null when no layer has it.
  nlohmann::json Get(std::string_view key) const;
  // Every known key (lower case, dotted), sorted.
  std::vector<std::string> AllKeys() const;
  // Every setting as a nested object with lower-case keys.
  nlohmann::json AllSettings() const;
  // Writes AllSettings into path (0600, created or replaced) in the format
  // that its extension names. Fails with "Unsupported Config Type \"<ext>\""
  // or the encoder's or the file's error.
  errors::Status WriteConfigAs(std::string_view path) const;

 private:
  using Layer = std::map<std::string, nlohmann::json>;  // flattened lower-case keys

  std::optional<nlohmann::json> Lookup(const std::string& key) const;

  Layer explicit_;
  Layer file_;
  Layer defaults_;
  std::string env_prefix_;
  std::string config_name_;
  std::vector<std::string> config_paths_;
  std::string config_file_;
  std::string config_type_;
  std::string used_;
};

// The extension of path without its dot, lower case ("" when none).
std::string ExtensionOf(std::string_view path);

// The formats: text to a nested object and back. Decode fails with the
// format's parse error, Encode with "Unsupported Config Type \"<ext>\"" for
// an extension that is not a format.
errors::Result<nlohmann::json> DecodeConfig(std::string_view ext, std::string_view text);
errors::Result<std::string> EncodeConfig(std::string_view ext, const nlohmann::json& settings);

// Applies the environment layer and the search path (search_dir, normally
// kConfigSearchPath).
void setConfigLookup(Settings& s, std::string_view search_dir);
void osSetConfigLookup(Settings& s, std::string_view search_dir);
// The defaults table, then the platform's additions (none here).
void setConfigDefaults(Settings& s);
void osSetConfigDefaults(Settings& s);

// The command line's say, when the daemon was started from one.
struct CommandLine {
  std::string LogLevel;  // "log-level"; empty: not given
  bool Syslog = false;   // "syslog" given
};

struct GatewayConfigOptions {
  const CommandLine* Cli = nullptr;  // none
  std::optional<std::string> Path;   // an explicit configuration file
  bool ContinueOnError = false;      // go on with defaults when it cannot be read
  bool ApplyDefaults = false;
  std::string SearchDir = std::string(kConfigSearchPath);
};

// Builds the settings into s. Fails with "could not read config file %q: %w"
// (the file in use, "" when none was found) unless ContinueOnError.
errors::Status LoadGatewayConfig(Settings& s, const GatewayConfigOptions& opts);
errors::Result<Settings> CreateGatewayConfig(const GatewayConfigOptions& opts);

namespace detail {
// Puts value at the dotted key inside the nested object root; a leaf in
// the way is replaced by an object.
void PutPath(nlohmann::json& root, std::string_view key, nlohmann::json value);
}  // namespace detail

}  // namespace gateway::gwd
