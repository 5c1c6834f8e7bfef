// `enroll` and `fleet enroll`, and the enrolment token that the latter
// presents. The commands settle the instance and team, guard against
// enrolling twice and hand the work to local/enroll with the session
// context as its user interface.
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base64/base64.h"
#include "errors/syserr.h"
#include "local/enroll/enroll.h"
#include "logfields/logfields.h"
#include "safefile/readfile.h"
#include "slog/slog.h"
#include "text/strings.h"
#include "vdk/commands.h"
#include "vdk/interaction/activities.h"
#include "vdk/printer/printer.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

// An enrolment token is a few hundred bytes; a file far larger is not one.
constexpr size_t kMaxTokenFileBytes = 1 << 20;

// The named string members of one layer of the token. The decoder's own
// messages quote the text they stopped at, which here would be part of the
// secret, so only the position is reported.
errors::Result<nlohmann::json> DecodeLayer(std::string_view text) {
  auto raw = base64::DecodeURLPadded(text);
  if (!raw) return errors::Fail(raw.error());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*raw);
  } catch (const nlohmann::json::parse_error& e) {
    return errors::Fail(errors::Errorf("invalid enrollment token: malformed JSON at byte %d",
                                       static_cast<int64_t>(e.byte)));
  } catch (const nlohmann::json::exception&) {
    // Well-formed text the decoder still refuses, such as a number beyond
    // what a double holds ("1e400"): it throws out_of_range, not parse_error.
    return errors::Fail(errors::New("invalid enrollment token: number out of range"));
  }
  if (!doc.is_object()) {
    return errors::Fail(errors::New("invalid enrollment token: not a JSON object"));
  }
  return doc;
}

// A member as text: missing or null reads as empty; another type fails.
errors::Result<std::string> Member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return errors::Fail(
        errors::Errorf("invalid enrollment token: member %q is not a string", std::string(key)));
  }
  return it->get<std::string>();
}

// Whether an account for team on the instance url exists already. A state
// that cannot be loaded, or a search that fails, finds nothing: the
// enrolment then fails at its own load with the clearer error.
local::state::TeamPtr Existing(vdkui& ui, std::string_view team, std::string_view url) {
  auto found = ui.findTeam(team, url);
  return found ? *found : nullptr;
}

}  // namespace

errors::Result<EnrollmentToken> parseClientEnrollmentToken(std::string_view text) {
  auto outer = DecodeLayer(text);
  if (!outer) return errors::Fail(outer.error());
  auto url = Member(*outer, "u");
  if (!url) return errors::Fail(url.error());
  auto inner_text = Member(*outer, "s");
  if (!inner_text) return errors::Fail(inner_text.error());
  auto inner = DecodeLayer(*inner_text);
  if (!inner) return errors::Fail(inner.error());
  auto secret = Member(*inner, "s");
  if (!secret) return errors::Fail(secret.error());
  auto team = Member(*inner, "t");
  if (!team) return errors::Fail(team.error());
  return EnrollmentToken{.Secret = std::move(*secret), .Team = std::move(*team), .URL = *url};
}

errors::Result<EnrollmentToken> loadEnrollmentToken(std::string_view path) {
  auto data = safefile::ReadFile(path, kMaxTokenFileBytes);
  if (!data) {
    if (errors::IsErrno(data.error(), ENOENT)) {
      slog::Default().Debug("Could not load token from file",
                            slog::String("path", std::string(path)),
                            logfields::Error(data.error()));
    }
    return errors::Fail(data.error());
  }
  return parseClientEnrollmentToken(text::TrimSpace(*data));
}

errors::Status EnrollFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (!ui.StateAvailable()) {
    return errors::Fail(
        errors::New("enroll is not available when using service or HXV token authentication"));
  }
  if (cc.NArg() > 0) return errors::Fail(errors::New("enroll takes no arguments"));

  local::enroll::EnrollOptions opts{.TeamHint = cc.String("team"),
                                    .URL = std::string(local::enroll::kDefaultInstanceURL),
                                    .SetDefault = cc.Bool("default"),
                                    .Replace = cc.Bool("force")};
  if (std::string url = cc.String("url"); !url.empty()) {
    auto munged = local::enroll::MungePlatformURL(url);
    if (!munged) return errors::Fail(munged.error());
    opts.URL = std::move(*munged);
  }
  if (!opts.Replace) {
    if (auto old = Existing(ui, opts.TeamHint, opts.URL)) {
      auto q = interaction::User()->ConfirmWithWarning(
          c, "Your client is already enrolled in this team. Re-enroll?");
      if (auto st = local::enroll::AwaitConfirmation(c, q, "re-enrollment"); !st) return st;
      // The old account goes only in the save that stores the new one, so
      // a failed or cancelled enrolment keeps the working account.
      if (auto st = local::enroll::ConfirmRemoveByID(c, ui, old->ID, false); !st) return st;
      opts.RemoveID = old->ID;
    }
  }
  auto account = local::enroll::Exec(c, ui, opts);
  if (!account) return errors::Fail(account.error());
  printer::SafePrintf("Enrolled Device: user=%+q team=%+q\n", account->User, account->Name);
  return {};
}

errors::Status FleetEnrollFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (cc.NArg() > 0) return errors::Fail(errors::New("enroll takes no arguments"));
  const bool has_token = cc.IsSet("token");
  if (!has_token && !cc.IsSet("token-file")) {
    return errors::Fail(errors::New("one of --token or --token-file must be specified"));
  }
  errors::Result<EnrollmentToken> token = errors::Fail(errors::New("no token"));
  if (has_token) {
    token = parseClientEnrollmentToken(cc.String("token"));
  } else {
    const std::string path = cc.String("token-file");
    token = loadEnrollmentToken(path);
    // The token is single-use material: once read it leaves the disk. A
    // file that did not parse stays for the user to look at.
    if (token) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
  if (!token) return errors::Fail(token.error());

  std::string url(local::enroll::kDefaultInstanceURL);
  if (!token->URL.empty()) {
    auto munged = local::enroll::MungePlatformURL(token->URL);
    if (!munged) return errors::Fail(munged.error());
    url = std::move(*munged);
  }
  if (Existing(ui, token->Team, url)) {
    printer::SafePrintf("The device is already enrolled in team %+q, skipping enrollment\n",
                        token->Team);
    return {};
  }
  if (auto st =
          local::enroll::ExecToken(c, ui, token->Team, url, cc.Bool("default"), token->Secret);
      !st) {
    return st;
  }
  printer::SafePrintf("Enrolled Userless Device: team=%+q\n", token->Team);
  return {};
}

}  // namespace vdk
