// Host-name, IP-address and host-or-IP validators. A host name passes the
// IDNA 2008 label checks (RFC 5891 section 4.2.3, RFC 5892, RFC 5893) on its
// NFC, lower-cased form and its ASCII form fits in 255 bytes; the accepted
// value is the caller's text unchanged. The SSH launcher checks the server
// part of a target with HostnameOrIpValidator. Stateless: any thread.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>

#include "validators/validation_error.h"

namespace validators {

// Most bytes a name's ASCII form may take.
inline constexpr size_t kMaxASCIIHostNameLength = 255;
// Most characters in one label (the only per-label limit).
inline constexpr size_t kMaxLabelCharacters = 252;

// Rejections: "invalid type", "invalid hostname: %s", "punycode error: %s",
// "punycode translation exceeds maximum length".
class HostNameValidator : public Validator {
 public:
  errors::Result<Validated> Validate(const std::any& value) const override;
};

// Accepts a whole dotted-decimal IPv4 or RFC 4291 IPv6 address text (no
// brackets, port, zone or prefix). Rejections: "invalid type",
// "invalid ip address".
class IPValidator : public Validator {
 public:
  errors::Result<Validated> Validate(const std::any& value) const override;
};

// IPValidator's acceptance, else HostNameValidator's result.
class HostnameOrIpValidator : public Validator {
 public:
  errors::Result<Validated> Validate(const std::any& value) const override;
};

// The label checks below return the failure's text, or nullopt on success.

// RFC5891DNS on the NFC form of name with each character simply lower-cased.
std::optional<std::string> RFC5891DNSIgnoreCase(std::string_view name);
// NFC-normalises name, splits it at "." and checks every label; one trailing
// dot and the empty name pass. Failures read "<name>: <label failure>".
std::optional<std::string> RFC5891DNS(std::string_view name);
// Length and the derived property of every character of a label.
std::optional<std::string> RFC5892(std::u32string_view label);
// No hyphen first or last, nor in the third and fourth places.
std::optional<std::string> verifyRFC5891_4_2_3_1(std::u32string_view label);
// The Bidi Rule of RFC 5893 section 2.
std::optional<std::string> verifyRFC5891_4_2_3_3(std::u32string_view label);

// RFC 5892 Appendix A: whether the CONTEXTJ or CONTEXTO character at pos of
// label is allowed there. False for any other character.
bool ContextualRules(std::u32string_view label, size_t pos);
// The joining-type clause of the ZERO WIDTH NON-JOINER rule.
bool ZeroWidthNonJoiner(std::u32string_view label, size_t pos);

}  // namespace validators
