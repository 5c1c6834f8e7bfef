/*
 * Builds the daemon's settings from four layers and writes them back out. LoadGatewayConfig
 * prepares the lookup or takes a given path, fills the defaults, has ReadInConfig decode and
 * flatten one file, and last applies the command line. The layers hold flat, lower-case dotted
 * keys; Lookup resolves a key at the time of the call, so the order in which layers are filled
 * does not change which one wins. AllSettings goes the other way and rebuilds a nested object from
 * the flat keys, which WriteConfigAs encodes.
 */
#include "gateway/gwd/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "pathutil/pathutil.h"
#include "safefile/readfile.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "text/fold.h"

namespace gateway::gwd {

VDK_DEFINE_SENTINEL(ErrInvalidSessionLogFlushInterval, "invalid session log flush interval")
VDK_DEFINE_SENTINEL(ErrInvalidBackoffResetAfter, "invalid backoff reset duration")
VDK_DEFINE_SENTINEL(ErrRDPCertificateRequired, "RDP is enabled but no RDP certificate is set")
VDK_DEFINE_SENTINEL(ErrRDPPrivateKeyRequired, "RDP is enabled but no RDP private key is set")
VDK_DEFINE_SENTINEL(ErrRDPCertificateKeyMismatch,
                    "the RDP certificate does not match the RDP private key")
VDK_DEFINE_SENTINEL(ErrLDAPCACertificateInvalid, "the LDAP CA certificate cannot be read")
VDK_DEFINE_SENTINEL(ErrLDAPTLSWithoutCACertificate, "LDAP over TLS needs an LDAP CA certificate")

namespace {

using json = nlohmann::json;

// Dots pass through unchanged, so "rdp.enabled" becomes "RDP.ENABLED". The cast to unsigned char
// is needed because toupper is undefined for negative char values.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Adds every leaf of v under prefix to layer: objects descend, everything
// else (lists included) is a leaf.
void Flatten(const json& v, const std::string& prefix, std::map<std::string, json>& layer) {
  // An empty object is kept as a leaf, since descending into it would lose the key altogether.
  if (v.is_object() && !v.empty()) {
    for (const auto& [k, sub] : v.items()) {
      // {"LDAP": {"StartTLS": false}} ends up as "ldap.starttls" = false. Leaves whose keys differ
      // only in case share one entry, and the one visited last stays.
      Flatten(sub, prefix.empty() ? text::ToLower(k) : prefix + "." + text::ToLower(k), layer);
    }
    return;
  }
  // The prefix is empty only at the root, so a document that is a bare value or an empty object
  // adds nothing.
  if (!prefix.empty()) layer[prefix] = v;
}

bool IsKnownExtension(std::string_view ext) {
  for (std::string_view e : kConfigExtensions) {
    if (e == ext) return true;
  }
  return false;
}

// Any stat failure counts as "not there", and a directory that happens to carry the name is passed
// over.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

namespace detail {

// Walks one key part per pass: for "ldap.starttls" the first pass steps into "ldap", the second
// stores the value under "starttls" and returns.
void PutPath(json& root, std::string_view key, json value) {
  json* at = &root;
  while (true) {
    const size_t dot = key.find('.');
    const std::string part(key.substr(0, dot));
    // Also turns the null that operator[] creates for a missing part into an object before it is
    // indexed by name.
    if (!at->is_object()) *at = json::object();
    if (dot == std::string_view::npos) {
      (*at)[part] = std::move(value);
      return;
    }
    at = &(*at)[part];
    key.remove_prefix(dot + 1);
  }
}

}  // namespace detail

std::string ExtensionOf(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the base name.
  // Cutting the directories off first keeps a dot in "/etc/v1.d/conf" from counting as an
  // extension.
  const std::string_view base = path.substr(path.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return text::ToLower(base.substr(dot + 1));
}

// Only the key is folded. An object given as value is stored whole, not flattened, so nested
// settings are set one by one with dotted keys.
void Settings::Set(std::string_view key, json value) {
  explicit_[text::ToLower(key)] = std::move(value);
}

void Settings::SetDefault(std::string_view key, json value) {
  defaults_[text::ToLower(key)] = std::move(value);
}

// Expects key in lower case already, as the maps are searched for an exact match; only the
// environment name is folded to upper case.
std::optional<json> Settings::Lookup(const std::string& key) const {
  if (auto it = explicit_.find(key); it != explicit_.end()) return it->second;
  if (!env_prefix_.empty()) {
    const std::string name = env_prefix_ + "_" + Upper(key);
    // A variable that is set but empty still wins over the file and the defaults. The value is
    // text whatever the setting's usual type: "true", not true.
    if (const char* v = std::getenv(name.c_str()); v != nullptr) return json(std::string(v));
  }
  if (auto it = file_.find(key); it != file_.end()) return it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return std::nullopt;
}

json Settings::Get(std::string_view key) const {
  auto v = Lookup(text::ToLower(key));
  return v ? *v : json();
}

// The environment adds no keys here: a setting present only as a variable is found by Get but not
// listed, and so is missing from AllSettings too.
std::vector<std::string> Settings::AllKeys() const {
  std::set<std::string> keys;
  for (const Layer* l : {&explicit_, &file_, &defaults_}) {
    for (const auto& [k, v] : *l) keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

json Settings::AllSettings() const {
  json out = json::object();
  for (const std::string& k : AllKeys()) {
    // Going through Lookup puts environment values into the result. Sorted keys bring "ldap"
    // before "ldap.starttls", so an empty "ldap" leaf gives way to the nested object.
    if (auto v = Lookup(k)) detail::PutPath(out, k, *v);
  }
  return out;
}

// Directories are the outer loop: a file with the last extension in the first directory is taken
// before one with the first extension in the second.
errors::Status Settings::ReadInConfig() {
  std::string path = config_file_;
  if (path.empty()) {
    for (const std::string& dir : config_paths_) {
      for (std::string_view ext : kConfigExtensions) {
        const std::string candidate = pathutil::Join({dir, config_name_ + "." + std::string(ext)});
        if (FileExists(candidate)) {
          path = candidate;
          break;
        }
      }
      // The inner break ends only the extension loop; this one ends the directory loop.
      if (!path.empty()) break;
    }
    if (path.empty()) {
      std::string dirs;
      for (const std::string& d : config_paths_) {
        if (!dirs.empty()) dirs += " ";
        dirs += pathutil::CleanPath(d);
      }
      return errors::Fail(
          errors::Errorf("Config File %q Not Found in \"[%s]\"", config_name_, dirs));
    }
  }
  used_ = path;
  std::string ext = ExtensionOf(path);
  // The configured type is a fallback only, so a ".json" file is read as JSON even when the type
  // says yaml.
  if (!IsKnownExtension(ext)) ext = config_type_;
  if (!IsKnownExtension(ext)) {
    return errors::Fail(errors::Errorf("Unsupported Config Type %q", ext));
  }
  auto data = safefile::ReadFile(path, kMaxConfigFileBytes);
  if (!data) return errors::Fail(data.error());
  auto doc = DecodeConfig(ext, *data);
  if (!doc) return errors::Fail(doc.error());
  // Cleared only once decoding has succeeded, so a failed read leaves the earlier file layer in
  // place.
  file_.clear();
  Flatten(*doc, "", file_);
  return {};
}

errors::Status Settings::WriteConfigAs(std::string_view path) const {
  const std::string ext = ExtensionOf(path);
  // Encoding comes before open, because O_TRUNC empties an existing file: an unsupported extension
  // fails here with that file untouched.
  auto text = EncodeConfig(ext, AllSettings());
  if (!text) return errors::Fail(text.error());
  const std::string p(path);
  sysfd::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errors::Fail(errors::PathErrno("open", p, errno));
  if (auto r = sysfd::WriteAll(fd.get(), *text); r.err != 0) {
    return errors::Fail(errors::PathErrno("write", p, r.err));
  }
  // Closed by hand because some write errors are reported only by close.
  if (const int err = fd.Close(); err != 0) return errors::Fail(errors::PathErrno("close", p, err));
  return {};
}

void setConfigLookup(Settings& s, std::string_view search_dir) {
  s.SetEnvPrefix(kEnvPrefix);
  s.SetConfigName(kConfigName);
  osSetConfigLookup(s, search_dir);
}

void osSetConfigLookup(Settings& s, std::string_view search_dir) { s.AddConfigPath(search_dir); }

void setConfigDefaults(Settings& s) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  const std::string temp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  s.SetDefault("AccessPort", 7234);
  s.SetDefault("LDAP.UseLDAPS", false);
  s.SetDefault("LDAP.StartTLS", true);
  s.SetDefault("LDAP.LDAPSPort", 636);
  s.SetDefault("ListenAddress", "0.0.0.0");
  s.SetDefault("ListenPort", 7234);
  s.SetDefault("LogLevel", "INFO");
  s.SetDefault("RDP.Enabled", false);
  s.SetDefault("RDP.MaximumActiveSessions", 20);
  s.SetDefault("RDP.VerboseLogging", true);
  s.SetDefault("SessionLogFlushInterval", "10s");
  s.SetDefault("SessionLogMaxBufferSize", 262144);
  s.SetDefault("BackoffResetAfter", "5m0s");
  s.SetDefault("SessionLogTempStorageDirectory", temp_dir);
  s.SetDefault("TLSUseBundledCAs", true);
  s.SetDefault("RefuseConnections", false);
  s.SetDefault("LogFileNameFormats.SSHRecording", "{{.StartTime}}-{{.TeamName}}-{{.Username}}");
  s.SetDefault("LogFileNameFormats.RDPRecording",
               "{{.StartTime}}-{{.Protocol}}-{{.TeamName}}-{{.ProjectName}}-{{.ServerName}}-{{."
               "Username}}");
  s.SetDefault("Orchestrator.Enabled", false);
  s.SetDefault("StateDir", "/var/lib/vdk-gatewayd");
  s.SetDefault("SetupTokenFile", "/var/lib/vdk-vidazidi/setup.token");
  // A list is a single leaf, so a file that sets LogDestinations replaces this list whole instead
  // of adding to it.
  s.SetDefault("LogDestinations",
               json::array({json{{"type", "file"}, {"logdir", "/var/log/vdk/sessions"}}}));
  osSetConfigDefaults(s);
}

void osSetConfigDefaults(Settings&) {}

errors::Status LoadGatewayConfig(Settings& s, const GatewayConfigOptions& opts) {
  // With an explicit Path this step is skipped, and the environment prefix is set nowhere else
  // here, so s then reads no variables unless the caller has set a prefix.
  if (!opts.Path) setConfigLookup(s, opts.SearchDir);
  if (opts.ApplyDefaults) setConfigDefaults(s);
  slog::Logger log = slog::Default();
  if (opts.Path) {
    if (!IsKnownExtension(ExtensionOf(*opts.Path))) s.SetConfigType("yaml");
    log.Info("Using user-supplied config filename", slog::String("path", *opts.Path));
    s.SetConfigFile(*opts.Path);
  }
  if (auto r = s.ReadInConfig(); !r) {
    // With ContinueOnError the failure is only logged and the call succeeds; the settings then
    // rest on the other layers.
    if (!opts.ContinueOnError) {
      return errors::Fail(
          errors::Errorf("could not read config file %q: %w", s.ConfigFileUsed(), r.error()));
    }
    log.Warn("Failed to load configuration file, continuing with defaults",
             logfields::Error(r.error()), slog::String("path", s.ConfigFileUsed()));
  } else {
    log.Info("Loaded config file", slog::String("path", s.ConfigFileUsed()));
  }
  // The command line counts only together with ApplyDefaults. Options not given are left unset, so
  // that an absent syslog flag does not override a lower layer with false.
  if (opts.ApplyDefaults && opts.Cli != nullptr) {
    if (!opts.Cli->LogLevel.empty()) s.Set("LogLevel", opts.Cli->LogLevel);
    if (opts.Cli->Syslog) s.Set("Syslog", true);
  }
  return {};
}

errors::Result<Settings> CreateGatewayConfig(const GatewayConfigOptions& opts) {
  Settings s;
  if (auto r = LoadGatewayConfig(s, opts); !r) return errors::Fail(r.error());
  return s;
}

}  // namespace gateway::gwd
