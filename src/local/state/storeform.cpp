// Loading the state from the account store and saving it back with a
// per-account merge.
#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>

#include "local/state/store_backed.h"
#include "text/fold.h"

namespace local::state {
namespace {

using store::Tx;

std::atomic<std::shared_ptr<store::Store>>& Registered() {
  static std::atomic<std::shared_ptr<store::Store>> slot;
  return slot;
}
std::atomic<std::shared_ptr<const StoreProvider>>& Provider() {
  static std::atomic<std::shared_ptr<const StoreProvider>> slot;
  return slot;
}
std::atomic<std::shared_ptr<const std::function<void()>>>& CommitHook() {
  static std::atomic<std::shared_ptr<const std::function<void()>>> slot;
  return slot;
}

// A text member of a document; empty when absent, not text, or when the
// document does not decode.
std::string TextMember(std::string_view doc, std::string_view name) {
  try {
    const auto v = nlohmann::json::parse(doc);
    if (!v.is_object()) return {};
    auto it = v.find(std::string(name));
    if (it == v.end() || !it->is_string()) return {};
    return it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// The document of a row as a State would hold it: decoded, its id set to
// the row's, encoded again.
errors::Result<std::string> Normalise(const std::string& id, std::string_view doc) {
  auto t = detail::DecodeTeamDoc(doc);
  if (!t) return errors::Fail(t.error());
  t->ID = id;
  return detail::EncodeTeam(*t);
}

errors::Result<uint64_t> ParseUint64(std::string_view s) {
  const auto fail = [&](std::string_view why) {
    return errors::Fail(
        errors::Errorf("strconv.ParseUint: parsing %q: %s", std::string(s), std::string(why)));
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  return v;
}

// Bumps the revision and marks the export owed.
errors::Status MarkExportOwed(Tx& tx) {
  auto cur = tx.Meta(kMetaRev);
  if (!cur) return errors::Fail(cur.error());
  uint64_t rev = 0;
  if (*cur) {
    auto n = ParseUint64(**cur);
    if (!n) {
      return errors::Fail(errors::Errorf("state: malformed %s %q in store: %w",
                                         std::string(kMetaRev), **cur, n.error()));
    }
    rev = *n;
  }
  if (rev == std::numeric_limits<uint64_t>::max()) {
    return errors::Fail(errors::Errorf("state: %s overflow", std::string(kMetaRev)));
  }
  const std::string next = std::to_string(rev + 1);
  if (auto st = tx.SetMeta(kMetaExportPending, "1"); !st) return st;
  if (auto st = tx.SetMeta(kMetaRev, next); !st) return st;
  return tx.SetMeta(kMetaExportPendingRev, next);
}

// Rows of current that another process added for the same team, URL and
// user as account (any case), under another id.
errors::Result<std::vector<std::string>> ConcurrentDuplicates(
    const TeamState& account, const detail::StoreBase& base,
    const std::map<std::string, std::string>& current) {
  std::vector<std::string> out;
  for (const auto& [id, doc] : current) {
    if (id == account.ID || base.docs.contains(id)) continue;
    auto t = detail::DecodeTeamDoc(doc);
    if (!t) return errors::Fail(errors::Errorf("state: decode account %q: %w", id, t.error()));
    if (text::EqualFold(t->Name, account.Name) && text::EqualFold(t->URL, account.URL) &&
        text::EqualFold(t->User, account.User)) {
      out.push_back(id);
    }
  }
  return out;
}

void AfterCommit(const StorePtr& s, bool notify) {
  if (auto hook = CommitHook().load(); hook && *hook) (*hook)();
  LegacyExportOnCommit(s, notify);
}

}  // namespace

VDK_DEFINE_SENTINEL(ErrDuplicateAccount,
                    "an account with the same team, url and user already exists")
VDK_DEFINE_SENTINEL(ErrIdentityChanged, "account identity changed concurrently")
VDK_DEFINE_SENTINEL(ErrLegacyStateInvalid, "legacy state.json is invalid")
VDK_DEFINE_SENTINEL(ErrLegacyUnreadable, "legacy state.json is unreadable")
VDK_DEFINE_SENTINEL(ErrUnmarkedStore, "state store has accounts but no migration marker")

void SetRegisteredStore(StorePtr s) { Registered().store(std::move(s)); }

void SetStoreProvider(StoreProvider provider) {
  Provider().store(provider ? std::make_shared<const StoreProvider>(std::move(provider)) : nullptr);
}

void SetCommitHook(std::function<void()> hook) {
  CommitHook().store(hook ? std::make_shared<const std::function<void()>>(std::move(hook))
                          : nullptr);
}

errors::Result<StorePtr> ActiveStore() {
  if (auto s = Registered().load()) return s;
  if (auto p = Provider().load()) return (*p)();
  return StorePtr();
}

namespace detail {

errors::Status LoadFromStore(State& st, store::Store& s) {
  st.Version = std::string(kStateVersion);
  StoreBase base;
  std::vector<TeamPtr> teams;
  auto loaded = s.View(ctx::Background(), [&](Tx& tx) -> errors::Status {
    auto rows = tx.Accounts();
    if (!rows) return errors::Fail(rows.error());
    for (const store::Account& row : *rows) {
      auto t = DecodeTeamDoc(row.Doc);
      if (!t) {
        return errors::Fail(errors::Errorf("state: decode account %q: %w", row.ID, t.error()));
      }
      t->ID = row.ID;
      auto doc = EncodeTeam(*t);
      if (!doc) return errors::Fail(doc.error());
      base.docs[row.ID] = std::move(*doc);
      teams.push_back(std::make_shared<TeamState>(std::move(*t)));
    }
    auto def = tx.Meta(kMetaDefaultTeam);
    if (!def) return errors::Fail(def.error());
    base.defaultTeamID = def->value_or("");
    return {};
  });
  if (!loaded) return errors::Fail(errors::Errorf("state: load from store: %w", loaded.error()));
  st.Teams = std::move(teams);
  st.teams_set_ = true;
  st.DefaultTeamID = base.defaultTeamID;
  st.base_ = std::move(base);
  return {};
}

errors::Status SaveToStore(State& st, const StorePtr& s) {
  if (!st.base_) {
    return errors::Fail(errors::New(
        "state: cannot save to the store: this State was not loaded from the store; reload it "
        "first"));
  }
  const StoreBase& base = *st.base_;
  std::map<std::string, std::string> mine;
  for (const TeamPtr& t : st.Teams) {
    auto doc = EncodeTeam(*t);
    if (!doc)
      return errors::Fail(errors::Errorf("state: encode account %q: %w", t->ID, doc.error()));
    mine[t->ID] = std::move(*doc);
  }
  auto add_intent = [&](const std::string& id) {
    auto it = st.add_intent_.find(id);
    return it != st.add_intent_.end() && it->second;
  };

  bool wrote = false, notify = false, adopted = false;
  std::string adopted_id;
  auto saved = s->Tx(ctx::Background(), [&](Tx& tx) -> errors::Status {
    wrote = notify = adopted = false;
    adopted_id.clear();
    auto rows = tx.Accounts();
    if (!rows) return errors::Fail(rows.error());
    std::map<std::string, std::string> current;
    for (store::Account& r : *rows) current[r.ID] = std::move(r.Doc);

    for (const TeamPtr& t : st.Teams) {
      const std::string& id = t->ID;
      const std::string& my_doc = mine[id];
      auto b = base.docs.find(id);
      if (b != base.docs.end() && b->second == my_doc) continue;
      auto cur = current.find(id);
      const std::optional<std::string> prev =
          cur != current.end() ? std::optional<std::string>(cur->second) : std::nullopt;
      std::string doc;
      if (b == base.docs.end()) {
        if (prev && !add_intent(id)) {
          return errors::Fail(
              errors::Errorf("state: add account: account ID %q already exists in the store: %w",
                             id, ErrDuplicateAccount()));
        }
        auto dups = ConcurrentDuplicates(*t, base, current);
        if (!dups) return errors::Fail(dups.error());
        if (!dups->empty()) {
          if (!add_intent(id)) {
            return errors::Fail(
                errors::Errorf("state: add account %q: %w", id, ErrDuplicateAccount()));
          }
          for (const std::string& d : *dups) {
            if (auto del = tx.Delete(d); !del) return del;
            current.erase(d);
            wrote = true;
          }
        }
        doc = my_doc;
      } else {
        if (!prev) continue;  // removed by another process meanwhile
        auto merged = MergeDoc(b->second, my_doc, *prev);
        if (!merged) {
          return errors::Fail(errors::Errorf("state: merge account %q: %w", id, merged.error()));
        }
        doc = std::move(*merged);
      }
      if (auto put = tx.Put(id, doc); !put) return put;
      wrote = true;
      if (!prev || TextMember(doc, kKeyToken) != TextMember(*prev, kKeyToken) ||
          (!TextMember(*prev, kKeyClientToken).empty() &&
           TextMember(doc, kKeyClientToken).empty())) {
        notify = true;
      }
      current[id] = std::move(doc);
    }

    for (const auto& [id, doc] : base.docs) {
      if (mine.contains(id)) continue;
      auto cur = current.find(id);
      if (cur == current.end()) continue;
      if (st.dedup_removed_.contains(id)) {
        auto norm = Normalise(id, cur->second);
        if (!norm) {
          return errors::Fail(errors::Errorf("state: compare account %q: %w", id, norm.error()));
        }
        if (*norm != doc) continue;  // changed elsewhere: de-duplication keeps it
      }
      if (auto del = tx.Delete(id); !del) return del;
      current.erase(cur);
      wrote = notify = true;
    }

    auto after = tx.Accounts();
    if (!after) return errors::Fail(after.error());
    auto has_row = [&](const std::string& id) {
      for (const store::Account& r : *after) {
        if (r.ID == id) return true;
      }
      return false;
    };

    const std::optional<DefaultIntent>& intent = st.def_intent_;
    const std::string& want = st.DefaultTeamID;
    const bool explicit_choice = intent && intent->Explicit && intent->ID == want;
    const bool implicit_choice =
        intent && !intent->Explicit && !intent->ID.empty() && intent->ID == want;
    const bool moved = want != base.defaultTeamID;
    if (moved || explicit_choice) {
      auto stored = tx.Meta(kMetaDefaultTeam);
      if (!stored) return errors::Fail(stored.error());
      const std::string theirs = stored->value_or("");
      if (theirs != want) {
        bool stays = false;
        if (explicit_choice) {
          stays = false;
        } else if (implicit_choice) {
          stays = has_row(theirs);
          if (stays) {
            adopted = true;
            adopted_id = theirs;
          }
        } else {
          // This process removed its old default while another had already
          // chosen a new one: the other choice stands.
          stays = !base.defaultTeamID.empty() && !mine.contains(base.defaultTeamID) &&
                  !want.empty() && base.docs.contains(want) && theirs != base.defaultTeamID;
        }
        if (!stays) {
          auto w =
              want.empty() ? tx.DeleteMeta(kMetaDefaultTeam) : tx.SetMeta(kMetaDefaultTeam, want);
          if (!w) return w;
          wrote = notify = true;
        }
      }
    }

    auto def = tx.Meta(kMetaDefaultTeam);
    if (!def) return errors::Fail(def.error());
    if (!has_row(def->value_or(""))) {
      if (!after->empty()) {
        if (auto w = tx.SetMeta(kMetaDefaultTeam, after->front().ID); !w) return w;
        wrote = notify = true;
      } else if (*def) {
        if (auto w = tx.DeleteMeta(kMetaDefaultTeam); !w) return w;
        wrote = notify = true;
      }
    }

    if (wrote) return MarkExportOwed(tx);
    return {};
  });
  if (!saved) return errors::Fail(errors::Errorf("state: save to store: %w", saved.error()));

  st.base_ =
      StoreBase{.docs = std::move(mine), .defaultTeamID = adopted ? adopted_id : st.DefaultTeamID};
  if (!adopted) st.def_intent_.reset();
  st.add_intent_.clear();
  st.dedup_removed_.clear();
  if (wrote) AfterCommit(s, notify);
  return {};
}

}  // namespace detail
}  // namespace local::state
