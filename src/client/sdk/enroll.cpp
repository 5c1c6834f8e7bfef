// Browser enrolment of a device and enrolment of a server: the handles,
// their refresh and token calls, and the waits for approval.
#include "client/sdk/enroll.h"

#include "client/sdk/agent.h"
#include "client/sdk/calls.h"
#include "client/sdk/hostcheck.h"
#include "logfields/logfields.h"
#include "text/text.h"
#include "urlparse/urlparse.h"

namespace client::sdk {

namespace {

// Decoding an answer writes only the members listed here, so client and clientURL keep what the
// enrolment call put in them across every refresh.
constexpr apiclient::FieldDesc kEnrollDeviceFields[] = {
    Field<&EnrollDevice::ID>("id"),
    Field<&EnrollDevice::URL>("url"),
    Field<&EnrollDevice::TokenURL>("token_url"),
    Field<&EnrollDevice::CompleteEnrollmentURL>("complete_enrollment_url"),
    Field<&EnrollDevice::Completed>("completed"),
};
constexpr apiclient::FieldDesc kEnrollServerOptionsFields[] = {
    Field<&EnrollServerOptions::Info>("info"),
    OmitEmpty<&EnrollServerOptions::Token>("server_enrollment_token"),
};
constexpr apiclient::FieldDesc kEnrollServerFields[] = {
    Field<&EnrollServer::ID>("id"),
    Field<&EnrollServer::URL>("url"),
    Field<&EnrollServer::TokenURL>("token_url"),
    Field<&EnrollServer::CompleteEnrollmentURL>("complete_enrollment_url"),
    Field<&EnrollServer::Completed>("completed"),
};

// The URLs the client itself requests: the state URL, then the token URL.
template <class Handle>
errors::Status CheckRequestedURLs(const Handle& h) {
  // The first failing check decides the error: when both URLs are on other hosts, the message
  // names the enrollment URL. The reference is the handle's own clientURL, so no client is needed
  // here.
  if (auto st = checkHostMatchesURL(h.clientURL, "enrollment", h.URL); !st) return st;
  return checkHostMatchesURL(h.clientURL, "token", h.TokenURL);
}

// GET the handle's URL, read into the handle (the client fields stay).
// The URL is checked here too, so that no sequence of calls on a handle
// requests a URL that failed the check.
template <class Handle>
errors::Status RefreshHandle(const remoteClient& rc, const ctx::Context& c, Handle& h) {
  // TokenURL is not looked at here because this GET does not use it; the wait loop checks it after
  // the refresh, and the token calls check it before their POST.
  if (auto st = checkHostMatchesURL(rc, "enrollment", h.URL); !st) return st;
  auto req = rc.request(c, "GET", h.URL, std::nullopt);
  if (!req) return errors::Fail(req.error());
  auto into = detail::Into(h);
  return rc.executeRequestWithContext(c, *req, &into);
}

// Refreshes first and waits afterwards, so answers of false, false, true cost three GETs and two
// waits, and an enrolment that is already complete returns without waiting. There is no limit on
// the number of rounds: the loop ends on completion, on the first failed refresh or check, or when
// wait returns an error.
template <class Handle>
errors::Status WaitUntilCompleted(Handle& h, const ctx::Context& c,
                                  xbackoff::ExponentialBackOff& policy,
                                  const detail::PollWait& wait) {
  while (true) {
    if (auto st = h.Refresh(c); !st) return st;
    // This has to come before the look at Completed. An answer that reports completion and also
    // moves the token URL to another host must end the wait with an error, not with success.
    if (auto st = CheckRequestedURLs(h); !st) return st;
    if (h.Completed) return {};
    // Waiting on the context, so that a cancelled enrolment returns now
    // rather than after a back-off of up to ten minutes.
    if (auto st = wait(c, policy.NextBackOff()); !st) return st;
  }
}

}  // namespace

VDK_DEFINE_SENTINEL(ErrHandleWithoutClient, "enrollment handle has no client")

VDK_RECORD_DESCRIPTOR(EnrollDevice, kEnrollDeviceFields)
VDK_RECORD_DESCRIPTOR(EnrollServerOptions, kEnrollServerOptionsFields)
VDK_RECORD_DESCRIPTOR(EnrollServer, kEnrollServerFields)

errors::Status EnrollDevice::Refresh(const ctx::Context& c) {
  // A default-constructed handle has a null client, which the next line would dereference.
  if (client == nullptr) return errors::Fail(ErrHandleWithoutClient());
  return client->enrollDeviceRefresh(c, *this);
}

errors::Result<std::string> EnrollDevice::Token(const ctx::Context& c) const {
  if (client == nullptr) return errors::Fail(ErrHandleWithoutClient());
  return client->enrollDeviceToken(c, *this);
}

errors::Status EnrollDevice::WaitForCompleted(const ctx::Context& c) {
  // The policy is a temporary that lives until the end of this full expression, so the reference
  // stays valid for the whole wait. Each call begins again with the shortest interval.
  return detail::WaitForCompleted(*this, c, *xbackoff::HumanAPI(), detail::RealPollWait);
}

errors::Status EnrollServer::Refresh(const ctx::Context& c) {
  if (client == nullptr) return errors::Fail(ErrHandleWithoutClient());
  return client->enrollServerRefresh(c, *this);
}

errors::Result<std::string> EnrollServer::Token(const ctx::Context& c) const {
  if (client == nullptr) return errors::Fail(ErrHandleWithoutClient());
  return client->enrollServerToken(c, *this);
}

errors::Status EnrollServer::WaitForCompleted(const ctx::Context& c) {
  return detail::WaitForCompleted(*this, c, *xbackoff::ServerAPI(), detail::RealPollWait);
}

errors::Status CheckInstanceURL(std::string_view url) {
  auto u = urlparse::Parse(url);
  if (!u) return errors::Fail(u.error());
  std::string_view refusal;
  if (u->HasUser) {
    refusal = kInstanceURLUserInfo;
  } else if (u->HasQuery || u->HasFragment) {
    refusal = kInstanceURLQueryOrFragment;
  } else {
    return {};
  }
  // The URL is redacted before it is quoted, so the text put into the refusal's %s no longer holds
  // the password.
  return errors::Fail(errors::Errorf(std::string(refusal), text::Quote(logfields::RedactURL(url))));
}

namespace detail {
errors::Result<std::string> EnrollmentURL(std::string_view base, std::string_view path) {
  if (auto st = CheckInstanceURL(base); !st) return errors::Fail(st.error());
  return std::string(base) + std::string(path);
}

// These two overloads make the file-local template reachable from outside, with a policy and a
// wait of the caller's choosing.
errors::Status WaitForCompleted(EnrollDevice& handle, const ctx::Context& c,
                                xbackoff::ExponentialBackOff& policy, const PollWait& wait) {
  return WaitUntilCompleted(handle, c, policy, wait);
}
errors::Status WaitForCompleted(EnrollServer& handle, const ctx::Context& c,
                                xbackoff::ExponentialBackOff& policy, const PollWait& wait) {
  return WaitUntilCompleted(handle, c, policy, wait);
}
}  // namespace detail

errors::Result<sdk::EnrollDevice> remoteClient::EnrollDevice(
    const ctx::Context& c, const EnrollDeviceOptions& opts) const {
  // The sdk:: prefix is needed because inside remoteClient the plain name EnrollDevice finds the
  // method, not the struct.
  sdk::EnrollDevice handle;
  handle.client = this;
  // Must be set before CheckRequestedURLs runs, which compares the answer's URLs with this member.
  // The answer cannot change it, as it is not among the decoded fields.
  handle.clientURL = url;
  auto target = detail::EnrollmentURL(url, "/client_enrollment");
  if (!target) return errors::Fail(target.error());
  auto req = detail::RecordRequest(*this, c, "POST", *target, opts);
  if (!req) return errors::Fail(req.error());
  auto into = detail::Into(handle);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  // The POST has already been sent at this point; a failed check only keeps the handle from the
  // caller, and nothing further is requested.
  if (auto st = CheckRequestedURLs(handle); !st) return errors::Fail(st.error());
  // Only shown to the user, but a page on another host would collect the
  // approval there.
  if (auto st = checkHostMatchesURL(url, "complete enrollment", handle.CompleteEnrollmentURL);
      !st) {
    // An answer without this URL ends here too, since an empty URL does not match the client's
    // host.
    return errors::Fail(st.error());
  }
  return handle;
}

errors::Status remoteClient::enrollDeviceRefresh(const ctx::Context& c,
                                                 sdk::EnrollDevice& handle) const {
  return RefreshHandle(*this, c, handle);
}

errors::Result<std::string> remoteClient::enrollDeviceToken(const ctx::Context& c,
                                                            const sdk::EnrollDevice& handle) const {
  // Checked again although EnrollDevice checked it: a refresh may have replaced TokenURL since,
  // and the member is public. A wait that failed over a moved token URL leaves that URL in the
  // handle, and this line refuses it.
  if (auto st = checkHostMatchesURL(*this, "token", handle.TokenURL); !st) {
    return errors::Fail(st.error());
  }
  auto req = detail::RecordRequest(*this, c, "POST", handle.TokenURL, TokenRequestBody{});
  if (!req) return errors::Fail(req.error());
  BearerTokenResp resp;
  auto into = detail::Into(resp);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return resp.BearerToken;
}

errors::Result<sdk::EnrollServer> remoteClient::EnrollServer(
    const ctx::Context& c, const EnrollServerOptions& opts) const {
  sdk::EnrollServer handle;
  handle.client = this;
  handle.clientURL = url;
  auto target = detail::EnrollmentURL(url, "/server_enrollment");
  if (!target) return errors::Fail(target.error());
  // Options whose Info is {"os":"linux"} and whose Token is empty are sent as
  // {"info":{"os":"linux"}}.
  auto req = detail::RecordRequest(*this, c, "POST", *target, opts);
  if (!req) return errors::Fail(req.error());
  auto into = detail::Into(handle);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  // CompleteEnrollmentURL is left out of the checks, so a server's answer may leave it empty or
  // name another host.
  if (auto st = CheckRequestedURLs(handle); !st) return errors::Fail(st.error());
  return handle;
}

errors::Status remoteClient::enrollServerRefresh(const ctx::Context& c,
                                                 sdk::EnrollServer& handle) const {
  return RefreshHandle(*this, c, handle);
}

errors::Result<std::string> remoteClient::enrollServerToken(const ctx::Context& c,
                                                            const sdk::EnrollServer& handle) const {
  if (auto st = checkHostMatchesURL(*this, "token", handle.TokenURL); !st) {
    return errors::Fail(st.error());
  }
  // Passing nullopt sends neither a body nor a Content-Type header, whereas the device's token
  // call sends the two characters {}.
  auto req = request(c, "POST", handle.TokenURL, std::nullopt);  // no body at all
  if (!req) return errors::Fail(req.error());
  BearerTokenResp resp;
  auto into = detail::Into(resp);
  if (auto st = executeRequestWithContext(c, *req, &into); !st) return errors::Fail(st.error());
  return resp.BearerToken;
}

}  // namespace client::sdk
