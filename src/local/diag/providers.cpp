// The bundle's six kinds of provider.
#include <utility>

#include "jsonw/indent.h"
#include "local/diag/bundle.h"
#include "local/diag/glob.h"
#include "local/state/state.h"
#include "pathutil/pathutil.h"
#include "process/process.h"

namespace local::diag {
namespace {

// Paths listed by a pattern, each an entry name/<last element>.
std::vector<DataPtr> FileEntries(const std::string& name, const std::vector<std::string>& paths,
                                 const ContentFilter& filter) {
  std::vector<DataPtr> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string entry = name + "/" + pathutil::Base(p);
    out.push_back(filter ? newFilteredFileData(std::move(entry), p, filter)
                         : newFileData(std::move(entry), p));
  }
  return out;
}

std::vector<DataPtr> One(DataPtr d) {
  std::vector<DataPtr> out;
  out.push_back(std::move(d));
  return out;
}

class execProvider final : public Provider {
 public:
  execProvider(std::string name, std::string cmd, std::vector<std::string> args)
      : name_(std::move(name)), cmd_(std::move(cmd)), args_(std::move(args)) {}

  std::string Name() const override { return "exec:" + name_; }

  errors::Status Open(const ctx::Context& c) override {
    process::Command cmd;
    cmd.name = cmd_;
    cmd.args = args_;
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::SameAsStdout();
    cmd.new_process_group = true;  // cancelling takes the command's own children too
    auto out = process::Run(c, std::move(cmd));
    // A command killed by the gathering's end is a failure of its own, to
    // be recorded: the bundle goes on and finishes the archive.
    if (!out) return errors::Fail(out.error());
    output_ = std::move(out->out);
    return {};
  }

  errors::Result<std::vector<DataPtr>> GetData(const ctx::Context&) override {
    return One(newBytesData(name_, output_));
  }

 private:
  std::string name_;
  std::string cmd_;
  std::vector<std::string> args_;
  std::string output_;
};

class globProvider final : public Provider {
 public:
  globProvider(std::string prefix, std::string name, std::string glob, ContentFilter filter = {})
      : prefix_(std::move(prefix)),
        name_(std::move(name)),
        glob_(std::move(glob)),
        filter_(std::move(filter)) {}

  std::string Name() const override { return prefix_ + name_; }

  errors::Status Open(const ctx::Context&) override {
    auto m = Glob(glob_);
    if (!m) return errors::Fail(m.error());
    files_ = std::move(*m);
    return {};
  }

  errors::Result<std::vector<DataPtr>> GetData(const ctx::Context&) override {
    return FileEntries(name_, files_, filter_);
  }

 private:
  std::string prefix_;
  std::string name_;
  std::string glob_;
  ContentFilter filter_;
  std::vector<std::string> files_;
};

class jsonProvider final : public Provider {
 public:
  jsonProvider(std::string name, errors::Result<std::string> encoded)
      : name_(std::move(name)), object_(std::move(encoded)) {}

  std::string Name() const override { return "json:" + name_; }
  errors::Status Open(const ctx::Context&) override {
    if (!object_) return errors::Fail(object_.error());
    return {};
  }
  errors::Result<std::vector<DataPtr>> GetData(const ctx::Context&) override {
    if (!object_) return errors::Fail(object_.error());
    return One(newBytesData(name_, *object_));
  }

 private:
  std::string name_;
  errors::Result<std::string> object_;
};

class deviceProvider final : public Provider {
 public:
  deviceProvider(local::device::GatherMode mode, local::device::Options opts, DeviceFactory factory)
      : mode_(mode), opts_(std::move(opts)), factory_(std::move(factory)) {}

  std::string Name() const override { return "device-info"; }

  errors::Status Open(const ctx::Context& c) override {
    auto dev = factory_(opts_);
    if (auto s = dev->Gather(c, mode_); !s) return s;
    auto doc = dev->JSON();
    if (!doc) return errors::Fail(doc.error());
    auto indented = jsonw::Indent(*doc, "", "  ");
    di_ = indented ? std::move(*indented) : std::move(*doc);
    return {};
  }

  errors::Result<std::vector<DataPtr>> GetData(const ctx::Context&) override {
    return One(newBytesData("device/info.json", di_));
  }

 private:
  local::device::GatherMode mode_;
  local::device::Options opts_;
  DeviceFactory factory_;
  std::string di_;
};

class stateProvider final : public Provider {
 public:
  std::string Name() const override { return "state"; }

  errors::Status Open(const ctx::Context&) override {
    auto st = local::state::LoadState("");
    if (!st) return errors::Fail(st.error());
    state_ = std::move(*st);
    return {};
  }

  errors::Result<std::vector<DataPtr>> GetData(const ctx::Context&) override {
    // The load failure is on record already; an empty stand-in would read
    // as "no accounts", which is not what was found.
    if (!state_) return std::vector<DataPtr>{};
    // The accounts are shared with the loaded state, so blank copies: the
    // loaded accounts stay as read and nothing here is ever saved.
    local::state::State copy = *state_;
    for (local::state::TeamPtr& t : copy.Teams) {
      auto blank = std::make_shared<local::state::TeamState>(*t);
      blank->RawToken.clear();
      blank->RawClientToken.clear();
      t = std::move(blank);
    }
    auto doc = copy.Encode("  ");
    if (!doc) return errors::Fail(doc.error());
    return One(newBytesData("client/state.json", std::move(*doc)));
  }

 private:
  std::optional<local::state::State> state_;
};

}  // namespace

ProviderPtr NewExecProvider(std::string name, std::string cmd, std::vector<std::string> args) {
  return std::make_unique<execProvider>(std::move(name), std::move(cmd), std::move(args));
}

ProviderPtr NewFileProvider(std::string base_name, std::string directory) {
  std::string pattern = pathutil::Join({directory, "*.*"});
  return std::make_unique<globProvider>("file:", std::move(base_name), std::move(pattern));
}

ProviderPtr NewGlobProvider(std::string name, std::string glob) {
  return std::make_unique<globProvider>("glob:", std::move(name), std::move(glob));
}

ProviderPtr NewGlobProvider(std::string name, std::string glob, ContentFilter filter) {
  return std::make_unique<globProvider>("glob:", std::move(name), std::move(glob),
                                        std::move(filter));
}

ProviderPtr NewJSONProvider(std::string name, const jsonw::Value& value) {
  return NewJSONProvider(
      std::move(name), jsonw::Encode(value, jsonw::KeyOrder::kDeclared, jsonw::Indented("", "  ")));
}

ProviderPtr NewJSONProvider(std::string name, errors::Result<std::string> encoded) {
  return std::make_unique<jsonProvider>(std::move(name), std::move(encoded));
}

ProviderPtr NewDeviceInfoProvider(local::device::GatherMode mode, local::device::Options opts,
                                  DeviceFactory factory) {
  return std::make_unique<deviceProvider>(mode, std::move(opts), std::move(factory));
}

ProviderPtr NewStateProvider() { return std::make_unique<stateProvider>(); }

}  // namespace local::diag
