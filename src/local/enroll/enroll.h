// Enrolment of this computer into a team: the browser enrolment (the
// service hands out an approval page, the client waits for a signed-in user
// to approve it), the token enrolment for unattended machines, and the
// removal of one account after asking the user. Both enrolments end in one
// new account in "state.json", written once, at the end.
//
// The package has no user interface of its own: its callers (the command
// line's session context, the helper service's add-account task) implement
// EnrollUI / UI. Every function runs on the caller's thread and blocks it for
// the whole exchange; waits end with the caller's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/sdk/device_enrollment_client.h"
#include "client/sdk/options.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/enroll/status.h"
#include "local/state/locked.h"
#include "local/state/state.h"
#include "vdk/interaction/activities.h"

namespace local::enroll {

// What an enrolment needs of its caller.
class EnrollUI {
 public:
  virtual ~EnrollUI() = default;

  // Progress, one value at a time, in the order of AddAccountStatus.
  virtual void AddAccountUpdateState(AddAccountStatus status) = 0;
  // The client settings for the new account's REST client.
  virtual errors::Result<client::sdk::Options> ClientOptions(const ctx::Context& c) = 0;
  // Opens the page for the user; purpose names what the user is to do there
  // ("complete enrollment"). Reporting a failure to open is the caller's.
  virtual void OpenURL(std::string_view url, std::string_view purpose) = 0;
  // The account state, loaded without preferred-account hints.
  virtual errors::Result<local::state::State*> StateIgnoreOptions() = 0;
  // Applies change to the state file as it is on disk, under the state
  // lock, so that accounts other processes wrote meanwhile are kept.
  virtual errors::Status SaveChange(const local::state::StateChange& change) = 0;
  // Whether SaveChange could store a change now: local::state::CheckUpdatable
  // of the state that SaveChange writes. Asked before the service is.
  virtual errors::Status CheckSaveChange() = 0;
  // The device facts document of this computer (client gather mode), as
  // JSON. By default gathered afresh.
  virtual errors::Result<std::string> DeviceFacts(const ctx::Context& c);
};

// EnrollUI plus the client maker for an instance URL.
class UI : public EnrollUI {
 public:
  virtual errors::Result<std::shared_ptr<client::sdk::DeviceEnrollmentClient>> EnrollmentClient(
      std::string_view url) = 0;
};

// The device facts of this computer gathered in client mode, as JSON.
errors::Result<std::string> GatherClientFacts(const ctx::Context& c);

// The service's own instance, enrolled into when no URL is given.
inline constexpr std::string_view kDefaultInstanceURL = "https://app.vardeko.com/v1";
inline constexpr std::string_view kPurposeCompleteEnrollment = "complete enrollment";
// The "type" of both enrolment requests.
inline constexpr std::string_view kEnrollTypeClient = "client";

// "client device enrollment: complete_enrollment_url missing".
const errors::Error& ErrCompleteEnrollmentURLMissing();

// What a typed instance URL without "://" fails with: utils::ErrOnlyHttps
// (kept as the cause), the text, and the text as it should be written.
inline constexpr std::string_view kURLNeedsHTTPS =
    "%w: %q has no scheme; the URL needs https:// in front, as in \"https://%s\"";

// An instance URL as the user typed it: a text without "://" fails with
// kURLNeedsHTTPS; else checked by utils::CreateSafeBaseURL (whose error
// comes back unchanged), which reads "https://h/v1/" as "https://h/v1" and
// "https://h//" as "https://h", and given the path "/v1" when it has none;
// any other path stays as it is. Then
// refused as every enrolment call would refuse it
// (client::sdk::CheckInstanceURL: a user part, a query or a fragment), so a
// command fails before it asks or looks anything up.
errors::Result<std::string> MungePlatformURL(std::string_view text);

// What a browser enrolment is asked to do besides adding the account.
struct EnrollOptions {
  std::string TeamHint;  // may be empty: the service asks the user
  std::string URL;       // the normalised instance URL
  bool SetDefault = true;
  // Replace an account with the same team, user and URL instead of failing.
  bool Replace = false;
  // An account to remove in the same save that stores the new one (a
  // re-enrolment the user confirmed): if the enrolment fails it stays.
  std::string RemoveID{};
};

// The browser enrolment: reports the five statuses in order, opens the
// approval page once (right before waiting for the approval), and stores
// the new account, with every other account's tokens sealed, in one save at
// the end. Returns the account as stored. Fails with the first step's
// error; the state file is then unchanged. The first step is
// ui.CheckSaveChange, then the state's load: a state that could not take
// the account fails before the service enrols a device no client would
// hold.
errors::Result<local::state::TeamState> Enroll(const ctx::Context& c, EnrollUI& ui,
                                               const client::sdk::DeviceEnrollmentClient& client,
                                               const EnrollOptions& opts);
// UI's client for opts.URL (its error unchanged), then Enroll.
errors::Result<local::state::TeamState> Exec(const ctx::Context& c, UI& ui,
                                             const EnrollOptions& opts);

// The token enrolment: trades the enrolment token's secret for a device
// token and stores an account without a user for team on url, never
// replacing one ("an account with team=%s and url=%s already exists").
// Reports no status, opens no page. Checks the state first, as Enroll does.
errors::Status EnrollToken(const ctx::Context& c, EnrollUI& ui,
                           const client::sdk::DeviceEnrollmentClient& client, std::string_view team,
                           std::string_view url, bool set_default, std::string_view secret);
errors::Status ExecToken(const ctx::Context& c, UI& ui, std::string_view team, std::string_view url,
                         bool set_default, std::string_view secret);

// Waits for a confirmation together with c. what names the action
// ("unenrollment"). Fails with "<what> cancelled: %w" when c ends first or
// the answer carries an error other than cancellation, "<what> cancelled"
// when it carries the cancellation, "<what> cancelled by user" on a no.
errors::Status AwaitConfirmation(
    const ctx::Context& c, const vdk::interaction::AnswerQueue<vdk::interaction::ConfirmResult>& q,
    std::string_view what);

// The first two steps of RemoveByID: the account must exist ("no team with
// ID %q found") and, unless skip_confirmation, the user confirms through
// the unenrol confirmation. Removes nothing.
errors::Status ConfirmRemoveByID(const ctx::Context& c, EnrollUI& ui, std::string_view id,
                                 bool skip_confirmation);

// Removes the account with this exact id from the state and saves at once,
// after the user confirmed through the unenrol confirmation (which shows
// the account's description) unless skip_confirmation. Fails with "no team
// with ID %q found" before asking anything, with AwaitConfirmation's
// errors (nothing removed), or with the save's error.
errors::Status RemoveByID(const ctx::Context& c, EnrollUI& ui, std::string_view id,
                          bool skip_confirmation);

}  // namespace local::enroll
