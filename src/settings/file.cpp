#include "settings/file.h"

#include "safefile/readfile.h"
#include "settings/lexer.h"

namespace settings {

errors::Result<std::string> ReadFile(std::string_view path) {
  return safefile::ReadFile(path, detail::kMaxSourceBytes);
}

}  // namespace settings
