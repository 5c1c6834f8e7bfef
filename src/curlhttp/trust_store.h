// The OpenSSL stores that libcurl's TLS connections verify servers against,
// one per roots text, built when a connection first needs it and shared by
// every later connection of the process (libcurl otherwise parses the roots
// it is handed again for each connection it makes).
//
// The stores are made with libcurl's own OpenSSL, found through libcurl's
// handle: the program may link another copy of OpenSSL statically, and
// objects of one copy cannot be handed to the other. Safe from any thread.
#pragma once

#include <openssl/types.h>  // the types only: the functions are libcurl's

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "curlhttp/roots.h"
#include "errors/errors.h"

namespace curlhttp::detail {

// The functions of libcurl's OpenSSL that building and installing a store
// takes, under their OpenSSL names.
struct CurlOpenSSL {
  X509_STORE* (*X509_STORE_new)();
  void (*X509_STORE_free)(X509_STORE*);
  int (*X509_STORE_add_cert)(X509_STORE*, X509*);
  int (*X509_STORE_set_flags)(X509_STORE*, unsigned long);
  X509_LOOKUP* (*X509_STORE_add_lookup)(X509_STORE*, X509_LOOKUP_METHOD*);
  X509_LOOKUP_METHOD* (*X509_LOOKUP_hash_dir)();
  int (*X509_LOOKUP_ctrl)(X509_LOOKUP*, int, const char*, long, char**);
  X509* (*d2i_X509)(X509**, const unsigned char**, long);
  void (*X509_free)(X509*);
  unsigned long (*X509_subject_name_hash)(X509*);
  void (*SSL_CTX_set1_cert_store)(SSL_CTX*, X509_STORE*);
  void (*ERR_clear_error)();
};

// libcurl's OpenSSL, looked up once; null when libcurl's TLS is another
// library or lacks one of the functions (its connections are then handed
// the roots' text). Only after LoadLibCurl succeeded.
const CurlOpenSSL* LoadCurlOpenSSL();

// The stores built so far. The store a connection asked for last is kept
// whatever it weighs; others are dropped least recently used first past a
// bound that counts each store's text and parsed roots. A store dropped here
// lives on in the connections that hold it.
class TrustStores {
 public:
  // A store of a few hundred roots weighs about 1.5 MiB: room for the
  // built-in roots, the system's and a few a process alternates between.
  static constexpr size_t kDefaultMaxHeldBytes = 8 << 20;

  explicit TrustStores(const CurlOpenSSL& ssl, size_t max_held_bytes = kDefaultMaxHeldBytes)
      : ssl_(ssl), max_held_bytes_(max_held_bytes) {}
  TrustStores(const TrustStores&) = delete;
  TrustStores& operator=(const TrustStores&) = delete;
  // Drops every store. The process's own instance is never destroyed:
  // libcurl's OpenSSL may have been cleaned up before it at exit.
  ~TrustStores();

  // Makes the store of roots (roots.PEM's certificates, and a lookup of
  // roots.Folders by hash) the one ctx verifies servers with, building it
  // when it is not kept. Fails only when OpenSSL is out of memory or
  // roots has no text or decoder; a text that holds no certificate gives a
  // store that trusts nothing (or only its folders).
  errors::Status Install(const Roots& roots, SSL_CTX* ctx);

  // How many texts have been parsed into stores.
  int Parses() const;

 private:
  struct Entry {
    Roots roots;  // the store's text, folders and their state
    X509_STORE* store = nullptr;
    size_t cost = 0;
  };

  // A new store of roots; null when OpenSSL is out of memory. Sets roots'
  // count in *certs.
  X509_STORE* Build(const Roots& roots, size_t* certs) const;

  const CurlOpenSSL& ssl_;
  const size_t max_held_bytes_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  size_t held_bytes_ = 0;
  int parses_ = 0;
};

// The process's own, or null when LoadCurlOpenSSL is.
TrustStores* ProcessTrustStores();

// How many roots texts the process's stores have parsed.
int TrustStoreParses();

}  // namespace curlhttp::detail
