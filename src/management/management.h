// The service login over the local server agent's management socket: the
// program sends its process and user id, and the agent answers with an
// access token, the API URL and the team, or with its reason for refusing.
// The messages are those of client_msg.proto; the framing is svcrpc's.
// A ManagementClient runs one exchange at a time on its framed client.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "client_msg.pb.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "svcrpc/svcrpc.h"

namespace management {

// The framed-message socket of the agent's management service.
inline constexpr std::string_view kSocketName = "management";

// Type ids of the framing header on the management socket.
inline constexpr uint64_t kStartServiceLoginType = 0;
inline constexpr uint64_t kCompleteServiceLoginType = 1;
inline constexpr uint64_t kServiceLoginErrorType = 2;

// "unexpected response type": the agent answered with another type id.
const errors::Error& errUnexpectedResponseType();

class ManagementClient {
 public:
  explicit ManagementClient(std::shared_ptr<svcrpc::Client> client) : client_(std::move(client)) {}

  // Asks the agent for a token for this process (its first send opens the
  // connection). Fails with the send's or a receive's failure, with an
  // error whose text is exactly the agent's refusal, or with
  // errUnexpectedResponseType(); each failure is logged. The exchange ends
  // with c.
  errors::Result<CompleteServiceLogin> StartServiceLogin(const ctx::Context& c);

 private:
  std::shared_ptr<svcrpc::Client> client_;
};

std::unique_ptr<ManagementClient> NewManagementClient(std::shared_ptr<svcrpc::Client> client);

}  // namespace management
