#include "rootcerts/parsed_stores.h"

#include "rootcerts/rootcerts.h"

namespace rootcerts::detail {

// The texts are the keys, whole: nothing but the same bytes gives the same
// certificates.
std::vector<keyutil::Certificate> ParsedStores::Call::Certificates(const std::string& text) {
  std::lock_guard lock(stores_.mu_);
  Entries& entries = stores_.entries_;
  if (auto it = stores_.by_text_.find(text); it != stores_.by_text_.end()) {
    entries.splice(entries.begin(), entries, it->second);
  } else {
    Entry parsed{text, LoadRoots(text)->Certificates()};
    ++stores_.parses_;
    parsed.cost = text.size() + parsed.certs.size() * kParsedRootBytes;
    entries.push_front(std::move(parsed));
    stores_.by_text_.emplace(entries.front().text, entries.begin());
    stores_.held_bytes_ += entries.front().cost;
  }
  Entry& entry = entries.front();
  ++entry.calls;
  used_.push_back(&entry);
  return entry.certs;
}

// Dropping waits for the call's end: a folder's files are read one by one,
// and a call that dropped as it went would push out the files of the folder
// it has yet to reach, kept by the call before.
ParsedStores::Call::~Call() {
  std::lock_guard lock(stores_.mu_);
  // Before the counts go down: nothing this call used is dropped, so the
  // next call finds it whatever it weighs.
  stores_.Trim();
  for (Entry* e : used_) --e->calls;
}

void ParsedStores::Trim() {
  for (auto it = entries_.end(); held_bytes_ > max_held_bytes_ && it != entries_.begin();) {
    --it;
    if (it->calls > 0) continue;
    held_bytes_ -= it->cost;
    by_text_.erase(it->text);
    it = entries_.erase(it);
  }
}

int ParsedStores::Parses() const {
  std::lock_guard lock(mu_);
  return parses_;
}

size_t ParsedStores::HeldBytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

ParsedStores& SystemStores() {
  static ParsedStores* stores = new ParsedStores;  // never destroyed: used up to exit
  return *stores;
}

}  // namespace rootcerts::detail
