// The process-wide lookup of a record's fields by JSON name, in place of
// reflection: the output printer's columns and descriptions and the label
// selectors' keys read records through it. A record type is known by its
// table (RecordDesc): generated records carry the one the generator emits,
// hand-written records declare one beside the record.
//
// Names: every field of the table and of its bases under its JSON key; a
// field that holds a record (directly or optionally) is named itself and
// its record's fields are named below it as "outer.inner", to any depth;
// a record type that already occurs on the path from the top is not
// entered again. Tables are built once per type on first use and kept for
// the life of the process; safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/fieldview.h"

namespace apiclient {

class FieldTable {
 public:
  // All names: each top-level field followed by the names below it.
  const std::vector<std::string>& Names() const { return names_; }
  // The top-level JSON names only, in table order.
  const std::vector<std::string>& TopLevel() const { return top_; }
  bool Has(std::string_view name) const { return index_.find(name) != index_.end(); }
  // The value of the named field of record (of this table's type); nothing
  // when the type has no such name. A path through an absent record gives
  // an absent value. Never changes the record.
  std::optional<FieldValue> Get(const void* record, std::string_view name) const;

  // One step of a name's path: to the base that holds the field, then the
  // field.
  struct Step {
    std::vector<void* (*)(void*)> bases;
    const FieldDesc* field;
  };

 private:
  friend class FieldMapper;
  std::vector<std::string> names_;
  std::vector<std::string> top_;
  std::map<std::string, std::vector<Step>, std::less<>> index_;
};

class FieldMapper {
 public:
  // The names of records of table d.
  const FieldTable& Fields(const RecordDesc& d);

 private:
  std::mutex mu_;
  std::map<const RecordDesc*, std::unique_ptr<FieldTable>> tables_;
};

// The process's mapper, made on first use.
FieldMapper& Mapper();

}  // namespace apiclient
