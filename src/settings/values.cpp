#include "settings/values.h"

namespace settings {

StringSlice StringSlice::Duplicate() const {
  StringSlice d = *this;
  if (!d.value_) d.value_.emplace();
  return d;
}

}  // namespace settings
