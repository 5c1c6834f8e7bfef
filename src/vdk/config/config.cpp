// The model, its defaults, loading, printing and reading one key as text.
#include "vdk/config/config.h"

#include <errno.h>
#include <sys/stat.h>

#include "errors/syserr.h"
#include "jsonw/escape.h"
#include "logfields/logfields.h"
#include "settings/file.h"
#include "slog/slog.h"
#include "text/sprintf.h"
#include "urlparse/redact.h"

namespace vdk::config {
namespace {

constexpr std::string_view kNoFileLogMessage =
    "Did not load a config from file, using default values";
constexpr std::string_view kPrintMissingFormat =
    "# File \"%s\" does not exist. All options using default values.\n";
constexpr std::string_view kPrintHeadingFormat = "# From \"%s\"\n";
constexpr std::string_view kUnknownTypeFormat = "%s.%s is of unknown type: %s %s";

// The status of path: nothing, or the error of stat (ENOENT for a missing
// file).
errors::Status StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errors::Fail(errors::PathErrno("stat", path, errno));
  return {};
}

bool IsNotExist(const errors::Error& err) { return errors::IsErrno(err, ENOENT); }

// Decodes text into a new record and applies the defaults to the keys the
// text left unset.
errors::Result<Config> Parse(const std::string& path, std::string_view text) {
  Config c;
  if (auto st = settings::SettingsCodec::New().Decode(&c, path, text); !st) {
    return errors::Fail(st.error());
  }
  if (!c.Beta.SSHBridgeV3.IsSet()) c.Beta.SSHBridgeV3.SetValue(kDefaultSSHBridgeV3);
  if (!c.SSH.SavePrivatekeyPasswords.IsSet()) {
    c.SSH.SavePrivatekeyPasswords.SetValue(kDefaultSavePrivatekeyPasswords);
  }
  if (!c.Network.TLSUseBundledCAs.IsSet()) {
    c.Network.TLSUseBundledCAs.SetValue(kDefaultTLSUseBundledCAs);
  }
  if (!c.RDP.Screensize.IsSet()) c.RDP.Screensize.SetValue(std::string(kDefaultScreensize));
  if (!c.SSH.ConnectionFailedProcessTimeoutInSeconds.IsSet()) {
    c.SSH.ConnectionFailedProcessTimeoutInSeconds.SetValue(
        kDefaultConnectionFailedProcessTimeoutInSeconds);
  }
  return c;
}

// A list as compact JSON with HTML-safe escapes; null when absent.
std::string ListJSON(const settings::OptionalStrings& list) {
  if (!list) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    jsonw::AppendString(out, (*list)[i], true);
  }
  return out + "]";
}

}  // namespace

void RDP::Bind(settings::Binder& b) {
  b.Key("screensize", Screensize);
  b.Key("fullscreen", Fullscreen);
  b.Key("client", Client);
}

void SSH::Bind(settings::Binder& b) {
  b.Key("save_privatekey_passwords", SavePrivatekeyPasswords);
  b.Key("port_forward_method", PortForwardMethod);
  b.Key("insecure_forward_agent", InsecureForwardAgent);
  b.Key("allow_rsa_sha1_keys", AllowRsaSha1Keys);
  b.Key("connection_failed_process_timeout_in_seconds", ConnectionFailedProcessTimeoutInSeconds);
  b.Key("prefer_bundled_ssh", PreferBundledSSH);
}

void SSHAgent::Bind(settings::Binder& b) {
  b.Key("enable", Enable);
  b.Key("keys", Keys);
}

void ServiceAuth::Bind(settings::Binder& b) { b.Key("enable", Enable); }

void Beta::Bind(settings::Binder& b) {
  b.Key("ssh_bridge_v3", SSHBridgeV3);
  b.Key("rdp_signing", RDPSigning);
}

void Update::Bind(settings::Binder& b) { b.Key("release_channel", ReleaseChannel); }

void Network::Bind(settings::Binder& b) {
  b.Key("forward_proxy", ForwardProxy);
  b.Key("tls_use_bundled_cas", TLSUseBundledCAs);
}

void ClientTrustForwarding::Bind(settings::Binder& b) { b.Key("enable", Enable); }

void Client::Bind(settings::Binder& b) { b.Key("timeout_seconds", TimeoutSeconds); }

void Config::Bind(settings::Binder& b) {
  b.Section("rdp", RDP);
  b.Section("ssh", SSH);
  b.Section("ssh_agent", SSHAgent);
  b.Section("service_auth", ServiceAuth);
  b.Section("beta", Beta);
  b.Section("update", Update);
  b.Section("network", Network);
  b.Section("forward_client_trust", ClientTrustForwarding);
  b.Section("client", Client);
}

errors::Result<settings::Got> Config::Get(std::string_view section, std::string_view key) {
  return settings::SettingsCodec::New().Get(this, section, key);
}

// Plain copies: every typed value is a value, and std::vector copies its
// storage, so the copy's list is its own and an absent list stays absent.
Config Config::Duplicate() const { return *this; }

std::string Config::String() const {
  Config copy = Duplicate();  // Bind needs a record it may hand out
  settings::Binder root;
  copy.Bind(root);
  std::string out = "{";
  for (const auto& section : root.Entries()) {
    if (out.size() > 1) out += ' ';
    out += section.Name + ":{";
    settings::Binder keys;
    section.Ref.bind_section(section.Ref.ptr, keys);
    bool first = true;
    for (const auto& key : keys.Entries()) {
      out += (first ? "" : " ") + key.Name + ":";
      first = false;
      const std::string value = key.Ref.Format();
      out += section.Name == "network" && key.Name == "forward_proxy"
                 ? urlparse::RedactProxyUserInfo(value)
                 : value;
    }
    out += "}";
  }
  return out + "}";
}

errors::Result<Config> Load(std::string_view path) {
  const std::string p(path);
  std::string text;
  if (auto st = StatFile(p); !st && IsNotExist(st.error())) {
    slog::Default().Debug(kNoFileLogMessage, slog::String("path", p), logfields::Error(st.error()));
  } else {
    auto r = settings::ReadFile(p);
    if (!r) return errors::Fail(r.error());
    text = std::move(*r);
  }
  return Parse(p, text);
}

errors::Status Print(std::string_view path, std::ostream& out) {
  const std::string p(path);
  if (auto st = StatFile(p); !st && IsNotExist(st.error())) {
    out << text::Sprintf(kPrintMissingFormat, p);
    return {};
  }
  auto r = settings::ReadFile(p);
  if (!r) return errors::Fail(r.error());
  out << text::Sprintf(kPrintHeadingFormat, p);
  out.clear();  // only the write of the file's bytes is looked at
  out.write(r->data(), static_cast<std::streamsize>(r->size()));
  if (!out) return errors::Fail(errors::Errorf("write %s: output failed", p));
  out << "\n";
  return {};
}

errors::Result<KeyText> Get(std::string_view path, std::string_view section, std::string_view key) {
  auto c = Load(path);
  if (!c) return errors::Fail(c.error());
  auto got = c->Get(section, key);
  if (!got) return errors::Fail(got.error());
  const settings::FieldRef& f = got->Field;
  KeyText out;
  out.Pos = got->Pos;
  if (const auto* b = f.As<settings::Bool>()) {
    out.Text = b->Value() ? "true" : "false";
  } else if (const auto* i = f.As<settings::Int64>()) {
    out.Text = std::to_string(i->Value());
  } else if (const auto* s = f.As<settings::String>()) {
    out.Text = s->Value();
  } else if (const auto* l = f.As<settings::StringSlice>()) {
    out.Text = ListJSON(l->Value());
  } else {
    return errors::Fail(errors::Errorf(kUnknownTypeFormat, std::string(section), std::string(key),
                                       f.type_name, f.Format()));
  }
  return out;
}

}  // namespace vdk::config
