#include "client/sdk/jsonrecord.h"

namespace apiclient {

const Codec* CodecOf<client::sdk::RawJSON>::Get() {
  static const Codec c{
      "json.RawMessage",
      [](jsonw::Writer& w, const void* v) {
        const auto& raw = static_cast<const client::sdk::RawJSON*>(v)->Text;
        if (raw.empty()) {
          w.Null();
        } else {
          w.Raw(raw);
        }
      },
      [](const Json& j, void* v, ReadState&) {
        static_cast<client::sdk::RawJSON*>(v)->Text = j.dump();
      },
      [](const void* v) { return !static_cast<const client::sdk::RawJSON*>(v)->Text.empty(); },
      [](void* v) { static_cast<client::sdk::RawJSON*>(v)->Text.clear(); },
  };
  return &c;
}

}  // namespace apiclient
