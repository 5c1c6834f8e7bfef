#include "internal/internal.h"

namespace internal {

// Texts are the common case (nullable API fields); instantiate once here.
template std::string RemovePointer<std::string>(const std::string* p);

}  // namespace internal
