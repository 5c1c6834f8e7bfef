#include "apiclient/fieldmap.h"

#include <algorithm>

namespace apiclient {
namespace {

struct Builder {
  std::vector<std::string>& names;
  std::map<std::string, std::vector<FieldTable::Step>, std::less<>>& index;
  std::vector<std::string>* top;

  // Adds the fields of d (own fields, then its bases') under prefix, path
  // leading to a record of type d; on_path holds the types above.
  void Add(const RecordDesc& d, const std::string& prefix,
           const std::vector<FieldTable::Step>& path, std::vector<const RecordDesc*>& on_path,
           std::vector<void* (*)(void*)> bases) {
    on_path.push_back(&d);
    for (const FieldDesc& f : d.fields) {
      std::string name = prefix + f.key;
      if (index.contains(name)) continue;  // an own field shadows a base's
      std::vector<FieldTable::Step> p = path;
      p.push_back({bases, &f});
      names.push_back(name);
      if (top) top->push_back(name);
      index.emplace(name, p);
      const Codec* c = f.codec();
      const RecordDesc* inner = c->record ? c->record() : nullptr;
      if (inner && c->deref && std::ranges::find(on_path, inner) == on_path.end()) {
        Builder nested{names, index, nullptr};
        nested.Add(*inner, name + ".", p, on_path, {});
      }
    }
    if (d.base) {
      bases.push_back(d.to_base);
      Add(*d.base(), prefix, path, on_path, std::move(bases));
    }
    on_path.pop_back();
  }
};

}  // namespace

std::optional<FieldValue> FieldTable::Get(const void* record, std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  FieldValue out;
  // The mapper only reads: the tables' accessors take a mutable pointer
  // because the readers share them.
  void* p = const_cast<void*>(record);
  const std::vector<Step>& path = it->second;
  for (size_t i = 0; i < path.size(); ++i) {
    for (auto to_base : path[i].bases) p = to_base(p);
    p = path[i].field->at(p);
    const Codec* c = path[i].field->codec();
    if (i + 1 == path.size()) {
      if (c->view) c->view(p, out);
      return out;
    }
    p = const_cast<void*>(c->deref(p));
    if (!p) return out;  // through an absent record
  }
  return out;
}

const FieldTable& FieldMapper::Fields(const RecordDesc& d) {
  std::lock_guard lock(mu_);
  auto& slot = tables_[&d];
  if (!slot) {
    slot = std::make_unique<FieldTable>();
    std::vector<const RecordDesc*> on_path;
    Builder b{slot->names_, slot->index_, &slot->top_};
    b.Add(d, "", {}, on_path, {});
  }
  return *slot;
}

FieldMapper& Mapper() {
  static FieldMapper* m = new FieldMapper();  // never destroyed: used until exit
  return *m;
}

}  // namespace apiclient
