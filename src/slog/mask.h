// Log records carry outside text: an error built from a proxy variable, a
// command line, a service's answer. Every writer of records (the sink
// logger under the log files and standard error, the legacy logger, the
// text handler) passes a record's texts through here before it writes
// them, so that no record shows the user part of a URL, whatever its call
// site put in it. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "slog/value.h"

namespace slog {

// text with the user part (name and password) of every URL in it masked,
// as urlparse::RedactUserInfoInText masks free text.
std::string MaskedText(std::string_view text);

// The attributes with every text in them (a text value, each text of a
// list) masked as MaskedText does; keys and the other kinds of value stay.
std::vector<Attr> MaskedAttrs(std::span<const Attr> attrs);

}  // namespace slog
