// Label selectors: the query language that filters listings by the labels
// of records ("env=prod,tier in (web,db),!legacy"). A selector is a list of
// requirements, kept sorted by key, all of which must hold. The flag
// helpers parse --selector and --project into one; the listing code matches
// records' labels against it. Values are plain data, safe to share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace labels {

enum class Operator {
  kExists,
  kDoesNotExist,
  kEquals,
  kDoubleEquals,
  kNotEquals,
  kIn,
  kNotIn,
  kGreaterThan,
  kLessThan
};

// Maximum lengths of a key's name part and of a value, and of a key's
// prefix (a DNS subdomain).
inline constexpr size_t kMaxNameLength = 63;
inline constexpr size_t kMaxPrefixLength = 253;

// What a selector is matched against: a set of labels, each a key with a
// text value. Records that are read as label sets (their fields by name)
// implement it; a plain map is one through MapLabels.
class LabelSet {
 public:
  virtual ~LabelSet() = default;
  // Whether the label is present.
  virtual bool Has(std::string_view key) const = 0;
  // Its value; "" when absent.
  virtual std::string Get(std::string_view key) const = 0;
};

using LabelMap = std::map<std::string, std::string, std::less<>>;

// A map read as a label set; the map must outlive it.
class MapLabels final : public LabelSet {
 public:
  explicit MapLabels(const LabelMap& m) : m_(m) {}
  bool Has(std::string_view key) const override { return m_.find(key) != m_.end(); }
  std::string Get(std::string_view key) const override {
    auto it = m_.find(key);
    return it == m_.end() ? std::string() : it->second;
  }

 private:
  const LabelMap& m_;
};

class Requirement {
 public:
  // A checked requirement. Fails for a bad key or value, for a value count
  // the operator does not take (one for =, ==, != and the comparisons, at
  // least one for in and notin, none for the existence tests), or for a
  // comparison value that is not an integer.
  static errors::Result<Requirement> New(std::string_view key, Operator op,
                                         std::vector<std::string> values);

  const std::string& Key() const { return key_; }
  Operator Op() const { return op_; }
  // The values, sorted.
  const std::vector<std::string>& Values() const { return values_; }

  // Equalities and "in" hold when the label is present with one of the
  // values; inequalities and "notin" when it is absent or has none of them;
  // the comparisons when it is present and its value, read as an integer,
  // compares so (a value that is no integer fails them).
  bool Matches(const LabelSet& labels) const;
  bool Matches(const LabelMap& labels) const { return Matches(MapLabels(labels)); }
  // "k", "!k", "k=v", "k==v", "k!=v", "k in (a,b)", "k notin (a,b)", "k>1".
  std::string String() const;

 private:
  std::string key_;
  Operator op_ = Operator::kExists;
  std::vector<std::string> values_;
};

class Selector {
 public:
  // The selector that selects everything.
  Selector() = default;

  // Adds a requirement, keeping them sorted by key (stable for equal keys).
  void Add(Requirement r);
  // A copy with the requirements added.
  Selector With(const std::vector<Requirement>& more) const;
  const std::vector<Requirement>& Requirements() const { return reqs_; }
  bool Empty() const { return reqs_.empty(); }
  // Whether every requirement holds.
  bool Matches(const LabelSet& labels) const;
  bool Matches(const LabelMap& labels) const { return Matches(MapLabels(labels)); }
  // The requirements' texts joined by ",".
  std::string String() const;

 private:
  std::vector<Requirement> reqs_;
};

// Parses the selector syntax: requirements separated by commas; each is
// "key", "!key", "key=value", "key==value", "key!=value",
// "key in (v1,v2)", "key notin (v1,v2)", "key>n" or "key<n". Blank space
// between tokens is ignored; the empty text selects everything. Fails with a
// message naming what was found and what was expected.
errors::Result<Selector> Parse(std::string_view text);

// Checks a label key (optional "prefix/" then a name) and a label value
// (empty, or a name); the error says why it is not valid.
errors::Status ValidateKey(std::string_view key);
errors::Status ValidateValue(std::string_view value);

}  // namespace labels
