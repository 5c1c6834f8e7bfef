#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "process/internal.h"
#include "process/own_env.h"
#include "process/process.h"

extern char** environ;  // NOLINT: the C runtime's

namespace process {
namespace {

std::string_view KeyOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The keys SetOwnEnvDefault set: written before other threads run, read
// by any thread after.
std::vector<std::string>& OwnKeys() {
  static auto* keys = new std::vector<std::string>();
  return *keys;
}

std::mutex& OwnKeysMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

void SetOwnEnvDefault(std::string_view key, std::string_view value) {
  const std::string k(key);
  if (std::getenv(k.c_str()) != nullptr) return;
  if (::setenv(k.c_str(), std::string(value).c_str(), /*overwrite=*/0) != 0) return;
  std::lock_guard lock(OwnKeysMu());
  OwnKeys().push_back(k);
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  std::lock_guard lock(OwnKeysMu());
  for (const std::string& key : OwnKeys()) UnsetEnv(out, key);
  return out;
}

void UnsetEnv(std::vector<std::string>& env, std::string_view key) {
  std::erase_if(env, [&](const std::string& e) { return KeyOf(e) == key; });
}

void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  UnsetEnv(env, key);
  std::string entry(key);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (KeyOf(*it) == key && it->size() > key.size()) return it->substr(key.size() + 1);
  }
  return std::nullopt;
}

Command& Command::SetEnv(std::string_view key, std::string_view value) {
  if (!env) env = Environ();
  process::SetEnv(*env, key, value);
  return *this;
}

Command& Command::UnsetEnv(std::string_view key) {
  if (!env) env = Environ();
  process::UnsetEnv(*env, key);
  return *this;
}

namespace detail {

errors::Status Validate(const Command& cmd) {
  if (cmd.name.empty()) return errors::Fail(errors::New("exec: no command"));
  if (HasNul(cmd.name)) {
    return errors::Fail(errors::Errorf("exec: %q: program name contains a NUL byte", cmd.name));
  }
  for (const std::string& a : cmd.args) {
    if (HasNul(a)) {
      return errors::Fail(errors::Errorf("exec: %q: argument contains a NUL byte", cmd.name));
    }
  }
  if (cmd.env) {
    for (const std::string& e : *cmd.env) {
      if (HasNul(e)) {
        return errors::Fail(errors::Errorf("exec: %q: environment variable %q contains a NUL byte",
                                           cmd.name,
                                           std::string(KeyOf(e.substr(0, e.find('\0'))))));
      }
    }
  }
  if (HasNul(cmd.dir)) {
    return errors::Fail(
        errors::Errorf("exec: %q: working directory contains a NUL byte", cmd.name));
  }
  if (cmd.stdout_sink.kind == Sink::Kind::kSameAsStdout) {
    return errors::Fail(errors::Errorf("exec: %q: SameAsStdout is only for stderr", cmd.name));
  }
  return {};
}

std::vector<std::string> FinalEnv(const Command& cmd) {
  std::vector<std::string> env = cmd.env ? *cmd.env : Environ();
  // Last entry wins, as a shell's `export` would leave it; it takes the place
  // of the first so the order stays stable.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[KeyOf(env[i])] = i;
  if (last.size() == env.size()) return env;
  std::vector<std::string> out;
  std::unordered_map<std::string_view, bool> placed;
  for (size_t i = 0; i < env.size(); ++i) {
    std::string_view key = KeyOf(env[i]);
    if (placed[key]) continue;
    placed[key] = true;
    out.push_back(env[last[key]]);
  }
  return out;
}

std::string SearchPath(const std::vector<std::string>& env) {
  if (auto p = LookupEnv(env, "PATH")) return *p;
  if (const char* p = std::getenv("PATH")) return p;
  return "/bin:/usr/bin";  // what execvp uses when PATH is unset
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<char*> Argv(const Command& cmd) {
  std::vector<char*> out;
  out.reserve(cmd.args.size() + 2);
  out.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const std::string& s : cmd.args) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace detail
}  // namespace process
