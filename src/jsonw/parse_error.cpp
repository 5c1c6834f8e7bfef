#include "jsonw/parse_error.h"

#include <string_view>

namespace jsonw {

std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] "
  if (what.starts_with("[json.exception.")) {
    if (const size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  constexpr std::string_view kAt = "parse error at ";
  if (what.starts_with(kAt)) what.remove_prefix(kAt.size());
  // What follows is the token as read, up to the whole rest of a file cut
  // inside a string.
  if (const size_t read = what.find("; last read: "); read != std::string_view::npos) {
    what = what.substr(0, read);
  }
  return std::string(what);
}

}  // namespace jsonw
