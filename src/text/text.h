// Text helpers behind the program's messages: quoting as "%q" and "%+q" write
// it, durations as "%v" writes them ("1h30m0s"), and floats in the shortest
// form that reads back to the same value. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// A double-quoted literal of s with backslash escapes: \a \b \f \n \r \t \v
// \\ \" for those characters; \xNN for other control characters, DEL and
// each byte of an invalid UTF-8 sequence; \uNNNN or \UNNNNNNNN (lower-case
// hex) for other characters that are not printable. Printable means a
// letter, mark, number, punctuation or symbol (Unicode general category), or
// the ASCII space: other spaces and format characters are escaped so that
// they cannot hide in the text.
std::string Quote(std::string_view s);

// As Quote, but every character outside printable ASCII is escaped too.
std::string QuoteASCII(std::string_view s);

// A single-quoted character literal of rune r, escaped as Quote does ('\''
// is escaped, '"' is not). A value that is not a Unicode scalar value
// (surrogate, above U+10FFFF) is quoted as U+FFFD.
std::string QuoteRune(char32_t r);

// s as one word for a POSIX shell: an empty text becomes '' (two single
// quotes); a text made only of ASCII letters, digits and _ @ % + = : , . / -
// stays as it is, so plain values read as written; anything else is wrapped in
// single quotes with each single quote inside written as '"'"'. The shell then
// hands the program exactly s, whatever it holds.
std::string ShellQuote(std::string_view s);
// s with every invalid byte written as \xhh and every character other than
// tab, line feed and the graphic ones (IsGraphic) written as its escape
// (\a \b \f \r \v, \xhh, \uhhhh, \Uhhhhhhhh), without quotes: text from
// outside that is safe to show on a terminal.
std::string EscapeNonGraphic(std::string_view s);

// A duration in nanoseconds as "72h3m0.5s": hours, minutes and seconds with
// the fraction trimmed of trailing zeros; below one second the unit is "ms",
// "µs" (U+00B5) or "ns" ("1.5ms"); zero is "0s"; negatives start with "-".
// Every int64 value, the minimum included, has a form.
std::string FormatDuration(int64_t nanoseconds);

// A double in the given form: 'e' (d.ddde±dd), 'f' (ddd.ddd), 'g' ('e' for
// large exponents, 'f' otherwise). precision -1 means the fewest digits that
// read back to exactly the same value. NaN is "NaN", infinities "+Inf" and
// "-Inf". Exponents have at least two digits ("1e+06", "5e-07"). For 'g' the
// exponent form is used when the exponent is < -4 or >= the precision, where
// precision -1 counts as 6 for this choice: FormatFloat(1e6,'g',-1) is
// "1e+06", FormatFloat(123456,'g',-1) is "123456". ('g', -1) is the %v form.
// Given a precision, digits are rounded from the exact binary value, ties to
// even (FormatFloat(0.125,'f',2) is "0.12"). Negative zero keeps its sign.
// Any other form gives "%" and the form character, as Go's strconv does.
// bit_size 32 says v holds a float: the shortest form is then the fewest
// digits that read back to the same float (0.1f is "0.1").
std::string FormatFloat(double v, char form, int precision, int bit_size = 64);

}  // namespace text
