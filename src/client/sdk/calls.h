// Shared steps of the hand-built calls: where an answer is read to, and
// requests whose bodies are the client's own records or raw JSON text.
// Private to the package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/jsonrecord.h"
#include "client/sdk/poll.h"
#include "client/sdk/request.h"
#include "client/sdk/tokens.h"

namespace client::sdk::detail {

// Reads a successful answer into v.
template <class T>
ResultTarget Into(T& v) {
  return {false, [&v](const nlohmann::json& j) { return DecodeInto(j, v); }};
}

// Reads a list answer (a JSON array or the {"list": [...]} envelope) into v.
template <class T>
ResultTarget IntoList(std::vector<T>& v) {
  return {true, [&v](const nlohmann::json& j) { return DecodeInto(j, v); }};
}

// A request to url whose body is record encoded as JSON. Fails with the
// encoding's error or the request's.
template <class T>
errors::Result<Request> RecordRequest(const remoteClient& rc, const ctx::Context& c,
                                      std::string_view method, std::string_view url,
                                      const T& record) {
  auto body = EncodeJSON(record);
  if (!body) return errors::Fail(body.error());
  return newRemoteJSONRequest(c, rc, method, url, EncodedJSON{std::move(*body)});
}

// A request whose body is the JSON text given (the device facts), compacted
// but otherwise unchanged. Fails when the text is not one JSON value.
errors::Result<Request> RawRequest(const remoteClient& rc, const ctx::Context& c,
                                   std::string_view method, std::string_view url,
                                   std::string_view json);

// WaitForClientLogin with the sleep between polls given.
errors::Result<TokenResponse> WaitForClientLogin(const remoteClient& rc, const ctx::Context& c,
                                                 const ClientLogin& login, const PollWait& wait);

}  // namespace client::sdk::detail
