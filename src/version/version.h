// The release's version texts and build profile. They are stamped in at build
// time (possibly with stray white space) and cleaned once by Init() at start,
// before any other thread runs; afterwards they are only read.
#pragma once

#include <string>
#include <string_view>

namespace version {

// The desktop app's bundle identifier, a fixed text of the build: the one
// name by which the client names the desktop app (its user-defaults domain,
// read for the keyring choice and written for the release channel).
inline constexpr std::string_view kDesktopAppBundleID = "dev.vdk.desktop";

// The release version, three dot-separated numbers ("1.118.1").
const std::string& Version();
// The version as RPM packages carry it; nothing in the program reads it.
const std::string& VersionRPM();
// The four-part version; nothing in the program reads it.
const std::string& VersionDotNet();
// "release" for release builds, "DEBUG-<profile>" for any other profile,
// empty when none was stamped.
const std::string& BuildProfile();

// Cleans the stamped texts. Idempotent; call once at start.
void Init();

// `Version` and `BuildProfile` joined by a blank, trimmed: the version text
// that the version flag and command print.
std::string Text();

// The cleaning rules, exposed for tests.
std::string CleanVersion(std::string_view stamped);
std::string CleanProfile(std::string_view stamped);

}  // namespace version
