// Feeds arbitrary bytes to the server-name validators. Whatever is accepted
// comes back unchanged; a rejection is a ValidationError whose message can be
// built for any byte; and a name the host-name validator accepts keeps
// passing when given again in lower case (the checks run on that form).
#include <any>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "validators/hostname.h"
#include "validators/validation_error.h"

namespace {

[[noreturn]] void Fail(std::string_view input, const char* what) {
  std::fprintf(stderr, "hostname_fuzzer: %s for input %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

bool Accepts(const validators::Validator& v, std::string_view input) {
  auto r = v.Validate(std::string(input));
  if (!r) {
    if (!errors::Cast<validators::ValidationError>(r.error())) {
      Fail(input, "rejection without a ValidationError");
    }
    (void)r.error().Message();
    return false;
  }
  if (std::any_cast<std::string>(r->Value) != input) Fail(input, "accepted value changed");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)Accepts(validators::HostnameOrIpValidator(), input);
  (void)Accepts(*validators::UUIDString(), input);
  if (Accepts(validators::HostNameValidator(), input)) {
    std::string lower(input);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!Accepts(validators::HostNameValidator(), lower)) Fail(input, "lower case refused");
  }
  return 0;
}
