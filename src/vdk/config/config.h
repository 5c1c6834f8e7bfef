// The client configuration: the record that the user's vdk.conf decodes
// into (nine sections of typed values), its defaults, loading and printing
// the file, reading one key as text with the place where it is set, the
// per-key validation of values that reach a key other than through the file
// (the config command, server-provided options), and changing one key of the
// file. Every process loads the file afresh when it needs it; nothing here is
// cached. A Config belongs to one thread at a time; Duplicate gives another
// task a record of its own.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "settings/settings.h"

namespace vdk::config {

// The defaults of the five keys that have one.
inline constexpr bool kDefaultSSHBridgeV3 = true;
inline constexpr bool kDefaultSavePrivatekeyPasswords = true;
inline constexpr bool kDefaultTLSUseBundledCAs = true;
inline constexpr std::string_view kDefaultScreensize = "1024x768";
inline constexpr int64_t kDefaultConnectionFailedProcessTimeoutInSeconds = 120;

// A converted value, as validation hands it on: text, list of text, a
// signed 64-bit integer or a boolean.
using Value = settings::Value;

struct RDP {
  settings::String Screensize;
  settings::Bool Fullscreen;
  settings::String Client;

  void Bind(settings::Binder& b);
  errors::Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct SSH {
  settings::Bool SavePrivatekeyPasswords;
  settings::String PortForwardMethod;
  settings::String InsecureForwardAgent;
  settings::Bool AllowRsaSha1Keys;
  settings::Int64 ConnectionFailedProcessTimeoutInSeconds;
  settings::Bool PreferBundledSSH;

  void Bind(settings::Binder& b);
  errors::Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct SSHAgent {
  settings::Bool Enable;
  settings::StringSlice Keys;

  void Bind(settings::Binder& b);
  errors::Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct ServiceAuth {
  settings::Bool Enable;

  void Bind(settings::Binder& b);
  errors::Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Beta {
  settings::Bool SSHBridgeV3;
  settings::Bool RDPSigning;

  void Bind(settings::Binder& b);
  errors::Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Update {
  settings::String ReleaseChannel;

  void Bind(settings::Binder& b);
  errors::Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Network {
  settings::String ForwardProxy;
  settings::Bool TLSUseBundledCAs;

  void Bind(settings::Binder& b);
  errors::Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct ClientTrustForwarding {
  settings::String Enable;  // a word: always, ask, never

  void Bind(settings::Binder& b);
  errors::Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Client {
  settings::Int64 TimeoutSeconds;

  void Bind(settings::Binder& b);
  errors::Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Config {
  config::RDP RDP;
  config::SSH SSH;
  config::SSHAgent SSHAgent;
  config::ServiceAuth ServiceAuth;
  config::Beta Beta;
  config::Update Update;
  config::Network Network;
  config::ClientTrustForwarding ClientTrustForwarding;
  config::Client Client;

  void Bind(settings::Binder& b);

  // The typed value of section.key inside this record (its Source is its
  // place). Fails with "unknown section: %s" or "unknown key: %s in section
  // %s".
  errors::Result<settings::Got> Get(std::string_view section, std::string_view key);

  // A copy with every key's value, set flag and place; an absent list stays
  // absent.
  Config Duplicate() const;

  // The record as a log attribute shows it: "{rdp:{screensize:1024x768
  // ...} ssh:{...} ...}", sections and keys in their declared order, each
  // value as "%v" shows it. The password of a forward proxy's URL is
  // replaced by "xxxxx": the text goes to logs.
  std::string String() const;

  // Checks value against the rule of section.key and converts it to the
  // key's kind. Reads nothing of the record. Fails with "config: invalid
  // section '%s'", the section's invalid-key message, or the rule's message.
  errors::Result<Value> Validate(std::string_view section, std::string_view key,
                                 const Value& value) const;

  // Validates value and stores it in this record (in memory). On a
  // validation error the record is unchanged.
  errors::Status Apply(std::string_view section, std::string_view key, const Value& value);

  // A copy of this record with every valid "section.key" entry applied;
  // entries without a "." and entries that fail are skipped silently. Never
  // fails and never changes this record.
  Config MergeFromOptions(const std::map<std::string, Value>& options) const;
};

// The configuration at path, with defaults for what the file does not set.
// A missing file is not an error (the defaults, and a debug log record);
// an unreadable file fails with the system's error and a text that does
// not decode with the decoder's positioned error (its place names path).
errors::Result<Config> Load(std::string_view path);

// Writes "# From \"<path>\"", a line break, the file's bytes as they are
// and a line break; or, for a missing file, the note that every option uses
// its default. Fails with the read error (nothing written), or when the
// writer fails while the file's bytes are written.
errors::Status Print(std::string_view path, std::ostream& out);

// A key read as text, and where the file sets it (line 0 for a default or an
// unset key).
struct KeyText {
  std::string Text;
  settings::SourcePos Pos;
};

// Loads path and renders section.key as text: "true"/"false", decimal
// digits, the text, or a list as compact JSON (null when absent). Fails with
// Load's errors or the unknown section/key errors.
errors::Result<KeyText> Get(std::string_view path, std::string_view section, std::string_view key);

// Changes section.key in the file at path to the validated text value.
// Writes nothing when the key already shows that text (a default
// included). Setting update.release_channel then points the desktop app's
// update feed at that channel. Fails with Get's errors (unknown keys are
// refused before validation), the validation error, the write's error, or
// the release-feed command's error (the file has been written by then).
errors::Status Set(std::string_view path, std::string_view section, std::string_view key,
                   std::string_view value);

// A value decoded from JSON (as the service sends options) in the kinds
// validation knows: text, boolean, number (float64), null (no value);
// arrays and objects as kinds that no key takes.
Value ValueFromJSON(const nlohmann::json& j);

// Validates rdp.client, whose allowed viewers belong to the platform.
class RDPValidator {
 public:
  virtual ~RDPValidator() = default;
  virtual errors::Result<Value> Validate(std::string_view key, const Value& value) const = 0;
};

// The target platform's viewers: "royaltsx" and "macfreerdp".
class MacRDPValidator final : public RDPValidator {
 public:
  errors::Result<Value> Validate(std::string_view key, const Value& value) const override;
};

// The validator of the platform the client runs for.
std::unique_ptr<RDPValidator> NewRDPValidator();

// Points the desktop app's update feed at the release feed of channel
// ("test", "preview"; "stable" and anything else give the stable feed) by
// running the user-defaults tool "defaults" found on PATH: `defaults write
// <bundle id> SUFeedURL <feed>/all/macos-client/vemozdq-appcast.xml`.
// Fails with the tool's start error or "exit status N".
errors::Status SetNativeAppReleaseChannel(std::string_view channel);

// The feed file's address for a channel (what SetNativeAppReleaseChannel
// writes).
std::string ReleaseFeedFileURL(std::string_view channel);

}  // namespace vdk::config
