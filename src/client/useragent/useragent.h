// The process's one User-Agent builder. Every request of the server API
// client carries the text it builds: the product and release, the program's
// role, and short facts that other parts add while the program runs (the
// keyring's letter "k", the platform initials "o"):
//   Vardeko/1.118.1 (vdk; k:n o:da)
// The CLI shell and the helper service set the role at start. Safe from any
// thread: the role and the attributes are read and written under one lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace client::useragent {

using Key = std::string;
using AppName = std::string;

// The roles the program runs in.
inline constexpr std::string_view kAppVDK = "vdk";
inline constexpr std::string_view kAppVDKD = "vdkd";
inline constexpr std::string_view kAppVDKGateway = "vidazidi";
inline constexpr std::string_view kAppVDKHelper = "vdk-helper";

// The attribute keys set today.
inline constexpr std::string_view kKeyKeyring = "k";   // the keyring kind's letter
inline constexpr std::string_view kKeyPlatform = "o";  // operating system and processor

class Builder {
 public:
  virtual ~Builder() = default;
  // The User-Agent text. Attributes appear in no fixed order.
  virtual std::string Build() const = 0;
  // Sets key to value, replacing an earlier value of key.
  virtual void SetAttribute(Key key, std::string value) = 0;
};

// The product token, a fixed word of the build's configuration.
std::string_view ProductToken();

// The process-wide builder.
Builder& Default();
// Set the builder's role to "vdk", "vdkd", "vidazidi" or "vdk-helper" and
// return it; a later call replaces the role.
Builder& DefaultVDK();
Builder& DefaultVDKD();
Builder& DefaultVDKGateway();
Builder& DefaultVDKHelper();

// Default().Build() as a function value, for the HTTP client's header hook.
std::function<std::string()> BuildFunc();

// The text for these parts: product "/" version " (" app ";" then, when
// there are attributes, " " and "key:value" pairs separated by single
// spaces, then ")".
std::string Format(std::string_view product, std::string_view version, std::string_view app,
                   const std::map<Key, std::string>& attributes);

}  // namespace client::useragent
