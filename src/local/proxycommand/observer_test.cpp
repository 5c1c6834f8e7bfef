// Traffic observers and the two traffic logs: numbering, what each record
// holds, the closed observer, the null observer, the recording streams, and
// the text and binary logs byte for byte (the binary one read back by
// protoc).
#include "local/proxycommand/observer.h"

#include <gtest/gtest.h>

#include <thread>

#include "local/proxycommand/fake_leg.h"
#include "local/proxycommand/logformat.h"
#include "process/process.h"

namespace local::proxycommand {
namespace {

using testing::Keeper;

ssh::Bytes B(std::string_view s) { return ssh::Bytes(s.begin(), s.end()); }

// A closable writer into memory that can be told to fail.
class Buffer : public stream::ReadWriteCloser {
 public:
  stream::IOResult Read(std::span<char>) override { return {0, stream::ErrEOF()}; }
  stream::IOResult Write(std::span<const char> b) override {
    std::lock_guard lock(mu_);
    if (fail_) return {0, errors::New("disk full")};
    data_.append(b.data(), b.size());
    return {b.size(), {}};
  }
  errors::Status Close() override {
    std::lock_guard lock(mu_);
    ++closed_;
    return {};
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  int Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  std::string data_;
  int closed_ = 0;
  bool fail_ = false;
};

// Reports a small exchange: a refused global request, a channel offer
// accepted as 3, a request on it with its reply, data both ways, and a
// rejected offer.
void Script(RequestObserver& o) {
  auto g = o.GlobalRequest({"tcpip-forward", true, B("\x01\x02")});
  ASSERT_TRUE(g.Err.IsNil());
  ASSERT_TRUE(g.Reply(false, {}));
  auto n = o.NewChannel("session", {});
  ASSERT_TRUE(n.Err.IsNil());
  ASSERT_TRUE(n.Reply->Accept(3));
  auto r = o.ChannelRequest(3, {"exec", true, B("ls")});
  ASSERT_TRUE(r.Err.IsNil());
  ASSERT_TRUE(r.Reply(true, {}));
  std::string out = "hi\n";
  ASSERT_TRUE(o.Io(kOutgoing, 3, ssh::AsBytes(out)));
  out[0] = 'X';  // the record keeps its own copy
  ASSERT_TRUE(o.Io(kIncoming, 3, ssh::AsBytes(std::string_view("\x00\xff", 2))));
  auto j = o.NewChannel("x11", B("\xab"));
  ASSERT_TRUE(j.Err.IsNil());
  ASSERT_TRUE(j.Reply->Reject(1, "no x11"));
}

TEST(Observer, RecordsCarryNumbersAndFields) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept));
  ASSERT_NO_FATAL_FAILURE(Script(*o));
  o->Close();
  o.reset();  // joins the consumer
  ASSERT_EQ(kept->size(), 10u);
  const auto& k = *kept;
  EXPECT_EQ(k[0].request().id(), 1u);
  EXPECT_TRUE(k[0].request().isglobal());
  EXPECT_EQ(k[0].request().channelid(), 0);
  EXPECT_EQ(k[0].request().request().type(), "tcpip-forward");
  EXPECT_TRUE(k[0].request().request().wantreply());
  EXPECT_EQ(k[1].reply().id(), 1u);
  EXPECT_TRUE(k[1].reply().isglobal());
  EXPECT_FALSE(k[1].reply().status());
  EXPECT_EQ(k[2].newchannel().id(), 2u);
  EXPECT_EQ(k[3].newchannelreplyaccept().id(), 2u);
  EXPECT_EQ(k[3].newchannelreplyaccept().chanid(), 3);
  EXPECT_EQ(k[4].request().id(), 3u);
  EXPECT_FALSE(k[4].request().isglobal());
  EXPECT_EQ(k[4].request().channelid(), 3);
  EXPECT_EQ(k[5].reply().id(), 3u);
  EXPECT_EQ(k[5].reply().channelid(), 3);
  EXPECT_EQ(k[6].io().data(), "hi\n");
  EXPECT_EQ(k[6].io().direction(), kOutgoing);
  EXPECT_EQ(k[7].io().data(), std::string("\x00\xff", 2));
  EXPECT_EQ(k[8].newchannel().data(), "\xab");
  EXPECT_EQ(k[9].newchannelreplyreject().id(), 4u);
  EXPECT_EQ(k[9].newchannelreplyreject().reason(), 1u);
}

TEST(Observer, ClosedObserverRefusesEverything) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept));
  auto early = o->ChannelRequest(1, {"env", true, {}});
  ASSERT_TRUE(early.Err.IsNil());
  o->Close();
  EXPECT_TRUE(o->Done().Done());
  auto g = o->GlobalRequest({"keepalive@openssh.com", true, {}});
  EXPECT_TRUE(errors::Is(g.Err, ErrClosedObserver()));
  EXPECT_TRUE(g.Reply(true, {}));  // accepts anything
  auto late = early.Reply(true, {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrClosedObserver()));
  auto n = o->NewChannel("session", {});
  EXPECT_TRUE(errors::Is(n.Err, ErrClosedObserver()));
  EXPECT_TRUE(n.Reply->Accept(1));

  // A recording stream over a closed observer writes nothing.
  auto buf = std::make_shared<Buffer>();
  auto w = ChannelIoObserver(o, buf, 1, true);
  std::string data = "x";
  auto r = w->Write(data);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(errors::Is(r.err, ErrClosedObserver()));
  EXPECT_EQ(buf->Data(), "");
  EXPECT_TRUE(o->Err().IsNil());
}

TEST(Observer, ConsumerFailureEndsTheObserver) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept, true));
  EXPECT_TRUE(o->Done().WaitFor(std::chrono::seconds(10)));
  ASSERT_FALSE(o->Err().IsNil());
  EXPECT_EQ(o->Err().Message(), "no header");
}

TEST(Observer, NullObserverTakesEverythingAndNeverEnds) {
  auto o = NullRequestObserver();
  EXPECT_EQ(o, NullRequestObserver());
  ASSERT_NO_FATAL_FAILURE(Script(*o));
  o->Close();
  EXPECT_FALSE(o->Done().Done());
  EXPECT_TRUE(o->Err().IsNil());
}

// A stream that gives its bytes in reads of a fixed size, then EOF.
class Source : public stream::ReadWriteCloser {
 public:
  explicit Source(std::string data) : data_(std::move(data)) {}
  stream::IOResult Read(std::span<char> buf) override {
    if (data_.empty()) return {0, stream::ErrEOF()};
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_.erase(0, n);
    return {n, {}};
  }
  stream::IOResult Write(std::span<const char> b) override { return {b.size(), {}}; }
  errors::Status Close() override { return {}; }

 private:
  std::string data_;
};

TEST(Observer, RecordingStreamsRecordWhatPassesInItsDirection) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept));
  auto s = ChannelIoObserver(o, std::make_shared<Source>("12345"), 7, true);
  char buf[32];
  auto r = s->Read(buf);
  EXPECT_EQ(r.n, 5u);
  r = s->Read(buf);
  EXPECT_TRUE(errors::Is(r.err, stream::ErrEOF()));
  std::string answer = "ok";
  EXPECT_EQ(s->Write(answer).n, 2u);
  auto out = std::make_shared<Buffer>();
  auto w = ChannelIoWriteObserver(o, out, 9, kIncoming);
  EXPECT_EQ(w->Write(answer).n, 2u);
  s.reset();
  w.reset();
  o->Close();
  o.reset();  // the last reference: joins the consumer
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_EQ((*kept)[0].io().data(), "12345");
  EXPECT_EQ((*kept)[0].io().direction(), kIncoming);
  EXPECT_EQ((*kept)[0].io().channelid(), 7);
  EXPECT_EQ((*kept)[1].io().direction(), kOutgoing);
  EXPECT_EQ((*kept)[2].io().direction(), kIncoming);
  EXPECT_EQ((*kept)[2].io().channelid(), 9);
  EXPECT_EQ(out->Data(), "ok");
}

TEST(TrafficLog, TextLogOfAScriptedExchange) {
  auto out = std::make_shared<Buffer>();
  auto o = NewPrintingRequestObserver(ctx::Background(), out);
  ASSERT_NO_FATAL_FAILURE(Script(*o));
  o->Close();
  o.reset();
  EXPECT_EQ(out->Data(),
            "**Starting observer\n"
            "**Request**channel:global**id:1* type tcpip-forward, want_reply: true \n0102\n**\n"
            "**Reply**channel:global*id:1** status: false\n\n**\n"
            "**NewChannel**id:2*type:session*data:\n"
            "**NewChannelAccept**id:2*channelId:3\n"
            "**Request**channel:3**id:3* type exec, want_reply: true \n6c73\n**\n"
            "**Reply**channel:3*id:3** status: true\n\n**\n"
            "**Io**channel:3*direction:1:data:hi\n\n"
            "**Io**channel:3*direction:0:data:" +
                std::string("\x00\xff", 2) +
                "\n"
                "**NewChannel**id:4*type:x11*data:ab\n"
                "**NewChannelReject**id:4*reason:1*message:no x11\n"
                "**Observer closed\n");
  EXPECT_EQ(out->Closed(), 1);
}

TEST(TrafficLog, EmptyLogsHoldOnlyTheirFrame) {
  auto text = std::make_shared<Buffer>();
  NewPrintingRequestObserver(ctx::Background(), text)->Close();
  EXPECT_EQ(text->Data(), "**Starting observer\n**Observer closed\n");
  auto bin = std::make_shared<Buffer>();
  NewSerializingRequestObserver(ctx::Background(), bin)->Close();
  EXPECT_EQ(bin->Data(), std::string("GatewayLog\x02", 11));
  EXPECT_EQ(bin->Closed(), 1);
}

TEST(TrafficLog, FailedWriteClosesTheObserverAndLeavesTheFileOpen) {
  auto out = std::make_shared<Buffer>();
  auto o = NewSerializingRequestObserver(ctx::Background(), out);
  while (out->Data().size() < 11) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out->Fail();
  auto r = o->ChannelRequest(1, {"env", false, {}});
  EXPECT_TRUE(r.Err.IsNil());  // taken; the write after it fails
  EXPECT_TRUE(o->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(o->Err().Message(), "disk full");
  EXPECT_TRUE(errors::Is(o->Io(kIncoming, 1, {}).error(), ErrClosedObserver()));
  o.reset();
  EXPECT_EQ(out->Closed(), 0);
}

TEST(TrafficLog, VarintPrefixes) {
  for (auto [n, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, std::string(1, '\0')},
           {127, "\x7f"},
           {128, "\x80\x01"},
           {300, "\xac\x02"},
           {~uint64_t(0), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"}}) {
    EXPECT_EQ(VarintPrefix(n), want) << n;
  }
}

// The binary log of the scripted exchange, with records of 127, 128 and
// 300 bytes after it, reads back record by record, and protoc decodes each.
TEST(TrafficLog, BinaryLogReadsBack) {
  auto out = std::make_shared<Buffer>();
  auto o = NewSerializingRequestObserver(ctx::Background(), out);
  ASSERT_NO_FATAL_FAILURE(Script(*o));
  for (size_t size : {127, 128, 300}) {
    std::string data;
    LogRequest probe;
    while (true) {
      probe.mutable_io()->set_channelid(5);
      probe.mutable_io()->set_data(data);
      if (probe.ByteSizeLong() >= size) break;
      data.push_back('d');
    }
    ASSERT_EQ(probe.ByteSizeLong(), size);
    ASSERT_TRUE(o->Io(kIncoming, 5, ssh::AsBytes(data)));
  }
  o->Close();
  o.reset();
  std::string log = out->Data();
  ASSERT_EQ(log.substr(0, 11), std::string("GatewayLog\x02", 11));

  std::vector<std::string> decoded, prefixes;
  size_t pos = 11;
  while (pos < log.size()) {
    size_t start = pos;
    uint64_t len = 0;
    int shift = 0;
    while (true) {
      uint8_t b = uint8_t(log[pos++]);
      len |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    prefixes.push_back(log.substr(start, pos - start));
    std::string msg = log.substr(pos, len);
    pos += len;
    LogRequest r;
    ASSERT_TRUE(r.ParseFromString(msg));
    process::Command cmd;
    cmd.name = "protoc";
    cmd.args = {"--decode_raw"};
    cmd.stdin_source = process::Stdin::Bytes(msg);
    cmd.stdout_sink = process::Sink::Capture();
    auto d = process::Run(ctx::Background(), cmd);
    ASSERT_TRUE(d) << d.error().Message();
    decoded.push_back(d->out);
  }
  ASSERT_EQ(decoded.size(), 13u);
  EXPECT_EQ(decoded[0],
            "200 {\n  1: 1\n  2: 1\n  4 {\n    1: \"tcpip-forward\"\n    2: 1\n"
            "    3: \"\\001\\002\"\n  }\n}\n");
  EXPECT_EQ(decoded[3], "205 {\n  1: 2\n  2: 3\n}\n");
  EXPECT_EQ(decoded[9], "206 {\n  1: 4\n  2: 1\n  3: \"no x11\"\n}\n");
  EXPECT_EQ(std::vector<std::string>(prefixes.end() - 3, prefixes.end()),
            (std::vector<std::string>{"\x7f", "\x80\x01", "\xac\x02"}));
}

}  // namespace
}  // namespace local::proxycommand
