// The gateway configuration provider: the gateway daemon's effective
// settings, dumped through a temporary file in the configuration file's own
// format, with every secret replaced.
#include <unistd.h>

#include <cctype>

#include "gateway/gwd/config.h"
#include "local/diag/bundle.h"
#include "local/diag/sets.h"
#include "pathutil/pathutil.h"
#include "safefile/readfile.h"
#include "text/fold.h"

namespace local::diag {
namespace {

// What a dump writes in place of a secret.
constexpr std::string_view kOmitted = "omitted";

// Whether a setting holds a secret: its last key part ends in one of these
// words (keys are compared in lower case).
bool IsSecretKey(std::string_view key) {
  const std::string last = text::ToLower(key.substr(key.rfind('.') + 1));
  for (std::string_view word : {"token", "secret", "password", "passphrase", "privatekey"}) {
    if (last.ends_with(word)) return true;
  }
  return false;
}

class gatewayConfigProvider final : public Provider {
 public:
  gatewayConfigProvider(bool include_defaults, std::string search_dir)
      : includeDefaults_(include_defaults), search_dir_(std::move(search_dir)) {}

  std::string Name() const override {
    return std::string(kGatewayConfigPrefix) + settings_.ConfigFileUsed();
  }

  errors::Status Open(const ctx::Context&) override {
    gateway::gwd::GatewayConfigOptions o;
    o.ApplyDefaults = includeDefaults_;
    o.SearchDir = search_dir_;
    if (auto s = gateway::gwd::LoadGatewayConfig(settings_, o); !s) {
      return errors::Fail(errors::Errorf("could not read gateway config file: %w", s.error()));
    }
    loaded_ = true;
    return {};
  }

  errors::Result<std::vector<DataPtr>> GetData(const ctx::Context&) override {
    std::vector<DataPtr> out;
    if (!loaded_) return out;  // the Open failure is on record
    settings_.Set("SetupToken", std::string(kOmitted));
    for (const std::string& key : settings_.AllKeys()) {
      if (IsSecretKey(key)) settings_.Set(key, std::string(kOmitted));
    }
    const std::string used = settings_.ConfigFileUsed();
    auto tmp = CreateTemp(TempDir(), "tmp-*-" + pathutil::Base(used));
    if (!tmp) return errors::Fail(tmp.error());
    struct Remove {
      std::string path;
      ~Remove() { ::unlink(path.c_str()); }
    } remove{*tmp};
    if (auto s = settings_.WriteConfigAs(*tmp); !s) return errors::Fail(s.error());
    auto data = safefile::ReadFile(*tmp, gateway::gwd::kMaxConfigFileBytes);
    if (!data) return errors::Fail(data.error());
    std::string name = used;
    if (includeDefaults_) name += kAllDefaultsSuffix;
    out.push_back(newBytesData(std::move(name), std::move(*data)));
    return out;
  }

 private:
  bool includeDefaults_;
  std::string search_dir_;
  gateway::gwd::Settings settings_;
  bool loaded_ = false;
};

}  // namespace

ProviderPtr NewGatewayConfigProvider(bool include_defaults, std::string search_dir) {
  return std::make_unique<gatewayConfigProvider>(include_defaults, std::move(search_dir));
}

}  // namespace local::diag
