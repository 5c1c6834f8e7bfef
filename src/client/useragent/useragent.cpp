#include "client/useragent/useragent.h"

#include <mutex>

#include "version/version.h"

#ifndef VDK_USER_AGENT_PRODUCT
#define VDK_USER_AGENT_PRODUCT "Vardeko"
#endif

namespace client::useragent {
namespace {

class UserAgentBuilder final : public Builder {
 public:
  std::string Build() const override {
    std::lock_guard lock(lock_);
    return Format(ProductToken(), version::Version(), app_, attributes_);
  }

  void SetAttribute(Key key, std::string value) override {
    std::lock_guard lock(lock_);
    attributes_.insert_or_assign(std::move(key), std::move(value));
  }

  Builder& SetApp(std::string_view app) {
    std::lock_guard lock(lock_);
    app_ = std::string(app);
    return *this;
  }

 private:
  AppName app_;
  std::map<Key, std::string> attributes_;
  mutable std::mutex lock_;
};

UserAgentBuilder& TheBuilder() {
  static UserAgentBuilder* b = new UserAgentBuilder();  // never destroyed: requests may run late
  return *b;
}

}  // namespace

std::string_view ProductToken() { return VDK_USER_AGENT_PRODUCT; }

Builder& Default() { return TheBuilder(); }
Builder& DefaultVDK() { return TheBuilder().SetApp(kAppVDK); }
Builder& DefaultVDKD() { return TheBuilder().SetApp(kAppVDKD); }
Builder& DefaultVDKGateway() { return TheBuilder().SetApp(kAppVDKGateway); }
Builder& DefaultVDKHelper() { return TheBuilder().SetApp(kAppVDKHelper); }

std::function<std::string()> BuildFunc() {
  return [] { return Default().Build(); };
}

std::string Format(std::string_view product, std::string_view version, std::string_view app,
                   const std::map<Key, std::string>& attributes) {
  std::string out;
  out.append(product).append("/").append(version).append(" (").append(app).append("; ");
  for (const auto& [key, value] : attributes) out.append(key).append(":").append(value).append(" ");
  out.pop_back();  // the space after the last attribute, or of "; "
  out += ')';
  return out;
}

}  // namespace client::useragent
