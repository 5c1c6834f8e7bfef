// Feeds arbitrary bytes to the Link header reader and the page loop. Every
// link read must pass the service-URL check again, and the loop must end
// (the fetch answers without links).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/sdk/pagination.h"
#include "utils/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  curlhttp::Response resp;
  resp.Headers.Add("Link", std::string(reinterpret_cast<const char*>(data), size));
  client::sdk::pages p = client::sdk::pageValues(resp);
  for (const std::string* link : {&p.NextPage, &p.PrevPage, &p.FirstPage, &p.LastPage}) {
    if (!link->empty() && !utils::CreateSafeURL(*link)) {
      std::fprintf(stderr, "link_fuzzer: unchecked link %s\n", link->c_str());
      std::abort();
    }
  }
  (void)client::sdk::paginate(resp, [](const std::string&) -> errors::Result<curlhttp::Response> {
    return curlhttp::Response{};
  });
  return 0;
}
