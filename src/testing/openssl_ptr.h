// The OpenSSL pointers of the shared ossl package under the names the test
// support uses, and PEM parsing for its certificates and keys. Internal to
// src/testing.
#pragma once

#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "ossl/ossl.h"

namespace vdktest::detail {

template <auto Free>
using OpenSSLDeleter = ossl::Deleter<Free>;

using BioPtr = ossl::BioPtr;
using BignumPtr = ossl::BignumPtr;
using EvpPkeyPtr = ossl::PkeyPtr;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLDeleter<GENERAL_NAMES_free>>;
using X509Ptr = ossl::X509Ptr;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSSLDeleter<X509_NAME_free>>;
using X509StorePtr = ossl::X509StorePtr;

// Drains OpenSSL's error queue of this thread into one line ("" when empty).
inline std::string OpenSSLErrors() { return ossl::DrainErrors(); }

// Parse PEM text. Return null on failure (the reason is in OpenSSLErrors()).
X509Ptr ParseCertPEM(std::string_view pem);
EvpPkeyPtr ParseKeyPEM(std::string_view pem);

}  // namespace vdktest::detail
