#include "validators/hostname.h"

#include <gtest/gtest.h>

namespace validators {
namespace {

constexpr char kAccepted[] = "<accepted>";

std::string Outcome(const Validator& v, const std::any& value) {
  auto r = v.Validate(value);
  if (r) return kAccepted;
  auto ve = errors::Cast<ValidationError>(r.error());
  if (!ve) return "<not a ValidationError: " + r.error().Message() + ">";
  EXPECT_TRUE(ve->Field.empty());
  EXPECT_TRUE(ve->NestedErrors.empty());
  return ve->Message;
}

std::string Label(size_t n, char c = 'a') { return std::string(n, c); }

// Dotted labels of 63 letters, then one of rest letters: total bytes.
std::string NameOfLength(size_t total) {
  std::string s;
  while (total - s.size() > 64) s += Label(63) + ".";
  s += Label(total - s.size());
  return s;
}

struct Case {
  std::string in;
  std::string want;  // kAccepted or the exact message
};

void Check(const Validator& v, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(v, c.in), c.want) << "input: " << c.in;
  }
}

TEST(HostNameValidator, NamesDotsAndLengths) {
  Check(
      HostNameValidator(),
      {
          {"example.com", kAccepted},
          {"Example.COM", kAccepted},
          {"example.com.", kAccepted},
          {"", kAccepted},
          {"my_host.example", kAccepted},
          {".example.com",
           "invalid hostname: .example.com: Cannot contain non-terminating null label"},
          {"example..com",
           "invalid hostname: example..com: Cannot contain non-terminating null label"},
          {"example.com..",
           "invalid hostname: example.com..: Cannot contain non-terminating null label"},
          {"Bad..Name", "invalid hostname: bad..name: Cannot contain non-terminating null label"},
          {"exa mple.com", "invalid hostname: exa mple.com: disallowed value ' '"},
          {"host\xff.example",
           "invalid hostname: host\xEF\xBF\xBD.example: disallowed value '\xEF\xBF\xBD'"},
          {"a\xE3\x80\x82"
           "b",
           "invalid hostname: a\xE3\x80\x82"
           "b: disallowed value '\xE3\x80\x82'"},
          {Label(100) + ".example", kAccepted},
          {Label(252), kAccepted},
          {Label(253) + ".example", "invalid hostname: " + Label(253) + ".example: label too long"},
          {NameOfLength(255), kAccepted},
          {NameOfLength(256), "punycode translation exceeds maximum length"},
      });
  EXPECT_EQ(
      std::any_cast<std::string>(HostNameValidator().Validate(std::string("Example.COM"))->Value),
      "Example.COM");
}

TEST(HostNameValidator, PunycodeFormOfTheCallersTextIsMeasured) {
  // The name has 251 characters, but its ASCII form is longer than 255 bytes.
  std::string many, few;
  for (int i = 0; i < 120; ++i) many += "\u00FC";
  for (int i = 0; i < 40; ++i) few += "\u00FC";
  EXPECT_EQ(Outcome(HostNameValidator(), few + ".example"), kAccepted);
  EXPECT_EQ(Outcome(HostNameValidator(), many + "." + Label(130)),
            "punycode translation exceeds maximum length");
}

TEST(HostNameValidator, Hyphens) {
  Check(
      HostNameValidator(),
      {
          {"-abc.example", "invalid hostname: -abc.example: leading or trailing hyphen"},
          {"abc-.example", "invalid hostname: abc-.example: leading or trailing hyphen"},
          {"ab--cd.example", "invalid hostname: ab--cd.example: Consecutive hyphens"},
          {"xn--bcher-kva.example", "invalid hostname: xn--bcher-kva.example: Consecutive hyphens"},
          {"a--b.example", kAccepted},
          {"--", "invalid hostname: --: leading or trailing hyphen"},
      });
}

TEST(HostNameValidator, InternationalNamesAndTheBidiRule) {
  Check(HostNameValidator(),
        {
            {"b\u00FCcher.example", kAccepted},
            {"B\u00DCCHER.example", kAccepted},
            {"b\u00FCcher-shop.example", kAccepted},
            {"my-host.b\u00FCcher.example", kAccepted},
            // NFC: "u" and a combining diaeresis become one character.
            {"bu\u0308cher.example", kAccepted},
            // Not plain, so the Bidi rule sees every label: an ASCII label
            // ending in a hyphen-free symbol still passes, but one that
            // starts with a digit does not.
            {"1abc.b\u00FCcher",
             "invalid hostname: 1abc.b\u00FCcher: Invalid Bidi class for first character of label"},
            {"1abc.bucher", kAccepted},
            {"a_.b\u00FCcher",
             "invalid hostname: a_.b\u00FCcher: Invalid termination for LTR label (005F)"},
            // Hebrew and Arabic labels.
            {"\u05D0\u05D1.example", kAccepted},
            {"\u05D0a.example", "invalid hostname: \u05D0a.example: Invalid bidi for RTL label"},
            {"a\u05D0.example", "invalid hostname: a\u05D0.example: Invalid bidi for LTR label"},
            {"\u0628\u0660\u0031",
             "invalid hostname: \u0628\u0660\u0031: label cannot have both AN and EN Bidi"},
            {"\u05D0\u002D\u05D1", kAccepted},
            {"\u05D0\u0021", "invalid hostname: \u05D0!: disallowed value '!'"},
            {"\u05D0\u00B7", "invalid hostname: \u05D0\u00B7: disallowed based on context"},
            // A right-to-left label may not end in a neutral.
            {"\u05D0_", "invalid hostname: \u05D0_: Invalid termination for RTL label"},
            // Trailing marks are skipped before the last character is tested.
            {"\u0628\u064B", kAccepted},
        });
}

TEST(HostNameValidator, ContextualCharacters) {
  Check(HostNameValidator(),
        {
            {"l\u00B7l", kAccepted},
            {"a\u00B7b", "invalid hostname: a\u00B7b: disallowed based on context"},
            {"l\u00B7", "invalid hostname: l\u00B7: disallowed based on context"},
            // Katakana middle dot: needs kana or Han in the label; it is a
            // hyphen for the hyphen rule.
            {"\u30A2\u30FB\u30A4", kAccepted},
            {"ab\u30FBcd", "invalid hostname: ab\u30FBcd: disallowed based on context"},
            {"\u30FB\u30A2\u30A4",
             "invalid hostname: \u30FB\u30A2\u30A4: leading or trailing hyphen"},
            {"\u30A2\u30A4\u30FB",
             "invalid hostname: \u30A2\u30A4\u30FB: leading or trailing hyphen"},
            // Arabic-Indic digits of the two kinds may not mix.
            {"\u0628\u0627\u0663", kAccepted},
            {"\u0628\u0627\u0663\u06F4",
             "invalid hostname: \u0628\u0627\u0663\u06F4: disallowed based on context"},
            {"\u0661\u0662",
             "invalid hostname: \u0661\u0662: Invalid Bidi class for first character of label"},
            // ZERO WIDTH NON-JOINER: between joining letters, or after a virama.
            {"\u0628\u200C\u0628", kAccepted},
            {"\u0628\u064B\u200C\u064B\u0628", kAccepted},
            {"\u200C\u0628", "invalid hostname: \u200C\u0628: disallowed based on context"},
            {"\u0628\u200C", "invalid hostname: \u0628\u200C: disallowed based on context"},
            {"a\u200Cb", "invalid hostname: a\u200Cb: disallowed based on context"},
            {"\u0915\u094D\u200C\u0937", kAccepted},
            {"\u0915\u094D\u200D\u0937", kAccepted},
            {"a\u200Db", "invalid hostname: a\u200Db: disallowed based on context"},
            // Greek keraia needs Greek after it; geresh needs Hebrew before.
            {"\u03B1\u0375\u03B2", kAccepted},
            {"a\u0375b", "invalid hostname: a\u0375b: disallowed based on context"},
            {"\u05D0\u05F3", kAccepted},
            {"\u05F3\u05D0", "invalid hostname: \u05F3\u05D0: disallowed based on context"},
        });
}

TEST(IPValidator, AcceptsWholeAddressTextsOnly) {
  Check(IPValidator(), {
                           {"192.168.0.1", kAccepted},
                           {"::1", kAccepted},
                           {"2001:db8::1", kAccepted},
                           {"::ffff:192.0.2.1", kAccepted},
                           {"1.2.3", "invalid ip address"},
                           {"256.1.1.1", "invalid ip address"},
                           {"999.999.999.999", "invalid ip address"},
                           {"01.2.3.4", "invalid ip address"},
                           {"[::1]", "invalid ip address"},
                           {"fe80::1%en0", "invalid ip address"},
                           {"10.0.0.0/8", "invalid ip address"},
                           {"1.2.3.4:22", "invalid ip address"},
                           {std::string("1.2.3.4\0", 8), "invalid ip address"},
                           {"", "invalid ip address"},
                       });
}

TEST(HostnameOrIpValidator, TriesTheAddressThenTheName) {
  Check(HostnameOrIpValidator(),
        {
            {"192.168.0.1", kAccepted},
            {"::1", kAccepted},
            {"1.2.3", kAccepted},
            {"256.1.1.1", kAccepted},
            {"999.999.999.999", kAccepted},
            {"", kAccepted},
            {"[::1]", "invalid hostname: [::1]: disallowed value '['"},
            {"fe80::1%en0", "invalid hostname: fe80::1%en0: disallowed value ':'"},
        });
}

TEST(Validators, ValuesThatAreNotTextAreInvalidType) {
  const HostNameValidator host;
  const IPValidator ip;
  const HostnameOrIpValidator either;
  for (const Validator* v :
       {static_cast<const Validator*>(&host), static_cast<const Validator*>(&ip),
        static_cast<const Validator*>(&either)}) {
    EXPECT_EQ(Outcome(*v, 42), "invalid type");
    EXPECT_EQ(Outcome(*v, 1.5), "invalid type");
    EXPECT_EQ(Outcome(*v, std::any()), "invalid type");
  }
}

}  // namespace
}  // namespace validators
