#include "version/version.h"

#include <mutex>

#ifndef VDK_VERSION
#define VDK_VERSION "0.0.0"
#endif
#ifndef VDK_VERSION_RPM
#define VDK_VERSION_RPM VDK_VERSION
#endif
#ifndef VDK_VERSION_DOTNET
#define VDK_VERSION_DOTNET "0.0.0.0"
#endif
#ifndef VDK_BUILD_PROFILE
#define VDK_BUILD_PROFILE ""
#endif

namespace version {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWhiteSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kWhiteSpace);
  return std::string(s.substr(b, e - b + 1));
}

struct Texts {
  std::string version, rpm, dotnet, profile;
};

Texts& Stamped() {
  static Texts t{VDK_VERSION, VDK_VERSION_RPM, VDK_VERSION_DOTNET, VDK_BUILD_PROFILE};
  return t;
}

std::once_flag init_once;

}  // namespace

std::string CleanVersion(std::string_view stamped) { return Trim(stamped); }

std::string CleanProfile(std::string_view stamped) {
  // Compared as stamped: a "release" with a stray line feed is not a release.
  if (stamped.empty() || stamped == "release") return std::string(stamped);
  return "DEBUG-" + Trim(stamped);
}

void Init() {
  std::call_once(init_once, [] {
    Texts& t = Stamped();
    t.version = CleanVersion(t.version);
    t.rpm = CleanVersion(t.rpm);
    t.dotnet = CleanVersion(t.dotnet);
    t.profile = CleanProfile(t.profile);
  });
}

const std::string& Version() {
  Init();
  return Stamped().version;
}
const std::string& VersionRPM() {
  Init();
  return Stamped().rpm;
}
const std::string& VersionDotNet() {
  Init();
  return Stamped().dotnet;
}
const std::string& BuildProfile() {
  Init();
  return Stamped().profile;
}

std::string Text() { return Trim(Version() + " " + BuildProfile()); }

}  // namespace version
