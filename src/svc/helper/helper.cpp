#include "svc/helper/helper.h"

#include <cstdint>
#include <string_view>

namespace svc::helper {
namespace {

namespace pb = google::protobuf;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

VDK_DEFINE_SENTINEL(ErrInvalidUTF8, "string field contains invalid UTF-8")

errors::Status CheckUTF8(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (!ValidUTF8(r->GetRepeatedString(m, f, i)))
            return errors::Fail(
                errors::Errorf("proto: field %s: %w", f->full_name(), ErrInvalidUTF8()));
        }
      } else if (!ValidUTF8(r->GetString(m, f))) {
        return errors::Fail(
            errors::Errorf("proto: field %s: %w", f->full_name(), ErrInvalidUTF8()));
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (auto st = CheckUTF8(r->GetRepeatedMessage(m, f, i)); !st) return st;
        }
      } else if (auto st = CheckUTF8(r->GetMessage(m, f)); !st) {
        return st;
      }
    }
  }
  return {};
}

namespace {

// The event of type t carrying m, encoded, under the type URL.
errors::Result<::helper::WatchEvent> Pack(::helper::WatchEventType t, const pb::Message& m,
                                          std::string type_url) {
  if (auto st = CheckUTF8(m); !st) return errors::Fail(st.error());
  std::string bytes;
  if (!m.SerializeToString(&bytes)) {
    return errors::Fail(errors::New("proto: encoding " + m.GetDescriptor()->name() + " failed"));
  }
  ::helper::WatchEvent ev;
  ev.set_event_type(t);
  ev.mutable_payload()->set_type_url(std::move(type_url));
  ev.mutable_payload()->set_value(std::move(bytes));
  return ev;
}

}  // namespace

errors::Result<::helper::WatchEvent> AsWatchEvent(const ::helper::ModalErrorPayload& p) {
  // The bare full name, not Any's "type.googleapis.com/" form.
  return Pack(::helper::WET_MODAL_ERROR, p, p.GetDescriptor()->full_name());
}

errors::Result<::helper::WatchEvent> AsWatchEvent(const ::helper::OpenTerminalPayload& p) {
  return Pack(::helper::WET_OPEN_TERMINAL, p,
              "type.googleapis.com/" + p.GetDescriptor()->full_name());
}

}  // namespace svc::helper
