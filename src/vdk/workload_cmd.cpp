#include "vdk/workload_cmd.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "apiclient/utils/utils.h"
#include "apiclient/configuration.h"
#include "apiclient/gen/workloads_api.h"
#include "base64/base64.h"
#include "client/sdk/client.h"
#include "client/useragent/useragent.h"
#include "errors/syserr.h"
#include "internal/awssts/from_profile.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "utils/url.h"
#include "vdk/app.h"
#include "vdk/commands.h"

namespace vdk {
namespace {

constexpr std::string_view flagConnection = "connection";
constexpr std::string_view flagRoleHint = "role-hint";

// Prints the command's help on standard output (a failure to print is
// ignored) and hands err back.
errors::Error usageError(const cli::Context& cc, errors::Error err) {
  if (cc.command() != nullptr && cc.app().CommandHelp) {
    std::ostringstream help;
    cc.app().CommandHelp(help, cc);
    std::fflush(stdout);
    (void)sysfd::WriteAll(STDOUT_FILENO, help.str());
  }
  return err;
}

}  // namespace

errors::Result<workloadAuthParams> validateWlAuthParams(const cli::Context& cc) {
  if (!cc.IsSet("team")) return errors::Fail(ErrNoTeamNameSpecified());
  workloadAuthParams p;
  p.teamName = cc.String("team");
  if (p.teamName.empty()) return errors::Fail(ErrTeamNameEmpty());
  if (!cc.IsSet(flagConnection)) return errors::Fail(ErrNoConnectionSpecified());
  p.connName = cc.String(flagConnection);
  if (p.connName.empty()) return errors::Fail(ErrConnectionNameEmpty());

  int choices = 0;
  if (cc.IsSet("jwt-env")) {
    ++choices;
    p.credType = "jwt";
  }
  if (cc.IsSet("api-key-env")) {
    ++choices;
    p.credType = "api_key";
  }
  if (cc.Bool("aws") || cc.IsSet("aws-profile")) {
    ++choices;
    p.credType = "aws_iam";
  }
  if (choices > 1) {
    return errors::Fail(
        errors::New(text::Sprintf("only one of %s flags can be set", kAllowedFlagCombinations)));
  }
  if (choices == 0) {
    return errors::Fail(
        errors::New(text::Sprintf("one of %s flags is required", kAllowedFlagCombinations)));
  }
  for (const char* name : {"jwt-env", "api-key-env", "aws-profile"}) {
    if (cc.IsSet(name) && cc.String(name).empty()) {
      return errors::Fail(errors::New(text::Sprintf("%s flag is empty", name)));
    }
  }
  return p;
}

errors::Result<apiclient::IssueRequest> workloadAuthParams::issueRequest(
    const ctx::Context& c, const cli::Context& cc) const {
  apiclient::IssueRequest req;
  req.CredentialType = credType;
  if (credType == "jwt" || credType == "api_key") {
    auto value = utils::EnvString(cc.String(credType == "jwt" ? "jwt-env" : "api-key-env"));
    if (!value) return errors::Fail(value.error());
    if (credType == "jwt") {
      req.Jwt = std::move(*value);
    } else {
      req.ApiKey = std::move(*value);
    }
  } else if (credType == "aws_iam") {
    auto proof = newAWSSignedRequestBuilder().WithAWSProfile(cc.String("aws-profile")).Build(c);
    if (!proof) return errors::Fail(proof.error());
    req.AwsSignedRequest = std::move(*proof);
  } else {
    return errors::Fail(errors::New(text::Sprintf("unsupported credential type %q", credType)));
  }
  if (cc.IsSet(flagRoleHint)) req.RoleHint = cc.String(flagRoleHint);
  return req;
}

awsSignedRequestBuilder awsSignedRequestBuilder::WithAWSProfile(std::string p) const {
  awsSignedRequestBuilder out = *this;
  out.profile = std::move(p);
  return out;
}

errors::Result<apiclient::AWSSignedRequest> awsSignedRequestBuilder::Build(
    const ctx::Context& c) const {
  if (!checker) return errors::Fail(errors::New("aws sts client is nil"));
  auto req = internal::awssts::NewSignedRequestFromProfile(c, profile);
  if (!req) return errors::Fail(errors::Errorf("failed to sign AWS STS request: %w", req.error()));
  auto who = checker(c, req->get());
  if (!who) {
    return errors::Fail(
        errors::Errorf("failed to verify AWS credentials with STS: %w", who.error()));
  }
  slog::Default().Debug("verified AWS caller identity", slog::String("arn", who->Arn));
  std::string headers;
  try {
    // std::map keeps the names in ascending byte order.
    headers = nlohmann::json((*req)->Headers()).dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Errorf("failed to marshal headers: %w", errors::New(e.what())));
  }
  return apiclient::NewAWSSignedRequest("POST", base64::EncodeStd(headers),
                                        base64::EncodeStd((*req)->Body()));
}

awsSignedRequestBuilder newAWSSignedRequestBuilder() {
  auto sts = std::make_shared<const internal::awssts::Client>(internal::awssts::NewClient());
  return {[sts](const ctx::Context& c, const internal::awssts::SignedRequest* r) {
            return sts->GetCallerIdentity(c, r);
          },
          ""};
}

errors::Status workloadAuthenticate(const ctx::Context& c, cli::Context& cc) {
  auto params = validateWlAuthParams(cc);
  if (!params) return errors::Fail(usageError(cc, params.error()));
  auto addr = utils::GetHXVAddr();
  if (!addr) return errors::Fail(addr.error());
  auto cfg = LoadConfig(c, cc);
  if (!cfg) return errors::Fail(errors::Errorf("load config: %w", cfg.error()));
  auto body = params->issueRequest(c, cc);
  if (!body) {
    return errors::Fail(
        errors::Errorf("failed to construct issue token request: %w", body.error()));
  }
  auto opts = client::sdk::NewOptions(&client::useragent::DefaultVDK(), *cfg);
  auto factory =
      client::sdk::NewZDQClientFactory(addr->String(), {apiclient::WithNoAuthorization()}, opts);
  auto api = factory(c);
  if (!api) return errors::Fail(errors::Errorf("init HXV client: %w", api.error()));
  auto res = (*api)
                 ->WorkloadsAPI.IssueHXVToken(c, params->teamName, params->connName)
                 .IssueRequest(std::move(*body))
                 .Execute();
  if (res.Err) {
    const std::string answer = res.Response ? res.Response->Body : std::string();
    return errors::Fail(errors::Errorf("issue HXV token: %w: response: %s", res.Err,
                                       apiclient::utils::ShownBody(answer)));
  }
  if (res.Result.GetToken().empty()) return errors::Fail(errors::New("received empty token"));
  std::fflush(stdout);
  if (auto w = sysfd::WriteAll(STDOUT_FILENO, res.Result.GetToken() + "\n"); w.err != 0) {
    return errors::Fail(errors::SyscallErrno("write", w.err));
  }
  return {};
}

}  // namespace vdk
