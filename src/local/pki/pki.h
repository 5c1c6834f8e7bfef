// Host credentials of server agents and gateways: the key-value store
// interface that the agent hands in (LocalStore), and the loader that reads
// the host key and certificate of one gather mode from it. The device facts
// use it to report a gateway's host certificate.
//
// The gather modes are declared here, beneath the device facts, because the
// loader picks its bucket by them; local/device re-exports them. Nothing here
// keeps state between calls; a Loader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace local::pki {

// What kind of machine the device facts are gathered for. Any value other
// than the named ones gathers like GatherModeClient; Unset is refused.
enum class GatherMode : int {};
inline constexpr GatherMode GatherModeUnset{0};
inline constexpr GatherMode GatherModeClient{1};
inline constexpr GatherMode GatherModeServer{2};
inline constexpr GatherMode GatherModeGateway{3};

// The store's error for a bucket that does not exist: "Unable to get DB
// Bucket!". Compared by identity.
const errors::Error& ErrNoDBBucket();

// The server agent's key-value store: text values named by a bucket and a
// key. The agent supplies the implementation; this program has none. Get of
// a bucket that does not exist fails with ErrNoDBBucket; Get of an entry that
// is not set returns "" and no error.
class LocalStore {
 public:
  virtual ~LocalStore() = default;
  virtual errors::Result<std::string> Get(std::string_view bucket, std::string_view key) = 0;
  virtual errors::Result<bool> IsSet(std::string_view bucket, std::string_view key) = 0;
  virtual errors::Result<std::vector<std::string>> ListKeys(std::string_view bucket) = 0;
  virtual errors::Status Set(std::string_view bucket, std::string_view key,
                             std::string_view value) = 0;
  virtual errors::Status Unset(std::string_view bucket, std::string_view key) = 0;
  virtual errors::Status Close() = 0;
};

// Buckets and entries of the host credentials.
inline constexpr std::string_view kBrokerBucket = "broker_host_credentials";
inline constexpr std::string_view kBrokerKeyEntry = "broker_host_key";
inline constexpr std::string_view kBrokerCertEntry = "broker_host_cert";
inline constexpr std::string_view kGatewayBucket = "gateway_host_credentials";
inline constexpr std::string_view kGatewayKeyEntry = "gateway_host_key";
inline constexpr std::string_view kGatewayCertEntry = "gateway_host_cert";
inline constexpr std::string_view kUnsupportedBucket = "unsupported";

inline constexpr std::string_view kMsgUnsupportedMode =
    "unsupported device gathering mode for ensuring host credentials exist";
inline constexpr std::string_view kMsgHostCertNotSet = "host cert is not set";

// A host key and its certificate as the store holds them.
struct CertKey {
  std::vector<uint8_t> Key;
  std::vector<uint8_t> Certificate;
};

// Reads host credentials from one bucket of a store.
class Loader {
 public:
  Loader(std::shared_ptr<LocalStore> store, std::string bucket)
      : store_(std::move(store)), bucket_(std::move(bucket)) {}

  const std::string& Bucket() const { return bucket_; }

  // The key and certificate entries of mode (server: broker entries,
  // gateway: gateway entries) read from the loader's bucket. Returns nothing,
  // and no error, when the bucket does not exist or the key entry is empty.
  // Fails for any other mode (kMsgUnsupportedMode), with the store's error
  // unchanged, or, when the key is set but the certificate entry is empty,
  // with kMsgHostCertNotSet.
  errors::Result<std::optional<CertKey>> LoadCredentials(GatherMode mode) const;

 private:
  std::shared_ptr<LocalStore> store_;
  std::string bucket_;
};

// A loader on store with the bucket of mode ("unsupported" for modes other
// than server and gateway, whose loading is then refused).
Loader New(std::shared_ptr<LocalStore> store, GatherMode mode);

}  // namespace local::pki
