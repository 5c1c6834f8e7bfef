// The check that a Config can be written out as ssh_config text: every value
// must fit on one line, since a value holding a line break would end its
// line and put text of its own choosing on the next. The credential store
// runs Validate before it writes a generated file. Pure functions of their
// arguments; safe from any thread on a Config no one changes.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "sshutils/conf/host.h"

namespace sshutils::conf {

// The name under which a line break in an unknown option's keyword is
// reported.
inline constexpr char kUnknownOptionKey[] = "unknown option key";

// A field name that Host does not have (FilterOut). "Invalid field: <name>"
struct InvalidFieldError {
  std::string m;
  std::string Error() const { return "Invalid field: " + m; }
};
errors::Error NewInvalidFieldError(std::string field);

// Passes when no value of any block holds a carriage return or a line feed;
// otherwise fails with "ssh_config value for <name> contains a line break"
// for the first one, blocks and fields in order: the unknown options first
// (a keyword under kUnknownOptionKey, a value under its keyword), then the
// settings by field name (list entries and forwarding rules under their
// list's name; the value types through the text the writer prints). Also
// refused, as the writer could not write them so that they read back: an
// unknown option whose keyword the reader would not take for one ("...
// is not a keyword") or would take for a setting's ("... is the keyword of a
// setting"), and Match words, where they form the header, that leave a
// double quote open ("ssh_config value for Match leaves a double quote
// open"). Custom options are never looked at. Null blocks are skipped.
// Changes nothing.
errors::Status Validate(const Config& cfg);
// The same for one block.
errors::Status validate(const Host& block);
// The single-text check under the given name.
errors::Status validateConfigValue(std::string_view name, std::string_view text);

}  // namespace sshutils::conf
