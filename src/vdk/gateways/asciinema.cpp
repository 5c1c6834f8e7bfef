#include <cstdint>

#include "jsonw/escape.h"
#include "text/sprintf.h"
#include "vdk/gateways/gateways.h"

namespace vdk::gateways {
namespace {

constexpr std::string_view kNoPtyRequest =
    "could not find pty request in session log. this session might not be an interactive session";

const errors::Error& ErrShortRead() {
  static const errors::Error e = errors::New("ssh: short read");
  return e;
}

bool ReadU32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return true;
}

bool ReadString(std::string_view& in, std::string& s) {
  uint32_t n = 0;
  if (!ReadU32(in, n) || in.size() < n) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

errors::Status WriteAll(stream::Writer& out, std::string_view s) {
  auto r = out.Write(std::span<const char>(s.data(), s.size()));
  if (r.err) return errors::Fail(r.err);
  return {};
}

// Writes text, then the line feed as a write of its own.
errors::Status WriteLine(stream::Writer& out, std::string_view s) {
  if (auto st = WriteAll(out, s); !st) return st;
  return WriteAll(out, "\n");
}

bool IsSSHMetadata(const cl::ConnectionMetadata& m) {
  return m.connection_info_case() == cl::ConnectionMetadata::kSshConnectionInfo;
}

}  // namespace

VDK_DEFINE_SENTINEL(ErrInvalidSessionLogForAsciinemaFormat,
                    "unexpected session recording data, asciinema format only supports exporting "
                    "ssh connection logs")
VDK_DEFINE_SENTINEL(ErrInvalidSessionLogForMKVFormat,
                    "unexpected session recording data, mkv format only supports exporting rdp "
                    "connection logs")

errors::Result<ptyPayload> parsePtyPayload(std::string_view in) {
  ptyPayload p;
  if (!ReadString(in, p.Term) || !ReadU32(in, p.WidthColumns) || !ReadU32(in, p.HeightRows) ||
      !ReadU32(in, p.WidthPixels) || !ReadU32(in, p.HeightPixels) || !ReadString(in, p.TermModes)) {
    return errors::Fail(ErrShortRead());
  }
  if (!in.empty()) return errors::Fail(errors::New("ssh: parse error in message type 0"));
  return p;
}

std::string asciiHeaderFromPtyReq(const ptyPayload& pty) {
  std::string out = "{\"version\":2";
  if (pty.WidthColumns != 0) out += ",\"width\":" + std::to_string(pty.WidthColumns);
  if (pty.HeightRows != 0) out += ",\"height\":" + std::to_string(pty.HeightRows);
  out += ",\"env\":{\"TERM\":";
  jsonw::AppendString(out, pty.Term, true);
  out += "}}";
  return out;
}

errors::Result<std::string> asciiEventFromIo(int64_t offset_ns, int direction,
                                             std::string_view data) {
  const char* kind = direction == cl::INCOMING ? "i" : direction == cl::OUTGOING ? "o" : nullptr;
  if (kind == nullptr) {
    return errors::Fail(
        errors::Errorf("invalid direction found in log file: %s", std::to_string(direction)));
  }
  const int64_t whole = offset_ns / 1000000000;
  const int64_t rest = offset_ns % 1000000000;
  const double seconds = static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
  std::string out = "[";
  jsonw::AppendDouble(out, seconds);
  out += ",\"";
  out += kind;
  out += "\",";
  jsonw::AppendString(out, data, true);
  out += "]";
  return out;
}

void drain(const ctx::Context& c, FrameQueue& frames) {
  while (frames.Recv(c)) {
  }
}

void ExportAsciinema(const ctx::Context& c, FrameQueue& frames, ErrorQueue& errs,
                     stream::Writer& out) {
  bool seen_pty = false;
  auto finish = [&](std::optional<errors::Error> err) {
    if (err) errs.TrySend(*err);
    errs.Close();
    drain(c, frames);
  };
  for (;;) {
    auto next = frames.Recv(c);
    if (!next) {
      if (c.Done()) return finish(std::nullopt);
      if (!seen_pty) return finish(errors::New(std::string(kNoPtyRequest)));
      return finish(std::nullopt);
    }
    const cl::Frame& f = **next;
    if (f.has_connection_metadata()) {
      if (!IsSSHMetadata(f.connection_metadata())) {
        return finish(ErrInvalidSessionLogForAsciinemaFormat());
      }
      continue;
    }
    if (!f.has_log_request()) continue;
    const cl::LogRequest& lr = f.log_request();
    if (lr.has_request() && lr.request().has_request() &&
        lr.request().request().type() == "pty-req") {
      seen_pty = true;
      auto pty = parsePtyPayload(lr.request().request().payload());
      if (!pty) return finish(pty.error());
      if (auto st = WriteLine(out, asciiHeaderFromPtyReq(*pty)); !st) return finish(st.error());
    } else if (lr.has_io()) {
      auto line = asciiEventFromIo(f.offset(), lr.io().direction(), lr.io().data());
      if (!line) return finish(line.error());
      if (auto st = WriteLine(out, *line); !st) return finish(st.error());
    }
  }
}

}  // namespace vdk::gateways
