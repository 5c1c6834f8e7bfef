#include "wsl/wsl.h"

namespace wsl {

bool IsOnWSL() { return false; }
bool IsInteropEnabled() { return false; }

}  // namespace wsl
