// Choosing, finding, adding, removing and describing accounts.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "duration/duration.h"
#include "local/state/state.h"
#include "logfields/logfields.h"
#include "ossl/ossl.h"
#include "text/fold.h"
#include "text/text.h"
#include "utils/url.h"

namespace local::state {
namespace {

// Compares ids exactly, case included, and gives back the listed record itself, or null when none
// has the id.
TeamPtr FindByID(const std::vector<TeamPtr>& teams, std::string_view id) {
  for (const TeamPtr& t : teams) {
    if (t->ID == id) return t;
  }
  return nullptr;
}

}  // namespace

// The id given to SetCurrent goes before the default. If the wanted id is not in the list, the
// first account is taken: with accounts a and b, default b and a preferred id x, the result is a.
// Null means there are no accounts.
TeamPtr State::Current() const {
  if (Teams.empty()) return nullptr;
  const std::string& want = preferred_team_id_.empty() ? DefaultTeamID : preferred_team_id_;
  if (TeamPtr t = FindByID(Teams, want)) return t;
  return Teams.front();
}

// Unlike Current, this ignores the id given to SetCurrent.
TeamPtr State::ActiveAccount() const {
  if (Teams.empty()) return nullptr;
  if (TeamPtr t = FindByID(Teams, DefaultTeamID)) return t;
  return Teams.front();
}

TeamPtr State::FindTeamStateByID(std::string_view id) const { return FindByID(Teams, id); }

// Searches in three passes: the active account, then all accounts by name and host in list order,
// then by id. With neither argument it is the active account, which is null, not an error, when
// the list is empty.
errors::Result<TeamPtr> State::Find(std::string_view team, std::string_view instance) const {
  if (team.empty() && instance.empty()) return ActiveAccount();

  std::string host(instance);
  // instance may be a bare host or a whole URL; only the host of a URL is compared.
  if (instance.find("://") != std::string_view::npos) {
    auto u = utils::CreateSafeURL(instance);
    if (!u) {
      return errors::Fail(errors::Errorf("instance url failed to parse: '%s': %s",
                                         logfields::RedactURL(instance), u.error().Message()));
    }
    host = u->Host;
  }

  // Whether t is the team on the wanted host; a saved URL that does not
  // parse ends the search.
  auto matches = [&](const TeamState& t) -> errors::Result<bool> {
    // The name is tested first, so only the URLs of accounts with that name are parsed, and a
    // broken URL on another account does no harm.
    if (!text::EqualFold(t.Name, team)) return false;
    if (host.empty()) return true;
    auto u = utils::CreateSafeURL(t.URL);
    if (!u) {
      return errors::Fail(errors::Errorf("saved team url failed to parse: '%s': %s",
                                         logfields::RedactURL(t.URL), u.error().Message()));
    }
    return text::EqualFold(host, u->Host);
  };

  // When the same name exists on several hosts and no instance is given, the active account wins
  // over an earlier one in the list.
  if (TeamPtr active = ActiveAccount()) {
    auto m = matches(*active);
    if (!m) return errors::Fail(m.error());
    if (*m) return active;
  }
  for (const TeamPtr& t : Teams) {
    auto m = matches(*t);
    if (!m) return errors::Fail(m.error());
    if (*m) return t;
  }
  // An id match counts whatever the instance, and ignores case here.
  for (const TeamPtr& t : Teams) {
    if (text::EqualFold(t->ID, team)) return t;
  }
  if (!instance.empty()) {
    return errors::Fail(errors::Errorf("unable to find matching team for '%s' on instance '%s'",
                                       std::string(team), std::string(instance)));
  }
  return errors::Fail(errors::Errorf("unable to find matching team for '%s'", std::string(team)));
}

// Two accounts are the same when name, URL and user all match, ignoring case. Returns the first
// such account with the error to show, or null with an empty error.
std::pair<TeamPtr, errors::Error> State::CheckDuplicateAccounts(const TeamState& account) const {
  for (const TeamPtr& t : Teams) {
    if (!text::EqualFold(t->Name, account.Name) || !text::EqualFold(t->URL, account.URL) ||
        !text::EqualFold(t->User, account.User)) {
      continue;
    }
    if (!account.User.empty()) {
      return {t, errors::Errorf("an account with team=%s, user=%s, and url=%s already exists",
                                t->Name, t->User, t->URL)};
    }
    return {t,
            errors::Errorf("an account with team=%s and url=%s already exists", t->Name, t->URL)};
  }
  return {nullptr, errors::Error()};
}

errors::Status State::AddTeam(TeamPtr account, bool replace) {
  // The new id is written into the caller's record, and stays there even if the account is then
  // refused as a duplicate.
  if (account->ID.empty()) {
    auto id = ossl::NewUUID();
    if (!id) return errors::Fail(id.error());
    account->ID = std::move(*id);
  }
  auto [dup, err] = CheckDuplicateAccounts(*account);
  if (dup) {
    if (!replace) return errors::Fail(err);
    // The old entry has to go before the new one is appended: removal takes every record with that
    // id, and both may share one. dup holds the old record, so the id passed as a view stays
    // valid.
    RemoveTeamByID(dup->ID);
  }
  add_intent_[account->ID] = replace;
  Teams.push_back(account);
  teams_set_ = true;
  // The first account becomes the default by itself; the false tells this apart from the true
  // recorded by SetDefaultTeam.
  if (Teams.size() == 1) {
    DefaultTeamID = account->ID;
    def_intent_ = DefaultIntent{account->ID, false};
  }
  return {};
}

// The id is not looked up; Current and ActiveAccount fall back to the first account if it is
// unknown.
void State::SetDefaultTeam(std::string_view id) {
  DefaultTeamID = std::string(id);
  def_intent_ = DefaultIntent{std::string(id), true};
}

void State::RemoveTeamByID(std::string_view id) {
  dedup_removed_.erase(std::string(id));
  std::vector<TeamPtr> kept;
  kept.reserve(Teams.size());
  for (const TeamPtr& t : Teams) {
    if (t->ID != id) kept.push_back(t);
  }
  Teams = std::move(kept);
  teams_set_ = true;
  if (def_intent_ && def_intent_->ID == id) def_intent_.reset();
  // The first remaining account takes over: removing default b from a, b, c leaves a as the
  // default, and removing the last account leaves the id empty.
  if (DefaultTeamID == id) DefaultTeamID = Teams.empty() ? std::string() : Teams.front()->ID;
}

// Compares pointers, not ids, and leaves the default and its intent alone, because another record
// with the same id stays in the list.
void State::RemoveEntry(const TeamPtr& t) {
  std::vector<TeamPtr> kept;
  kept.reserve(Teams.size());
  for (const TeamPtr& x : Teams) {
    if (x != t) kept.push_back(x);
  }
  Teams = std::move(kept);
}

std::vector<TeamPtr> State::RemoveAllTeams() {
  std::vector<TeamPtr> old = std::move(Teams);
  // A moved-from vector has no specified content, so it is emptied explicitly.
  Teams.clear();
  teams_set_ = true;
  DefaultTeamID.clear();
  def_intent_.reset();
  dedup_removed_.clear();
  return old;
}

// Keeps one account for each user, name and URL, the one whose token expires last, and lets the
// default follow it.
void State::DeduplicateState() {
  auto key_of = [](const TeamState& t) {
    return text::ToLower(t.User + "@" + t.Name + "@" + t.URL);
  };
  // Noted before anything is removed, because RemoveTeamByID moves the default to the first
  // remaining account when it removes the default one.
  std::optional<std::string> default_key;
  if (TeamPtr def = FindByID(Teams, DefaultTeamID)) default_key = key_of(*def);

  struct Kept {
    TeamPtr team;
    std::string id;
    timestamp::Time expires;
  };
  std::unordered_map<std::string, Kept> seen;
  const std::vector<TeamPtr> walk = Teams;  // removals below do not disturb the walk
  for (const TeamPtr& t : walk) {
    const std::string key = key_of(*t);
    auto it = seen.find(key);
    if (it == seen.end()) {
      seen.emplace(key, Kept{t, t->ID, t->ClientTokenExpires});
      continue;
    }
    Kept& kept = it->second;
    TeamPtr loser = t;
    // Only a strictly later expiry wins. With expiries at 10:00, 12:00 and 12:00, the second
    // replaces the first and the third is dropped.
    if (t->ClientTokenExpires > kept.expires) {
      loser = kept.team;
      kept = Kept{t, t->ID, t->ClientTokenExpires};
    }
    if (loser->ID == kept.id) {
      // The same record written twice: removing by id would take the kept
      // copy with it.
      RemoveEntry(loser);
    } else {
      RemoveTeamByID(loser->ID);
      // Has to come after RemoveTeamByID, which erases the id from this same set.
      dedup_removed_.insert(loser->ID);
    }
  }
  if (default_key) {
    // If the default was a dropped duplicate, the default becomes the id of the copy that was
    // kept.
    if (auto it = seen.find(*default_key); it != seen.end()) DefaultTeamID = it->second.id;
  }
}

std::string State::DescribeTeam(const TeamState& account) const {
  return DescribeTeamAt(account, timestamp::Now());
}

std::string SessionStatusText(const TeamState& account, const timestamp::Time& now) {
  // Tested first, since a zero time lies in the past and would otherwise read as expired.
  if (account.ClientTokenExpires.IsZero()) return "Never used";
  // At the exact moment of expiry the session still counts as valid, with nothing left.
  if (now > account.ClientTokenExpires) {
    // Rounded to the nearest minute, so 100 seconds count as 2 minutes.
    const auto ago = duration::Round(now.Sub(account.ClientTokenExpires), std::chrono::minutes(1));
    return "Expired " + text::FormatDuration(ago.count()) + " ago";
  }
  const auto left = duration::Round(account.ClientTokenExpires.Sub(now), std::chrono::minutes(1));
  return "Valid for " + text::FormatDuration(left.count());
}

// Changes only what Current returns, not the default; an empty id brings the default back.
void State::SetCurrent(std::string_view id) { preferred_team_id_ = std::string(id); }

std::string State::DescribeTeamAt(const TeamState& account, const timestamp::Time& now) const {
  const bool is_default = account.ID == DefaultTeamID;
  const TeamPtr current = Current();
  // Current is null when there are no accounts, and then nothing is marked as current.
  const bool is_current = current && current->ID == account.ID;
  std::string mark;
  if (is_default && is_current) {
    mark = " (default, current)";
  } else if (is_default) {
    mark = " (default)";
  } else if (is_current) {
    mark = " (current)";
  }

  const std::string status = SessionStatusText(account, now);

  // Labels padded to the widest ("Account") plus two spaces.
  return "Account  " + account.Name + mark + "\n" +  //
         "Id       " + account.ID + "\n" +           //
         "User     " + account.User + "\n" +         //
         "URL      " + account.URL + "\n" +          //
         "Status   " + status + "\n";
}

}  // namespace local::state
