// Reading records straight from the text, driven by the same tables as the
// readers of the parsed value (codec.cpp, oneof.cpp), without building the
// parsed value first. Only text that reads cleanly is read here: every
// error, and every text whose parsed form is not simply its members in
// order (a key given twice, bytes that are not UTF-8, deep nesting), is
// given up to the tree path, which keeps the one set of messages and
// edge-case rules.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/parse.h"

namespace apiclient::detail {

namespace {

using Kind = jsonw::Reader::Kind;

// A record's fields with those of its bases, own fields first, as the tree
// reader collects them for each object. A base field that an own field
// shadows is left out: matching always finds the own one first, so every
// key left matches exactly one entry.
struct FlatField {
  std::string_view key;
  uint64_t head;  // KeyHead(key)
  const FieldDesc* field;
  size_t level;  // 0: the record itself, 1: its base, ...
};

struct FlatRecord {
  std::string_view name;
  std::vector<FlatField> fields;
  std::vector<const RecordDesc*> levels;
};

// The first eight bytes of a key, zero past its end. Keys mostly differ in
// them: one compare turns nearly every other field down, and settles keys
// of up to eight bytes. A short key is gathered in a register: bytes
// stored one by one and read back as a word would stall the read.
uint64_t KeyHead(std::string_view key) {
  uint64_t head = 0;
  if (key.size() >= sizeof head) {
    std::memcpy(&head, key.data(), sizeof head);
  } else {
    for (size_t i = 0; i < key.size(); ++i) {
      head |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
    }
  }
  return head;
}

// Whether a field's key is key, whose KeyHead is head. Beyond the head, the
// last eight bytes are compared as one word; only keys longer than sixteen
// bytes have a middle left to compare.
bool SameKey(const FlatField& f, std::string_view key, uint64_t head) {
  constexpr size_t kWord = sizeof head;
  if (f.head != head || f.key.size() != key.size()) return false;
  const size_t n = key.size();
  if (n <= kWord) return true;
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, f.key.data() + n - kWord, kWord);
  std::memcpy(&b, key.data() + n - kWord, kWord);
  return a == b && (n <= 2 * kWord ||
                    std::memcmp(f.key.data() + kWord, key.data() + kWord, n - 2 * kWord) == 0);
}

// Tells a key given again in one object. A short object's keys are
// compared one by one in the caller's list of them; from kShortObject keys
// on they go into a hash set, so that an answer of many keys is read in
// time linear in them.
class RepeatedKeys {
 public:
  // Whether key is among earlier, the object's keys so far (proj gives an
  // element's key), or when the set has been started, among the keys given
  // to this call before. Remembers key when it is new.
  template <class List, class Proj = std::identity>
  bool Seen(std::string_view key, const List& earlier, Proj proj = {}) {
    if (set_.empty()) {
      if (earlier.size() < kShortObject) {
        return std::ranges::find(earlier, key, proj) != std::ranges::end(earlier);
      }
      set_.reserve(2 * kShortObject);
      for (const auto& e : earlier) set_.emplace(std::invoke(proj, e));
    }
    return !set_.emplace(key).second;
  }

  // The same over a list of its own: whether key was given before.
  bool Seen(std::string_view key) {
    if (Seen(key, list_)) return true;
    if (set_.empty()) list_.emplace_back(key);
    return false;
  }

 private:
  static constexpr size_t kShortObject = 16;
  std::vector<std::string> list_;
  std::unordered_set<std::string> set_;
};

constexpr size_t kMaxLevels = 16;
// Lists of elements at least this large are counted before they are read.
constexpr size_t kCountedElementSize = 128;
constexpr size_t kMaxFields = 256;

const FlatRecord& Flatten(const RecordDesc& d) {
  // Per thread, so that no lock is taken for each object read.
  thread_local std::unordered_map<const RecordDesc*, std::unique_ptr<FlatRecord>> cache;
  std::unique_ptr<FlatRecord>& slot = cache[&d];
  if (slot) return *slot;
  slot = std::make_unique<FlatRecord>();
  slot->name = d.name;
  for (const RecordDesc* r = &d; r; r = r->base ? r->base() : nullptr) {
    const size_t level = slot->levels.size();
    slot->levels.push_back(r);
    for (const FieldDesc& f : r->fields) {
      const std::string_view key(f.key);
      bool shadowed = false;
      for (const FlatField& e : slot->fields) shadowed = shadowed || e.key == key;
      if (!shadowed) slot->fields.push_back({key, KeyHead(key), &f, level});
    }
  }
  return *slot;
}

bool DecodeByTree(const Codec* c, jsonw::Reader& r, void* v, ReadState& st) {
  std::string_view raw;
  if (!r.Skip(&raw)) return false;
  auto j = Parse(raw, ParseMode::kWhole);
  if (!j) return false;
  c->read(*j, v, st);
  return !st.Err();
}

}  // namespace

bool DecodeWith(const Codec* c, jsonw::Reader& r, void* v, ReadState& st) {
  return c->decode ? c->decode(r, v, st) : DecodeByTree(c, r, v, st);
}

bool DecodeText(std::string_view text, const Codec* c, void* v) {
  jsonw::Reader r(text, kMaxJSONDepth);
  ReadState st(false);
  return DecodeWith(c, r, v, st) && r.Finish() && !st.Err();
}

bool DecodeRecord(jsonw::Reader& r, const RecordDesc& d, void* record, ReadState& st) {
  const Kind kind = r.Peek();
  if (kind == Kind::kNull) return r.Null();
  if (kind != Kind::kObject) return false;
  const size_t at_start = r.Offset();
  const FlatRecord& flat = Flatten(d);
  const size_t n = flat.fields.size();
  if (flat.levels.size() > kMaxLevels || n > kMaxFields) return false;
  std::array<void*, kMaxLevels> owners;
  owners[0] = record;
  for (size_t i = 1; i < flat.levels.size(); ++i) {
    owners[i] = flat.levels[i - 1]->to_base(owners[i - 1]);
  }
  // The fields named by their exact key so far, and the other keys seen:
  // the tree path keeps only the last of two equal keys, so text that gives
  // one twice is left to it.
  std::array<uint64_t, kMaxFields / 64> named{};
  RepeatedKeys others;
  if (!r.BeginObject()) return false;
  size_t hint = 0;  // members mostly come in table order: look there first
  std::string_view key;
  while (r.NextMember(key)) {
    size_t at = n;
    const uint64_t head = KeyHead(key);
    for (size_t k = 0; k < n; ++k) {
      const size_t i = hint + k < n ? hint + k : hint + k - n;
      if (SameKey(flat.fields[i], key, head)) {
        at = i;
        break;
      }
    }
    if (at < n) {
      uint64_t& word = named[at / 64];
      const uint64_t bit = uint64_t{1} << (at % 64);
      if (word & bit) return false;
      word |= bit;
      hint = at + 1 == n ? 0 : at + 1;
    } else {
      if (others.Seen(key)) return false;
      for (size_t i = 0; i < n; ++i) {
        if (EqualFoldASCII(key, flat.fields[i].key)) {
          at = i;
          break;
        }
      }
      if (at == n) {
        // Unknown keys are ignored (the strict reader is the tree path's).
        if (!r.Skip()) return false;
        continue;
      }
    }
    const FieldDesc& f = *flat.fields[at].field;
    if (f.null_keeps && NextIsNull(r)) {
      if (!r.Null()) return false;
      continue;
    }
    const auto saved_record = st.record;
    const auto saved_key = st.key;
    st.record = flat.name;
    st.key = flat.fields[at].key;
    const bool ok = DecodeWith(f.codec(), r, f.at(owners[flat.fields[at].level]), st);
    st.record = saved_record;
    st.key = saved_key;
    if (!ok) return false;
  }
  if (!r.ok()) return false;
  st.record_read_at = at_start;
  return true;
}

bool DecodeEnum(jsonw::Reader& r, EnumBase& e) {
  const Kind kind = r.Peek();
  if (kind == Kind::kNull) {
    e.value_.clear();
    return r.Null();
  }
  std::string_view s;
  if (kind != Kind::kString || !r.String(s)) return false;
  e.value_.assign(s);
  return true;
}

bool DecodeArray(jsonw::Reader& r, void* list, void (*reset)(void*), void* (*append)(void*),
                 void (*reserve)(void*, size_t), size_t elem_size, const Codec* elem,
                 ReadState& st) {
  const Kind kind = r.Peek();
  if (kind == Kind::kNull) {
    reset(list);
    return r.Null();
  }
  if (kind != Kind::kArray || !r.BeginArray()) return false;
  reset(list);
  // A list of records grown by doubling holds up to twice the room it
  // needs, and three times while it moves: count first and make the room
  // once. Never more than twice the array's text in memory, so that an
  // answer that would fail on its first element cannot make a reservation
  // larger than its own size.
  if (elem_size >= kCountedElementSize) {
    const jsonw::Reader::Extent extent = r.LookAhead();
    reserve(list, std::min(extent.elements, 2 * extent.bytes / elem_size));
  }
  while (r.NextElement()) {
    if (!DecodeWith(elem, r, append(list), st)) return false;
  }
  return r.ok();
}

bool DecodeMap(jsonw::Reader& r, void* map, void (*reset)(void*),
               void* (*slot)(void*, const std::string&), const Codec* elem, ReadState& st) {
  const Kind kind = r.Peek();
  if (kind == Kind::kNull) {
    reset(map);
    return r.Null();
  }
  if (kind != Kind::kObject || !r.BeginObject()) return false;
  // A key given twice: each slot starts afresh, so the last value is what
  // stays, as in the tree path.
  std::string_view key;
  while (r.NextMember(key)) {
    if (!DecodeWith(elem, r, slot(map, std::string(key)), st)) return false;
  }
  return r.ok();
}

bool DecodeValue(jsonw::Reader& r, jsonw::Value& out) {
  switch (r.Peek()) {
    case Kind::kNull:
      out = jsonw::Value();
      return r.Null();
    case Kind::kBool: {
      bool b = false;
      if (!r.Bool(b)) return false;
      out = jsonw::Value(b);
      return true;
    }
    case Kind::kNumber: {
      jsonw::Reader::Number n;
      if (!r.Num(n)) return false;
      switch (n.kind) {
        case jsonw::Reader::Number::Kind::kUint:
          if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = jsonw::Value(static_cast<int64_t>(n.u));
          } else {
            out = jsonw::Value(n.u);
          }
          break;
        case jsonw::Reader::Number::Kind::kInt:
          out = jsonw::Value(n.i);
          break;
        case jsonw::Reader::Number::Kind::kFloat:
          out = jsonw::Value(n.d);
          break;
      }
      return true;
    }
    case Kind::kString: {
      std::string_view s;
      if (!r.String(s)) return false;
      out = jsonw::Value(s);
      return true;
    }
    case Kind::kArray: {
      if (!r.BeginArray()) return false;
      jsonw::Value::Array a;
      while (r.NextElement()) {
        if (!DecodeValue(r, a.emplace_back())) return false;
      }
      if (!r.ok()) return false;
      out = jsonw::Value(std::move(a));
      return true;
    }
    case Kind::kObject: {
      if (!r.BeginObject()) return false;
      jsonw::Value::Object o;
      RepeatedKeys repeated;
      std::string_view key;
      while (r.NextMember(key)) {
        // The parsed form moves a repeated key to the end; kept members
        // stay in input order here, so such objects are the tree path's.
        if (repeated.Seen(key, o, &jsonw::Value::Member::key)) return false;
        jsonw::Value::Member& m = o.emplace_back();
        m.key.assign(key);
        if (!DecodeValue(r, m.value)) return false;
      }
      if (!r.ok()) return false;
      out = jsonw::Value(std::move(o));
      return true;
    }
    default:
      return false;
  }
}

bool DecodeIntoAnyMap(jsonw::Reader& r, AnyMap& m) {
  if (r.Peek() != Kind::kObject || !r.BeginObject()) return false;
  std::string_view key;
  while (r.NextMember(key)) {
    // A key given twice: the later value replaces the earlier, as in the
    // tree path.
    jsonw::Value& slot = m[std::string(key)];
    jsonw::Value v;
    if (!DecodeValue(r, v)) return false;
    slot = std::move(v);
  }
  return r.ok();
}

bool DecodeOneOf(jsonw::Reader& r, const OneOfDesc& d, const Codec* self, void* record,
                 ReadState& st) {
  // Trial reads the value once per variant and compares what each keeps:
  // left to the tree path for that value alone.
  if (!d.discriminator) return DecodeByTree(self, r, record, st);
  std::optional<AnyMap>& unknown = *d.unknown(record);
  const Kind kind = r.Peek();
  if (kind == Kind::kNull) {
    unknown.reset();
    return r.Null();
  }
  if (kind != Kind::kObject) return false;
  // Look ahead for the discriminator (exact key, a text value), then read
  // the object again into what it selects. The look ahead stops at the
  // first discriminator that selects a variant: a later one, which the tree
  // path would take instead, is a key given twice, which the variant's
  // record reader refuses (checked below). A value that selects nothing
  // needs the whole object looked over, for a later one that does.
  const jsonw::Reader::Mark start = r.Save();
  if (!r.BeginObject()) return false;
  const std::string_view discriminator(d.discriminator);
  const DiscriminatorEntry* entry = nullptr;
  bool given = false;
  std::string_view key;
  while (!entry && r.NextMember(key)) {
    if (key != discriminator) {
      if (!r.Skip()) return false;
      continue;
    }
    if (given) return false;  // the tree path keeps the last one
    given = true;
    if (r.Peek() != Kind::kString) {
      if (!r.Skip()) return false;
      continue;
    }
    std::string_view value;
    if (!r.String(value)) return false;
    for (const DiscriminatorEntry& e : d.table) {
      if (value == e.value) {
        entry = &e;
        break;
      }
    }
  }
  if (!r.ok()) return false;
  r.Rewind(start);
  if (entry) {
    // The variant reads with a state of its own, as in the tree path. Only
    // a record reader that read this very object whole vouches that it has
    // no second discriminator; any other reader of the variant leaves the
    // text to the tree path.
    const VariantDesc& v = d.variants[entry->variant];
    v.codec()->clear(v.at(record));  // a new instance, as in the tree path
    ReadState vst(false);
    return DecodeWith(v.codec(), r, v.at(record), vst) && !vst.Err() &&
           vst.record_read_at == start.pos;
  }
  unknown.emplace();
  return DecodeIntoAnyMap(r, *unknown);
}

}  // namespace apiclient::detail
