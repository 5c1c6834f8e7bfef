// The errors that callers of the generated records may test for with
// errors::Is. Made on first use.
#pragma once

#include "errors/errors.h"

namespace apiclient {

// Text that is not JSON, or nested deeper than kMaxJSONDepth.
const errors::Error& ErrMalformedJSON();
// A JSON value of the wrong type for its field (a string for a number, a
// number out of range or with a fraction, an object for a text).
const errors::Error& ErrWrongType();
// Writing a one-of record that holds no variant and no Unknown.
const errors::Error& ErrOneOfNoData();

}  // namespace apiclient
