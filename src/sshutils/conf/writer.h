// The ssh_config writer and filter. String turns a Config back into text
// that both the user's own ssh configuration and a generated file for the
// system ssh can take: whole lines, each ending in one line feed, a block's
// "Host " or "Match " line first, then its unknown options sorted by keyword
// and its set settings in declaration order, nothing between blocks. It
// writes values as they are: a caller that writes the text to a file runs
// Validate first. FilterOut copies blocks while dropping values a test
// selects. Both only read the Config; safe from any thread on a Config no
// one changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "sshutils/conf/host.h"

namespace sshutils::conf {

// The ssh_config text of cfg; "" for no blocks. Lines before the first
// header have no indentation, every line after it four blanks. Custom
// options are never written. Never fails.
std::string String(const Config& cfg);

// An entry of a Match line or of a list as written: in double quotes when
// it holds a blank or a tab and does not begin with a double quote.
std::string QuoteEntry(std::string_view entry);

// Whether the header line String writes for a Match block with these words
// reads back as as many words. False when a word would leave a double quote
// open, taking the lines after it into the word: a command after "exec" is
// written as it is held, and one read with its quote never closed (at the
// end of a file) is held so. True for no words.
bool MatchWordsWritable(const StringList& words);

// Copies of the blocks of cfg in order (unchanged values stay shared with
// the originals' records, which are never changed), with the values that
// test selects removed from the named fields: an optional text becomes
// unset; a text list keeps the entries test does not select (unset when none
// remain); Host words likewise, and a block left without Host words is left
// out; Match criteria are tested with their arguments, pair by pair, and a
// block left without criteria is left out. Fields of other kinds stay. With
// no names the result is a plain copy and test is never asked. Fails with an
// InvalidFieldError for the first name Host lacks (exact spelling) that the
// walk reaches.
errors::Result<Config> FilterOut(const Config& cfg, const std::vector<std::string>& fields,
                                 const std::function<bool(std::string_view)>& test);

// Whether a field name is among the comma-separated, respectively the
// blank-separated, list settings.
bool isCommaSep(std::string_view name);
bool isSpaceSep(std::string_view name);

}  // namespace sshutils::conf
