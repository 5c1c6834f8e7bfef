// The manifest's and detached signatures' JSON: written compact with keys in
// declaration order (map keys sorted, HTML-safe escapes, empty lists and maps
// as null), read with the same keys (others ignored, null as the empty
// value) and versions parsed strictly.
#include <nlohmann/json.hpp>

#include "jsonw/jsonw.h"
#include "releases/releases.h"

namespace releases {

namespace {

void WriteTime(jsonw::Writer& w, const timestamp::Time& t) {
  auto s = t.FormatRFC3339();
  if (!s) {
    w.Invalid(s.error());
    return;
  }
  w.String(*s);
}

void WriteStrings(jsonw::Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteLink(jsonw::Writer& w, const ReleaseLink& l) {
  w.BeginObject();
  w.Key("rel").String(l.Rel);
  w.Key("href").String(l.Href);
  w.Key("length").Uint(l.Length);
  w.Key("hashes");
  if (l.Hashes.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : l.Hashes) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
}

void WriteRelease(jsonw::Writer& w, const Release& r) {
  w.BeginObject();
  w.Key("version").String(r.Version.String());
  w.Key("date");
  WriteTime(w, r.Date);
  w.Key("links");
  if (r.Links.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& l : r.Links) WriteLink(w, l);
    w.EndArray();
  }
  w.EndObject();
}

// Reading: each step names where it is, for the error.
class Reader {
 public:
  explicit Reader(std::string_view what) : what_(what) {}

  errors::Error Bad(const std::string& where, std::string_view want) const {
    return errors::Errorf("invalid %s: %s: expected %s", what_, where, std::string(want));
  }

  // The member key of object o, or null when absent.
  static const nlohmann::json* Member(const nlohmann::json& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  }

  errors::Status String(const nlohmann::json& o, std::string_view key, const std::string& where,
                        std::string& out) const {
    const nlohmann::json* v = Member(o, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return errors::Fail(Bad(where + "." + std::string(key), "a string"));
    out = v->get<std::string>();
    return {};
  }

  errors::Status Time(const nlohmann::json& o, std::string_view key, const std::string& where,
                      timestamp::Time& out) const {
    const nlohmann::json* v = Member(o, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return errors::Fail(Bad(where + "." + std::string(key), "a string"));
    auto t = timestamp::Parse(v->get<std::string>());
    if (!t) return errors::Fail(t.error());
    out = *t;
    return {};
  }

  // Visits each element of the array member key (absent or null: none).
  template <class Fn>
  errors::Status Array(const nlohmann::json& o, std::string_view key, const std::string& where,
                       Fn&& each) const {
    const nlohmann::json* v = Member(o, key);
    if (v == nullptr || v->is_null()) return {};
    const std::string at = where + "." + std::string(key);
    if (!v->is_array()) return errors::Fail(Bad(at, "an array"));
    for (size_t i = 0; i < v->size(); ++i) {
      if (auto st = each((*v)[i], at + "[" + std::to_string(i) + "]"); !st) return st;
    }
    return {};
  }

  errors::Status Object(const nlohmann::json& v, const std::string& where) const {
    if (!v.is_object()) return errors::Fail(Bad(where, "an object"));
    return {};
  }

 private:
  std::string what_;
};

errors::Result<nlohmann::json> ParseJSON(std::string_view raw, std::string_view what) {
  try {
    return nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Errorf("invalid %s: %s", std::string(what), e.what()));
  }
}

errors::Status ReadLink(const Reader& rd, const nlohmann::json& v, const std::string& at,
                        ReleaseLink& l) {
  if (auto st = rd.Object(v, at); !st) return st;
  if (auto st = rd.String(v, "rel", at, l.Rel); !st) return st;
  if (auto st = rd.String(v, "href", at, l.Href); !st) return st;
  if (const nlohmann::json* n = Reader::Member(v, "length"); n != nullptr && !n->is_null()) {
    if (!n->is_number_unsigned() && !(n->is_number_integer() && n->get<int64_t>() >= 0)) {
      return errors::Fail(rd.Bad(at + ".length", "an unsigned 64-bit integer"));
    }
    l.Length = n->get<uint64_t>();
  }
  if (const nlohmann::json* h = Reader::Member(v, "hashes"); h != nullptr && !h->is_null()) {
    if (!h->is_object()) return errors::Fail(rd.Bad(at + ".hashes", "an object"));
    for (const auto& [k, d] : h->items()) {
      if (!d.is_string()) return errors::Fail(rd.Bad(at + ".hashes." + k, "a string"));
      l.Hashes[k] = d.get<std::string>();
    }
  }
  return {};
}

errors::Status ReadRelease(const Reader& rd, const nlohmann::json& v, const std::string& at,
                           Release& r) {
  if (auto st = rd.Object(v, at); !st) return st;
  // A version must be there and parse strictly: no default stands in for it.
  const nlohmann::json* ver = Reader::Member(v, "version");
  if (ver == nullptr || !ver->is_string()) {
    return errors::Fail(rd.Bad(at + ".version", "a version string"));
  }
  auto parsed = ParseVersion(ver->get<std::string>());
  if (!parsed) return errors::Fail(parsed.error());
  r.Version = std::move(*parsed);
  if (auto st = rd.Time(v, "date", at, r.Date); !st) return st;
  return rd.Array(v, "links", at, [&](const nlohmann::json& e, const std::string& where) {
    r.Links.emplace_back();
    return ReadLink(rd, e, where, r.Links.back());
  });
}

}  // namespace

errors::Result<std::string> Repository::ToJSON() {
  if (auto st = Validate(); !st) return errors::Fail(st.error());
  jsonw::Writer w;
  w.BeginObject();
  w.Key("zelt_version").String(ZeltVersion);
  w.Key("hash_types");
  WriteStrings(w, HashTypes);
  w.Key("releases");
  if (Releases.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : Releases) WriteRelease(w, r);
    w.EndArray();
  }
  w.EndObject();
  auto out = w.Finish();
  if (!out) return errors::Fail(out.error());
  Raw = *out;
  return out;
}

errors::Result<std::string> DetachedSignature::ToJSON() const {
  if (auto st = Validate(); !st) return errors::Fail(st.error());
  jsonw::Writer w;
  w.BeginObject();
  w.Key("zelt_version").String(ZeltVersion);
  w.Key("signatures");
  w.BeginArray();  // never empty: validation asks for one
  for (const auto& s : Signatures) {
    w.BeginObject();
    w.Key("type").String(s.Type);
    w.Key("date");
    WriteTime(w, s.Date);
    w.Key("signature").String(s.Signature);
    w.Key("key_id").String(s.KeyID);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

errors::Result<Repository> ReadRepository(std::string_view raw, std::string base_url) {
  if (raw.size() >= kMaxManifestBytes) return errors::Fail(ErrRepoManifestTooLarge());
  static constexpr std::string_view kWhat = "manifest";
  auto j = ParseJSON(raw, kWhat);
  if (!j) return errors::Fail(j.error());
  const Reader rd(kWhat);
  if (auto st = rd.Object(*j, "$"); !st) return errors::Fail(st.error());
  Repository repo;
  if (auto st = rd.String(*j, "zelt_version", "$", repo.ZeltVersion); !st) {
    return errors::Fail(st.error());
  }
  auto st = rd.Array(*j, "hash_types", "$", [&](const nlohmann::json& e, const std::string& at) {
    if (!e.is_string()) return errors::Status(errors::Fail(rd.Bad(at, "a string")));
    repo.HashTypes.push_back(e.get<std::string>());
    return errors::Status();
  });
  if (!st) return errors::Fail(st.error());
  st = rd.Array(*j, "releases", "$", [&](const nlohmann::json& e, const std::string& at) {
    repo.Releases.emplace_back();
    return ReadRelease(rd, e, at, repo.Releases.back());
  });
  if (!st) return errors::Fail(st.error());
  repo.Raw.assign(raw);
  repo.BaseURL = std::move(base_url);
  if (auto v = repo.Validate(); !v) return errors::Fail(v.error());
  return repo;
}

errors::Result<DetachedSignature> ReadDetachedSignature(std::string_view raw, std::string path) {
  if (raw.size() >= kMaxDetachedSignatureBytes) {
    return errors::Fail(ErrRepoDetachedSignatureTooLarge());
  }
  static constexpr std::string_view kWhat = "detached signature";
  auto j = ParseJSON(raw, kWhat);
  if (!j) return errors::Fail(j.error());
  const Reader rd(kWhat);
  if (auto st = rd.Object(*j, "$"); !st) return errors::Fail(st.error());
  DetachedSignature d;
  d.DetachedPath = std::move(path);
  if (auto st = rd.String(*j, "zelt_version", "$", d.ZeltVersion); !st) {
    return errors::Fail(st.error());
  }
  auto st = rd.Array(*j, "signatures", "$", [&](const nlohmann::json& e, const std::string& at) {
    if (auto o = rd.Object(e, at); !o) return o;
    Signature s;
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"type", &s.Type},
                              {"signature", &s.Signature},
                              {"key_id", &s.KeyID}}) {
      if (auto r = rd.String(e, key, at, *field); !r) return r;
    }
    if (auto r = rd.Time(e, "date", at, s.Date); !r) return r;
    d.Signatures.push_back(std::move(s));
    return errors::Status();
  });
  if (!st) return errors::Fail(st.error());
  if (auto v = d.Validate(); !v) return errors::Fail(v.error());
  return d;
}

}  // namespace releases
