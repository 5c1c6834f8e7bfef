// Fuzzes the connection protocol's packet handling (a peer's packets fed to
// a Connection whose caller accepts channels, reads data and answers
// requests), the agent server's request handling, the agent client's
// parsing of answers, and the payload parsers. The first byte picks which.
#include <cstddef>
#include <cstdint>

#include "ssh/agent.h"
#include "ssh/connection.h"
#include "ssh/connection_msgs.h"

namespace {

using ssh::Bytes;
using ssh::ByteView;

// A stream that reads the given bytes and discards what is written.
class MemStream : public ssh::Stream {
 public:
  explicit MemStream(ByteView in) : in_(in) {}
  errors::Result<size_t> Read(const ctx::Context&, std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + ptrdiff_t(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  errors::Status Write(const ctx::Context&, ByteView) override { return {}; }
  void Close() override {}

 private:
  ByteView in_;
  size_t pos_ = 0;
};

ctx::Context Ended() {
  static const ctx::Context c = [] {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    cancel();
    return c;
  }();
  return c;
}

void FuzzConnection(ByteView in) {
  ssh::ConnectionConfig cfg;
  cfg.AcceptChannels = true;
  cfg.AcceptGlobalRequests = true;
  cfg.WindowSize = 4096;
  std::vector<std::shared_ptr<ssh::Channel>> channels;
  ssh::Connection* conn = nullptr;
  size_t pos = 0;
  ssh::PacketIO io;
  io.Write = [](const ctx::Context&, ByteView) { return errors::Status(); };
  io.Disconnect = [](const ctx::Context&, uint32_t, std::string_view) {};
  io.Close = [] {};
  // Between packets, act as the caller would; nothing here may wait.
  io.Read = [&](const ctx::Context&) -> errors::Result<Bytes> {
    auto done = Ended();
    while (auto nc = conn->AcceptChannel(done)) {
      if (nc->Type().size() % 2 == 0) {
        if (auto ch = nc->Accept(ctx::Background())) channels.push_back(*ch);
      }
    }
    while (auto r = conn->NextGlobalRequest(done)) {
      if (r->WantReply) (void)conn->ReplyGlobal(ctx::Background(), true, r->Payload);
    }
    for (auto& ch : channels) {
      uint8_t buf[512];
      (void)ch->Read(done, buf);
      (void)ch->ReadExtended(done, buf);
      while (auto r = ch->NextRequest(done)) {
        if (r->WantReply) (void)ch->Reply(ctx::Background(), false);
      }
    }
    (void)conn->OpenChannel(done, "session");
    if (in.size() - pos < 2) return errors::Fail(errors::New("end of input"));
    size_t n = std::min<size_t>(size_t(in[pos]) << 8 | in[pos + 1], in.size() - pos - 2);
    Bytes p(in.begin() + ptrdiff_t(pos + 2), in.begin() + ptrdiff_t(pos + 2 + n));
    pos += 2 + n;
    if (p.empty()) p.push_back(0);
    return p;
  };
  ssh::Connection c(io, cfg);
  conn = &c;
  (void)c.Run(ctx::Background());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      FuzzConnection(in);
      break;
    case 1: {
      auto keyring = ssh::NewSignerKeyring({});
      MemStream s(in);
      (void)ssh::ServeAgent(ctx::Background(), s, *keyring);
      break;
    }
    case 2: {
      ssh::AgentClient agent(std::make_shared<MemStream>(in));
      (void)agent.List(ctx::Background());
      break;
    }
    case 3:
      (void)ssh::ParseTCPIPData(in);
      (void)ssh::ParsePtyRequest(in);
      (void)ssh::ParseWindowChange(in);
      (void)ssh::ParseExitSignal(in);
      (void)ssh::ParseForwardRequest(in);
      break;
  }
  return 0;
}
