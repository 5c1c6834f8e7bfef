// Reading and writing state.json.
#include <cerrno>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "errors/syserr.h"
#include "jsonw/jsonw.h"
#include "jsonw/parse_error.h"
#include "local/state/state.h"
#include "local/state/store_backed.h"
#include "mkdirperms/mkdirperms.h"
#include "pathutil/pathutil.h"
#include "safefile/readfile.h"
#include "safefile/safefile.h"
#include "text/fold.h"
#include "text/sprintf.h"

namespace local::state {
namespace {

using nlohmann::json;

// The kind of a JSON value as the decoding errors name it.
std::string KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    default:
      return "object";
  }
}

errors::Error TypeError(const json& v, std::string_view field, std::string_view want) {
  return errors::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(v),
                        std::string(field), std::string(want));
}

// Finds the field a member key stands for: an exact match first, then one
// equal without regard to case. Empty when the key is unknown.
std::string_view MatchKey(std::string_view key, std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) {
    if (f == key) return f;
  }
  for (std::string_view f : fields) {
    if (text::EqualFold(f, key)) return f;
  }
  return {};
}

errors::Status ReadString(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return errors::Fail(TypeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

errors::Status ReadTime(const json& v, std::string_view field, timestamp::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return errors::Fail(TypeError(v, field, "time"));
  auto t = timestamp::Parse(v.get_ref<const std::string&>());
  if (!t) return errors::Fail(errors::Errorf("field %s: %w", std::string(field), t.error()));
  out = *t;
  return {};
}

errors::Status ReadUint(const json& v, std::string_view field, uint64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    return errors::Fail(TypeError(v, field, "uint64"));
  }
  out = v.get<uint64_t>();
  return {};
}

errors::Result<TeamState> DecodeTeam(const json& obj, const std::string& where) {
  if (!obj.is_object()) return errors::Fail(TypeError(obj, where, "object"));
  TeamState t;
  for (const auto& [key, v] : obj.items()) {
    const std::string_view f = MatchKey(
        key, {kKeyID, kKeyName, kKeyUser, kKeyURL, kKeyToken, kKeyLastUsed, kKeyClientToken,
              kKeyClientTokenExpires, kKeyTokenRefreshAfter, kKeyProductType});
    const std::string field = where + "." + std::string(f);
    errors::Status st;
    if (f == kKeyID) {
      st = ReadString(v, field, t.ID);
    } else if (f == kKeyName) {
      st = ReadString(v, field, t.Name);
    } else if (f == kKeyUser) {
      st = ReadString(v, field, t.User);
    } else if (f == kKeyURL) {
      st = ReadString(v, field, t.URL);
    } else if (f == kKeyToken) {
      st = ReadString(v, field, t.RawToken);
    } else if (f == kKeyLastUsed) {
      st = ReadUint(v, field, t.LastUsed);
    } else if (f == kKeyClientToken) {
      st = ReadString(v, field, t.RawClientToken);
    } else if (f == kKeyClientTokenExpires) {
      st = ReadTime(v, field, t.ClientTokenExpires);
    } else if (f == kKeyTokenRefreshAfter) {
      st = ReadTime(v, field, t.TokenRefreshAfter);
    } else if (f == kKeyProductType) {
      st = ReadString(v, field, t.ProductType);
    }
    if (!st) return errors::Fail(st.error());
  }
  return t;
}

errors::Status WriteTime(jsonw::Writer& w, std::string_view key, const timestamp::Time& t) {
  auto s = t.FormatRFC3339();
  if (!s) {
    return errors::Fail(errors::Errorf("state: cannot write %s: %w", std::string(key), s.error()));
  }
  w.Key(key).String(*s);
  return {};
}

// One account object as the file holds it.
errors::Status WriteTeam(jsonw::Writer& w, const TeamState& t) {
  w.BeginObject();
  w.Key(kKeyID).String(t.ID);
  w.Key(kKeyName).String(t.Name);
  if (!t.User.empty()) w.Key(kKeyUser).String(t.User);
  w.Key(kKeyURL).String(t.URL);
  w.Key(kKeyToken).String(t.RawToken);
  if (t.LastUsed != 0) w.Key(kKeyLastUsed).Uint(t.LastUsed);
  w.Key(kKeyClientToken).String(t.RawClientToken);
  if (auto s = WriteTime(w, kKeyClientTokenExpires, t.ClientTokenExpires); !s) return s;
  if (auto s = WriteTime(w, kKeyTokenRefreshAfter, t.TokenRefreshAfter); !s) return s;
  w.Key(kKeyProductType).String(t.ProductType);
  w.EndObject();
  return {};
}

}  // namespace

namespace detail {

errors::Result<std::string> EncodeTeam(const TeamState& t) {
  jsonw::Writer w;
  if (auto st = WriteTeam(w, t); !st) return errors::Fail(st.error());
  return w.Finish();
}

errors::Result<TeamState> DecodeTeamDoc(std::string_view doc) {
  json v;
  try {
    v = json::parse(doc);
  } catch (const json::exception& e) {
    return errors::Fail(errors::New(jsonw::ParseErrorText(e)));
  }
  return DecodeTeam(v, "TeamState");
}

errors::Result<std::string> RenderState(std::vector<TeamPtr> teams, std::string default_team) {
  State st;
  st.Teams = std::move(teams);
  st.DefaultTeamID = std::move(default_team);
  return st.Render();
}

// The file's content without the version check and de-duplication; fails
// with the JSON reader's error.
errors::Result<State> Decode(std::string_view data, State st) {
  json doc;
  try {
    doc = json::parse(data);
  } catch (const json::exception& e) {
    return errors::Fail(errors::New(jsonw::ParseErrorText(e)));
  }
  if (!doc.is_object()) return errors::Fail(TypeError(doc, "state", "object"));
  for (const auto& [key, v] : doc.items()) {
    const std::string_view f = MatchKey(key, {kKeyVersion, kKeyTeams, kKeyDefaultTeam});
    if (f == kKeyVersion) {
      if (auto s = ReadString(v, kKeyVersion, st.Version); !s) return errors::Fail(s.error());
    } else if (f == kKeyDefaultTeam) {
      if (auto s = ReadString(v, kKeyDefaultTeam, st.DefaultTeamID); !s) {
        return errors::Fail(s.error());
      }
    } else if (f == kKeyTeams) {
      st.Teams.clear();
      st.teams_set_ = !v.is_null();
      if (v.is_null()) continue;
      if (!v.is_array()) return errors::Fail(TypeError(v, kKeyTeams, "list"));
      for (size_t i = 0; i < v.size(); ++i) {
        // A null entry holds no account; keeping it would leave a hole that
        // every lookup would have to step around.
        if (v[i].is_null()) continue;
        auto t = DecodeTeam(v[i], "teams[" + std::to_string(i) + "]");
        if (!t) return errors::Fail(t.error());
        st.Teams.push_back(std::make_shared<TeamState>(std::move(*t)));
      }
    }
  }
  return st;
}

errors::Status CheckVersion(const State& st) {
  if (st.Version != kStateVersion) {
    return errors::Fail(errors::Wrap(text::Sprintf("state.json: invalid version: '%s'", st.Version),
                                     {ErrStateVersion()}));
  }
  return {};
}

}  // namespace detail

VDK_DEFINE_SENTINEL(ErrStateVersion, "state.json: invalid version")

const errors::Error& ErrNoStatePath() {
  static const errors::Error e =
      errors::New("state: no state path given and the application directory is not initialized");
  return e;
}

errors::Result<State> ParseState(std::string_view data) {
  auto st = detail::Decode(data, State());
  if (!st) return st;
  if (auto v = detail::CheckVersion(*st); !v) return errors::Fail(v.error());
  st->DeduplicateState();
  return st;
}

errors::Result<State> LoadState(std::string_view dir) {
  auto active = ActiveStore();
  if (!active) return errors::Fail(active.error());
  if (*active) {
    State st;
    if (auto loaded = detail::LoadFromStore(st, **active); !loaded) {
      return errors::Fail(loaded.error());
    }
    LegacyExportOnAccess(*active);
    st.DeduplicateState();
    return st;
  }
  std::string base(dir);
  if (base.empty()) {
    auto cur = appdir::Current();
    if (!cur) return errors::Fail(ErrNoStatePath());
    base = cur->Data;
  }
  State st;
  st.state_path_ = pathutil::Join({base, kStateFileName});
  auto data = safefile::ReadFile(st.state_path_, kMaxStateFileBytes);
  if (!data) {
    if (errors::IsErrno(data.error(), ENOENT)) return st;
    return errors::Fail(data.error());
  }
  const std::string path = st.state_path_;
  auto decoded = detail::Decode(*data, std::move(st));
  if (!decoded) {
    return errors::Fail(
        errors::Errorf("state: parse %s: %w: %s", path, decoded.error(), kUnreadableStateAdvice));
  }
  // Whoever meets this file (a command, the app through the helper, an
  // enrolment) is told which file it is and what to do about it.
  if (auto v = detail::CheckVersion(*decoded); !v) {
    return errors::Fail(errors::Errorf("%w in %s: %s", v.error(), path, kUnreadableStateAdvice));
  }
  decoded->DeduplicateState();
  return decoded;
}

errors::Result<std::string> State::Render() {
  Version = std::string(kStateVersion);
  return Encode("    ");
}

errors::Result<std::string> State::Encode(std::string_view indent) const {
  jsonw::Writer w(jsonw::Indented("", std::string(indent)));
  w.BeginObject();
  w.Key(kKeyVersion).String(Version);
  w.Key(kKeyTeams);
  if (Teams.empty() && !teams_set_) {
    w.Null();
  } else {
    w.BeginArray();
    for (const TeamPtr& t : Teams) {
      if (auto st = WriteTeam(w, *t); !st) return errors::Fail(st.error());
    }
    w.EndArray();
  }
  if (!DefaultTeamID.empty()) w.Key(kKeyDefaultTeam).String(DefaultTeamID);
  w.EndObject();
  return w.Finish();
}

errors::Status State::Save() {
  auto active = ActiveStore();
  if (!active) return errors::Fail(active.error());
  if (*active) return detail::SaveToStore(*this, *active);
  Version = std::string(kStateVersion);
  if (state_path_.empty()) return errors::Fail(ErrNoStatePath());
  if (auto s = mkdirperms::MakeDirsWithPerms(pathutil::Dir(state_path_), 0700); !s) return s;
  auto data = Render();
  if (!data) return errors::Fail(data.error());
  return safefile::WriteFile(state_path_, *data, safefile::WithPerm(0600));
}

}  // namespace local::state
