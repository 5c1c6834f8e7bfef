#include "management/management.h"

#include <unistd.h>

#include <string>

#include "logfields/logfields.h"
#include "slog/slog.h"
#include "svcrpc.pb.h"

namespace management {

const errors::Error& errUnexpectedResponseType() {
  static const errors::Error e = errors::New("unexpected response type");
  return e;
}

std::unique_ptr<ManagementClient> NewManagementClient(std::shared_ptr<svcrpc::Client> client) {
  return std::make_unique<ManagementClient>(std::move(client));
}

errors::Result<CompleteServiceLogin> ManagementClient::StartServiceLogin(const ctx::Context& c) {
  const slog::Logger log = slog::Default();
  management::StartServiceLogin req;
  req.set_pid(std::to_string(::getpid()));
  req.set_uid(std::to_string(::getuid()));
  if (auto st = client_->SendMsg(c, kStartServiceLoginType, req); !st) {
    log.Error("Error while attempting to request token.", logfields::Error(st.error()));
    return errors::Fail(st.error());
  }

  svcrpc::MsgType header;
  if (auto st = client_->RecvMsg(c, header); !st) {
    log.Error("Unable to receive response type", logfields::Error(st.error()));
    return errors::Fail(st.error());
  }
  switch (header.typeid_()) {
    case kCompleteServiceLoginType: {
      CompleteServiceLogin resp;
      if (auto st = client_->RecvMsg(c, resp); !st) {
        log.Error("Unable to receive authenticate response", logfields::Error(st.error()));
        return errors::Fail(st.error());
      }
      return resp;
    }
    case kServiceLoginErrorType: {
      ServiceLoginError refusal;
      if (auto st = client_->RecvMsg(c, refusal); !st) {
        log.Error("Unable to receive authentication error", logfields::Error(st.error()));
        return errors::Fail(st.error());
      }
      const errors::Error err = errors::New(refusal.error());
      log.Error("Authentication failure.", logfields::Error(err));
      return errors::Fail(err);
    }
    default:
      log.Error("Didn't get expected AUTHENTICATE_RESPONSE",
                logfields::Error(errUnexpectedResponseType()),
                slog::Uint64("msgTypeId", header.typeid_()));
      return errors::Fail(errUnexpectedResponseType());
  }
}

}  // namespace management
