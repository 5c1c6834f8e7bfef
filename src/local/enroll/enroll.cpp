#include "local/enroll/enroll.h"

#include <chrono>
#include <utility>

#include "client/sdk/client.h"
#include "client/sdk/composite_client.h"
#include "client/sdk/enroll.h"
#include "client/sdk/tokens.h"
#include "keyring/keyring.h"
#include "local/device/device.h"
#include "text/sprintf.h"
#include "timestamp/timestamp.h"
#include "utils/url.h"

namespace local::enroll {
namespace {

using local::state::State;
using local::state::TeamPtr;
using local::state::TeamState;

// A new account as both enrolments make it: no client token and no refresh
// time, so the first command that needs the service refreshes the device
// token and signs the user in.
errors::Result<TeamPtr> NewAccount(const ctx::Context& c, std::string name, std::string user,
                                   std::string url, std::string_view device_token) {
  auto t = std::make_shared<TeamState>();
  t->Name = std::move(name);
  t->User = std::move(user);
  t->URL = std::move(url);
  t->LastUsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  if (auto st = t->SetToken(c, device_token); !st) return errors::Fail(st.error());
  return t;
}

// Before the service is asked: a device it enrols is of use only once the
// account is saved, and each failed save would leave one more enrolled
// device that no client holds.
errors::Status CheckStateFirst(EnrollUI& ui) {
  if (auto st = ui.CheckSaveChange(); !st) return st;
  // Loaded as a command loads it, to fail as one would.
  if (auto st = ui.StateIgnoreOptions(); !st) return errors::Fail(st.error());
  return {};
}

}  // namespace

errors::Result<std::string> EnrollUI::DeviceFacts(const ctx::Context& c) {
  return GatherClientFacts(c);
}

errors::Result<std::string> GatherClientFacts(const ctx::Context& c) {
  auto dev = local::device::Current({});
  if (auto st = dev->Gather(c, local::device::GatherModeClient); !st) {
    return errors::Fail(st.error());
  }
  return dev->JSON();
}

const errors::Error& ErrCompleteEnrollmentURLMissing() {
  static const errors::Error e =
      errors::New("client device enrollment: complete_enrollment_url missing");
  return e;
}

errors::Result<std::string> MungePlatformURL(std::string_view text) {
  // A typed "host:8443" reads to a URL parser as a scheme and a path, and
  // its complaint about a colon would not tell the user what is missing.
  if (text.find("://") == std::string_view::npos) {
    return errors::Fail(errors::Errorf(kURLNeedsHTTPS, utils::ErrOnlyHttps(), text, text));
  }
  // Read as the base it names ("https://h/v1/" is "https://h/v1", and
  // "https://h//" is "https://h"), so the account keeps one URL however it
  // was pasted and no request path holds "//".
  auto u = utils::CreateSafeBaseURL(text);
  if (!u) return errors::Fail(u.error());
  if (u->Path.empty()) u->Path = "/v1";
  std::string url = u->String();
  if (auto st = client::sdk::CheckInstanceURL(url); !st) return errors::Fail(st.error());
  return url;
}

errors::Result<TeamState> Enroll(const ctx::Context& c, EnrollUI& ui,
                                 const client::sdk::DeviceEnrollmentClient& client,
                                 const EnrollOptions& opts) {
  if (auto st = CheckStateFirst(ui); !st) return errors::Fail(st.error());
  ui.AddAccountUpdateState(AddAccountStatus::AA_GATHER_DEVICE_INFO);
  auto facts = ui.DeviceFacts(c);
  if (!facts) return errors::Fail(facts.error());
  ui.AddAccountUpdateState(AddAccountStatus::AA_CONTACT_PLATFORM);
  client::sdk::EnrollDeviceOptions req{.Type = std::string(kEnrollTypeClient),
                                       .TeamHint = opts.TeamHint,
                                       .Info = client::sdk::RawJSON{std::move(*facts)}};
  // The client checks the answer's three URLs against its own host.
  auto pending = client.EnrollDevice(c, req);
  if (!pending) return errors::Fail(pending.error());
  if (pending->CompleteEnrollmentURL.empty()) {
    return errors::Fail(ErrCompleteEnrollmentURLMissing());
  }
  ui.AddAccountUpdateState(AddAccountStatus::AA_BROWSER_WAIT);
  ui.OpenURL(pending->CompleteEnrollmentURL, kPurposeCompleteEnrollment);
  if (auto st = pending->WaitForCompleted(c); !st) return errors::Fail(st.error());

  ui.AddAccountUpdateState(AddAccountStatus::AA_SAVING);
  auto client_opts = ui.ClientOptions(c);
  if (!client_opts) return errors::Fail(client_opts.error());
  auto token = pending->Token(c);
  if (!token) return errors::Fail(token.error());
  auto owner_client =
      client::sdk::New(client::sdk::NewStaticTokenSource(*token), opts.URL, *client_opts);
  if (!owner_client) return errors::Fail(owner_client.error());
  auto owner = (*owner_client)->TokenInfo(c);
  if (!owner) return errors::Fail(owner.error());

  // The save below works on the file as it is by then.
  auto box = keyring::GetSecretBox(c);
  if (!box) return errors::Fail(box.error());
  auto account = NewAccount(c, owner->Team, owner->Username, opts.URL, *token);
  if (!account) return errors::Fail(account.error());

  const TeamPtr added = *account;
  auto saved = ui.SaveChange([&](State& st) -> errors::Status {
    if (!opts.RemoveID.empty()) st.RemoveTeamByID(opts.RemoveID);
    if ((*box)->EncryptsTokens()) {
      if (auto s = st.EncryptTokensForState(c, **box); !s) return s;
    }
    if (auto s = st.AddTeam(added, opts.Replace); !s) return s;
    if (opts.SetDefault) st.SetDefaultTeam(added->ID);
    return {};
  });
  if (!saved) return errors::Fail(saved.error());
  ui.AddAccountUpdateState(AddAccountStatus::AA_COMPLETED);
  return *added;
}

errors::Result<TeamState> Exec(const ctx::Context& c, UI& ui, const EnrollOptions& opts) {
  auto client = ui.EnrollmentClient(opts.URL);
  if (!client) return errors::Fail(client.error());
  return Enroll(c, ui, **client, opts);
}

errors::Status EnrollToken(const ctx::Context& c, EnrollUI& ui,
                           const client::sdk::DeviceEnrollmentClient& client, std::string_view team,
                           std::string_view url, bool set_default, std::string_view secret) {
  if (auto st = CheckStateFirst(ui); !st) return st;
  auto facts = ui.DeviceFacts(c);
  if (!facts) return errors::Fail(facts.error());
  client::sdk::EnrollDeviceTokenOptions req{.Type = std::string(kEnrollTypeClient),
                                            .TeamName = std::string(team),
                                            .Info = client::sdk::RawJSON{std::move(*facts)},
                                            .TokenSecret = std::string(secret)};
  auto answer = client.EnrollDeviceWithToken(c, req);
  if (!answer) return errors::Fail(answer.error());
  auto account = NewAccount(c, std::string(team), "", std::string(url), answer->BearerToken);
  if (!account) return errors::Fail(account.error());
  const TeamPtr added = *account;
  return ui.SaveChange([&](State& st) -> errors::Status {
    if (auto s = st.AddTeam(added, /*replace=*/false); !s) return s;
    if (set_default) st.SetDefaultTeam(added->ID);
    return {};
  });
}

errors::Status ExecToken(const ctx::Context& c, UI& ui, std::string_view team, std::string_view url,
                         bool set_default, std::string_view secret) {
  auto client = ui.EnrollmentClient(url);
  if (!client) return errors::Fail(client.error());
  return EnrollToken(c, ui, **client, team, url, set_default, secret);
}

errors::Status AwaitConfirmation(
    const ctx::Context& c, const vdk::interaction::AnswerQueue<vdk::interaction::ConfirmResult>& q,
    std::string_view what) {
  auto answer = vdk::interaction::Receive(c, q);
  if (!answer) return errors::Fail(errors::Errorf("%s cancelled: %w", what, answer.error()));
  if (answer->Err) {
    if (errors::Is(answer->Err, ctx::Canceled())) {
      return errors::Fail(errors::Errorf("%s cancelled", what));
    }
    return errors::Fail(errors::Errorf("%s cancelled: %w", what, answer->Err));
  }
  if (!answer->Result) return errors::Fail(errors::Errorf("%s cancelled by user", what));
  return {};
}

errors::Status ConfirmRemoveByID(const ctx::Context& c, EnrollUI& ui, std::string_view id,
                                 bool skip_confirmation) {
  auto st = ui.StateIgnoreOptions();
  if (!st) return errors::Fail(st.error());
  TeamPtr account = (*st)->FindTeamStateByID(id);
  if (!account) return errors::Fail(errors::Errorf("no team with ID %q found", id));
  if (skip_confirmation) return {};
  auto q = vdk::interaction::User()->ConfirmUnenrollFromTeam(c, (*st)->DescribeTeam(*account));
  return AwaitConfirmation(c, q, "unenrollment");
}

errors::Status RemoveByID(const ctx::Context& c, EnrollUI& ui, std::string_view id,
                          bool skip_confirmation) {
  if (auto s = ConfirmRemoveByID(c, ui, id, skip_confirmation); !s) return s;
  if (auto s = ui.SaveChange(local::state::RemoveAccount(std::string(id))); !s) return s;
  if (auto st = ui.StateIgnoreOptions()) (*st)->RemoveTeamByID(id);
  return {};
}

}  // namespace local::enroll
