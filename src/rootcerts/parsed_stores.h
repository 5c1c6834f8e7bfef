// The parsed texts of trust stores, kept for the process's later reads of the
// system roots: a store file's text, or one file's of an SSL_CERT_DIR folder,
// is parsed once and its certificates handed out again while it is kept.
// Parsing is nearly all a read costs (OpenSSL 3 decodes each certificate's
// key through its provider machinery, under locks every thread shares), and
// a run reads the system roots once for every client it makes. The files
// themselves are still read on every call, so a store that changed is seen
// at once: only a text parsed before is not parsed again.
//
// Each read of the store is a Call. What a call used is kept at least until
// a later call ends: so the store the latest read found is known to the next
// one whatever it weighs, and a folder of many files stays known file by
// file. Beyond that, what is kept is bounded: when a call ends, texts that no
// live call used are dropped, least recently used first, until the kept
// texts weigh no more than the bound. Safe from any thread; a Call belongs
// to the thread that made it.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keyutil/keyutil.h"

namespace rootcerts::detail {

class ParsedStores {
  struct Entry;

 public:
  // A system store of the usual few hundred KiB parsed weighs about 1.4 MiB:
  // room for it, a few others a process alternates between, their folders
  // and the tests' own.
  static constexpr size_t kDefaultMaxHeldBytes = 8 << 20;

  explicit ParsedStores(size_t max_held_bytes = kDefaultMaxHeldBytes)
      : max_held_bytes_(max_held_bytes) {}
  ParsedStores(const ParsedStores&) = delete;
  ParsedStores& operator=(const ParsedStores&) = delete;

  // One read of a store. The texts it was asked for stay kept while it
  // lives, even when together they pass the bound; its end drops older ones
  // past the bound.
  class Call {
   public:
    explicit Call(ParsedStores& stores) : stores_(stores) {}
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The certificates of text, as LoadRoots gives them (blocks that are
    // not certificates or do not parse skipped; none is not a failure),
    // parsed only when the text is not kept already. While one thread
    // parses, the others' calls wait: parsing side by side would only
    // contend for OpenSSL's locks.
    std::vector<keyutil::Certificate> Certificates(const std::string& text);

   private:
    ParsedStores& stores_;
    std::vector<Entry*> used_;  // one per use: a text asked for twice is here twice
  };

  // How many texts have been parsed.
  int Parses() const;
  // What the kept texts are charged, in bytes.
  size_t HeldBytes() const;

 private:
  struct Entry {
    std::string text;
    std::vector<keyutil::Certificate> certs;
    size_t cost = 0;
    int calls = 0;  // the live calls that used it: while any, it stays
  };
  using Entries = std::list<Entry>;

  // What an entry holds: its text, kept as the key, and its parsed roots.
  // OpenSSL 3 keeps a root's decoded fields, cached extensions and key
  // beside its DER, about 6 KiB for the usual roots; a root's text is
  // already counted, so a fixed charge covers the rest.
  static constexpr size_t kParsedRootBytes = 8 << 10;

  // Drops entries no live call uses, least recently used first, until the
  // rest fit the bound or none is left to drop. Under mu_.
  void Trim();

  const size_t max_held_bytes_;
  mutable std::mutex mu_;
  Entries entries_;  // most recently used first
  // Keys view the entries' own texts: a list's elements never move.
  std::unordered_map<std::string_view, Entries::iterator> by_text_;
  size_t held_bytes_ = 0;
  int parses_ = 0;
};

// The process's own, which the system-roots functions read through.
ParsedStores& SystemStores();

}  // namespace rootcerts::detail
