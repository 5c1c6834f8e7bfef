// Small generic helpers with no better home. Pure functions, safe from any
// thread.
#pragma once

#include <string>

namespace internal {

// The referenced value, or the zero value of its type when p is null (the
// empty text for std::string). Never fails.
template <class T>
T RemovePointer(const T* p) {
  return p != nullptr ? *p : T{};
}

extern template std::string RemovePointer<std::string>(const std::string* p);

}  // namespace internal
