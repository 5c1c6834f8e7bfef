// The success answer whose body did not decode. callAPI returns no answer
// then, as every operation's template does; the error it returns carries
// the answer as this payload for the one kind of caller that accepts a body
// the decoder refuses (a listing whose empty body is an empty page, its
// links still leading on).
#pragma once

#include <memory>
#include <string>

#include "curlhttp/http.h"

namespace apiclient {

struct UndecodedAnswer {
  std::shared_ptr<curlhttp::Response> Response;
  std::string Message;
  std::string Error() const { return Message; }
};

}  // namespace apiclient
