// The value readers of ssh_config: each takes exactly one item from the
// scanner and turns its value text into a typed value, or fails with a
// ParseError (or, for numbers, a LexemeError). They never touch the Host
// being filled; the parser decides what to do with the result.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "sshutils/conf/keywords.h"
#include "sshutils/conf/lexer.h"
#include "sshutils/conf/values.h"

namespace sshutils::conf {

// A signed 32-bit decimal; fails with the LexemeError
// "item (`<value>') isn't be numeric".
errors::Result<int> getInt(Lexer& l);
// yes/true or no/false in any case.
errors::Result<bool> getBool(Lexer& l);
// An answer word that is among the admitted values.
errors::Result<YesNoAskAlwaysEtc> getYesNoAskAlwaysEtc(Lexer& l,
                                                       const std::set<YesNoAskAlwaysEtc>& admitted);
// The value trimmed, quotes kept.
errors::Result<std::string> getString(Lexer& l);
// The blank-separated words of the value, each unquoted; a word with an
// unclosed quote and what follows it are dropped.
errors::Result<std::vector<std::string>> getSpaceSepStrings(Lexer& l);
// The comma-separated pieces, each unquoted; empty pieces dropped.
errors::Result<std::vector<std::string>> getCommaSepStrings(Lexer& l);
// Comma-separated integers; blanks beside a comma make it fail.
errors::Result<std::vector<int>> getCommaSepInts(Lexer& l);

errors::Result<RekeyLimit> parseRekeyLimit(Lexer& l);
errors::Result<ControlPersist> parseControlPersist(Lexer& l);
errors::Result<Duration> parseForwardX11Timeout(Lexer& l);
errors::Result<Forward> parseForward(Lexer& l);
errors::Result<HostPort> parseHostPort(Lexer& l);

// The ParseError of a value item whose value type failed: the failure as a
// LexemeError placed at the item.
errors::Error errToParseError(const Item& item, const errors::Error& failure);

}  // namespace sshutils::conf
