// The fixed tables of the ssh_config language: keyword tokens (opCodes), the
// answer words (YesNoAskAlwaysEtc) and the list layouts. Built once, never
// changed; any number of threads may read them without a lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sshutils::conf {

// The kind of a scanner item: a keyword token 1..99 of opCodes, or one of the
// item kinds 101..105 below. 0 marks the empty item after a scan has stopped.
using TokenID = int;

// Keyword tokens, tok<Field> for every setting of Host, and tokInclude.
enum : TokenID {
#define VDK_SSH_KEYWORD(Field, keyword, token, Reader) tok##Field = token,
#include "sshutils/conf/keywords.def"
#undef VDK_SSH_KEYWORD
  tokInclude = 54,
};

// The answer words of ssh_config.
enum class YesNoAskAlwaysEtc : int {
  No = 0,
  Yes = 1,
  Ask = 2,
  Always = 3,
  Force = 4,
  Auto = 5,
  AutoAsk = 6,
  PointToPoint = 7,
  Ethernet = 8,
  Confirm = 9,
  AcceptNew = 10,
};

// Word to value, exactly the 11 lower-case words.
const std::map<std::string, YesNoAskAlwaysEtc, std::less<>>& YesNoAskAlwaysEtcMap();
// Value to word.
const std::map<YesNoAskAlwaysEtc, std::string>& YesNoAskAlwaysEtcReverseMap();

// The 99 keywords (lower case) to their token.
const std::map<std::string, TokenID, std::less<>>& opCodes();

// The token of a keyword in any case, or nothing for an unknown keyword.
std::optional<TokenID> LookupKeyword(std::string_view keyword);

// Field names of the lists written and read with "," between items.
const std::set<std::string, std::less<>>& commaSep();
// Field names of the lists written and read with blanks between items.
const std::set<std::string, std::less<>>& spaceSep();

}  // namespace sshutils::conf
