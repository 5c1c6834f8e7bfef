// The JSON form of the connection-log messages, written from their
// descriptors so that every field appears as the mapping asks (the
// library's own printer leaves unset messages out).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/timestamp.pb.h>

#include "base64/base64.h"
#include "jsonw/jsonw.h"
#include "text/sprintf.h"
#include "vdk/app.h"
#include "vdk/session_logs_cmd.h"

namespace vdk {
namespace {

namespace pb = google::protobuf;

// Timestamps the mapping can write: 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z.
constexpr int64_t kMinTimestampSeconds = -62135596800;
constexpr int64_t kMaxTimestampSeconds = 253402300799;

errors::Result<std::string> TimestampText(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  const int64_t seconds = r->GetInt64(m, d->FindFieldByName("seconds"));
  const int32_t nanos = r->GetInt32(m, d->FindFieldByName("nanos"));
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds || nanos < 0 ||
      nanos > 999999999) {
    return errors::Fail(
        errors::Errorf("%s: seconds:%d nanos:%d is out of range", d->full_name(), seconds, nanos));
  }
  // Days from the civil calendar, so years before 1900 need no libc support.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string out = text::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, rem / 3600,
                                  rem / 60 % 60, rem % 60);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += text::Sprintf(".%03d", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += text::Sprintf(".%06d", nanos / 1000);
    } else {
      out += text::Sprintf(".%09d", nanos);
    }
  }
  return out + "Z";
}

void WriteMessage(jsonw::Writer& w, const pb::Message& m);

void WriteValue(jsonw::Writer& w, const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      w.String(std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      w.String(std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      w.Double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      w.Float(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // Enums are open: a number without a name is written as the number.
      if (const pb::EnumValueDescriptor* e = f->enum_type()->FindValueByNumber(v)) {
        w.String(e->name());
      } else {
        w.Int(v);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) s = base64::EncodeStd(s);
      w.String(s);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!rep && !r->HasField(m, f)) {
        w.Null();
        break;
      }
      const pb::Message& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      WriteMessage(w, sub);
      break;
    }
  }
}

// A timestamp out of range takes its value's place as an error, which
// Finish then returns.
void WriteMessage(jsonw::Writer& w, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  if (d->full_name() == pb::Timestamp::descriptor()->full_name()) {
    auto t = TimestampText(m);
    if (t) {
      w.String(*t);
    } else {
      w.Invalid(t.error());
    }
    return;
  }
  const pb::Reflection* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() != nullptr && !r->HasField(m, f)) continue;
    w.Key(f->json_name());
    if (f->is_repeated()) {
      w.BeginArray();
      for (int j = 0; j < r->FieldSize(m, f); ++j) WriteValue(w, m, f, j);
      w.EndArray();
    } else {
      WriteValue(w, m, f, -1);
    }
  }
  w.EndObject();
}

bool IsSSH(const ::connection_log::ConnectionMetadata& m) {
  return m.connection_info_case() == ::connection_log::ConnectionMetadata::kSshConnectionInfo;
}

}  // namespace

errors::Result<std::string> ProtoJSON(const google::protobuf::Message& m) {
  jsonw::Options opts = jsonw::Indented("", "  ");
  opts.escape_html = false;
  jsonw::Writer w(opts);
  WriteMessage(w, m);
  return w.Finish();
}

errors::Status logPrintJson(const ctx::Context& c, gateway::gwd::FrameQueue& frames,
                            stream::Writer& out) {
  ::connection_log::Frames all;
  std::optional<errors::Error> failed;
  while (auto next = frames.Recv(c)) {
    if (failed) continue;
    const auto& f = **next;
    if (f.has_connection_metadata() && !IsSSH(f.connection_metadata())) {
      failed = ErrInvalidSessionLogForJSONFormat();
      continue;
    }
    *all.add_frames() = f;
  }
  if (failed) return errors::Fail(*failed);
  auto doc = ProtoJSON(all);
  if (!doc)
    return errors::Fail(errors::Errorf("error converting session log to json: %w", doc.error()));
  *doc += "\n";
  auto w = out.Write(std::span<const char>(doc->data(), doc->size()));
  if (w.err) return errors::Fail(w.err);
  return {};
}

}  // namespace vdk
