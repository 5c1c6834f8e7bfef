#include "local/proxycommand/logformat.h"

#include "text/hex.h"
#include "text/text.h"

namespace local::proxycommand {

namespace {

errors::Status WriteAll(stream::Writer& w, std::string_view s) {
  auto r = w.Write(std::span<const char>(s.data(), s.size()));
  if (!r.err.IsNil()) return errors::Fail(r.err);
  return {};
}

std::string FormatChannel(bool global, int64_t channel) {
  return global ? "global" : std::to_string(channel);
}

const char* Flag(bool b) { return b ? "true" : "false"; }

class PrintingConsumer : public RequestConsumer {
 public:
  explicit PrintingConsumer(std::shared_ptr<stream::WriteCloser> out) : out_(std::move(out)) {}
  errors::Status WriteHeader() override { return {}; }
  errors::Status Consume(const ctx::Context& c, conc::Chan<LogRequest>& logs) override {
    (void)WriteAll(*out_, kTextLogStart);  // a failure here shows at the next write
    while (true) {
      auto r = logs.Recv(c);
      if (!r) break;
      std::string entry = FormatLogRequest(*r);
      if (entry.empty()) continue;
      if (auto s = WriteAll(*out_, entry); !s) return s;
    }
    if (auto s = WriteAll(*out_, kTextLogEnd); !s) return s;
    return out_->Close();
  }

 private:
  std::shared_ptr<stream::WriteCloser> out_;
};

class SerializingConsumer : public RequestConsumer {
 public:
  explicit SerializingConsumer(std::shared_ptr<stream::WriteCloser> out) : out_(std::move(out)) {}
  errors::Status WriteHeader() override {
    if (auto s = WriteAll(*out_, kBinaryLogMagic); !s) return s;
    return WriteAll(*out_, std::string_view(&kBinaryLogVersion, 1));
  }
  errors::Status Consume(const ctx::Context& c, conc::Chan<LogRequest>& logs) override {
    std::string msg;
    while (true) {
      auto r = logs.Recv(c);
      if (!r) return out_->Close();
      msg.clear();
      if (!r->SerializeToString(&msg))
        return errors::Fail(errors::New("proxycommand: cannot serialise a traffic record"));
      if (auto s = WriteAll(*out_, VarintPrefix(msg.size())); !s) return s;
      if (auto s = WriteAll(*out_, msg); !s) return s;
    }
  }

 private:
  std::shared_ptr<stream::WriteCloser> out_;
};

}  // namespace

std::string VarintPrefix(uint64_t n) {
  std::string out;
  while (n >= 0x80) {
    out.push_back(char(uint8_t(n) | 0x80));
    n >>= 7;
  }
  out.push_back(char(n));
  return out;
}

std::string FormatLogRequest(const LogRequest& r) {
  switch (r.resp_case()) {
    case LogRequest::kNewChannel: {
      const auto& n = r.newchannel();
      return text::Sprintf("**NewChannel**id:%d*type:%s*data:%s\n", n.id(), n.type(),
                           text::HexEncode(n.data()));
    }
    case LogRequest::kNewChannelReplyAccept: {
      const auto& a = r.newchannelreplyaccept();
      return text::Sprintf("**NewChannelAccept**id:%d*channelId:%d\n", a.id(), a.chanid());
    }
    case LogRequest::kReply: {
      const auto& p = r.reply();
      return text::Sprintf("**Reply**channel:%s*id:%d** status: %s\n%s\n**\n",
                           FormatChannel(p.isglobal(), p.channelid()), p.id(), Flag(p.status()),
                           text::HexEncode(p.data()));
    }
    case LogRequest::kRequest: {
      const auto& q = r.request();
      return text::Sprintf("**Request**channel:%s**id:%d* type %s, want_reply: %s \n%s\n**\n",
                           FormatChannel(q.isglobal(), q.channelid()), q.id(), q.request().type(),
                           Flag(q.request().wantreply()), text::HexEncode(q.request().payload()));
    }
    case LogRequest::kIo: {
      const auto& io = r.io();
      // The data goes in raw: binary channel data makes a binary log.
      return text::Sprintf("**Io**channel:%d*direction:%d:data:", io.channelid(),
                           int(io.direction())) +
             io.data() + "\n";
    }
    case LogRequest::kNewChannelReplyReject: {
      const auto& j = r.newchannelreplyreject();
      return text::Sprintf("**NewChannelReject**id:%d*reason:%d*message:%s\n", j.id(), j.reason(),
                           j.message());
    }
    default:
      return "";
  }
}

std::unique_ptr<RequestConsumer> NewPrintingConsumer(std::shared_ptr<stream::WriteCloser> out) {
  return std::make_unique<PrintingConsumer>(std::move(out));
}

std::unique_ptr<RequestConsumer> NewSerializingConsumer(std::shared_ptr<stream::WriteCloser> out) {
  return std::make_unique<SerializingConsumer>(std::move(out));
}

std::shared_ptr<RequestObserver> NewPrintingRequestObserver(
    const ctx::Context& c, std::shared_ptr<stream::WriteCloser> out) {
  return NewRequestObserver(c, NewPrintingConsumer(std::move(out)));
}

std::shared_ptr<RequestObserver> NewSerializingRequestObserver(
    const ctx::Context& c, std::shared_ptr<stream::WriteCloser> out) {
  return NewRequestObserver(c, NewSerializingConsumer(std::move(out)));
}

}  // namespace local::proxycommand
