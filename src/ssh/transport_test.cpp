// The transport between our own client and server over a socket pair:
// every algorithm, re-exchange, and how bad peers and bad input end it.
#include "ssh/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <future>
#include <thread>

#include "errors/syserr.h"
#include "process/process.h"
#include "ssh/algorithms.h"
#include "ssh/certificate.h"
#include "ssh/cipher.h"
#include "ssh/kex.h"
#include "ssh/transport_test_util.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace ssh {
namespace {

using vdktest_ssh::HostKeys;
using vdktest_ssh::SocketPair;

struct Handshake {
  errors::Result<std::unique_ptr<Transport>> client = errors::Fail(errors::New("unset"));
  errors::Result<std::unique_ptr<Transport>> server = errors::Fail(errors::New("unset"));
};

Handshake Connect(ClientConfig cc, ServerConfig sc) {
  auto [a, b] = SocketPair();
  Handshake h;
  auto server = std::async(std::launch::async, [&, b = b] {
    return Transport::NewServer(ctx::Background(), b, std::move(sc));
  });
  h.client = Transport::NewClient(ctx::Background(), a, std::move(cc));
  if (!h.client) a->Close();  // lets the server fail too
  h.server = server.get();
  return h;
}

ClientConfig AcceptAny() {
  ClientConfig c;
  c.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
  return c;
}

ServerConfig WithKeys(std::vector<std::shared_ptr<Signer>> keys) {
  ServerConfig s;
  s.HostKeys = std::move(keys);
  return s;
}

// Sends one packet each way and checks it arrives whole.
void RoundTrip(Transport& client, Transport& server, size_t size = 1000) {
  Bytes msg(size, 0x5a);
  msg[0] = 94;
  // Written from another thread: a large packet outgrows the socket buffer.
  auto sent =
      std::async(std::launch::async, [&] { return client.WritePacket(ctx::Background(), msg); });
  auto got = server.ReadPacket(ctx::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, msg);
  ASSERT_TRUE(sent.get());
  Bytes reply = msg;
  reply[0] = 95;
  sent =
      std::async(std::launch::async, [&] { return server.WritePacket(ctx::Background(), reply); });
  got = client.ReadPacket(ctx::Background());
  ASSERT_TRUE(sent.get());
  msg = reply;
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, msg);
}

TEST(Transport, EveryKeyExchangeAndHostKeyAlgorithm) {
  auto keys = HostKeys();
  for (const std::string& kex : SupportedKeyExchanges()) {
    for (const std::string& hk : {std::string(kKeyEd25519), std::string(kKeyECDSA384),
                                  std::string(kSigRSASHA256), std::string(kKeyRSA)}) {
      SCOPED_TRACE(kex + " " + hk);
      ClientConfig cc = AcceptAny();
      cc.KeyExchanges = {kex};
      cc.HostKeyAlgorithms = {hk};
      ServerConfig sc = WithKeys(keys);
      sc.KeyExchanges = SupportedKeyExchanges();
      sc.HostKeyAlgorithms = SupportedHostKeyAlgorithms();
      auto h = Connect(cc, sc);
      ASSERT_TRUE(h.client) << h.client.error().Message();
      ASSERT_TRUE(h.server) << h.server.error().Message();
      EXPECT_EQ((*h.client)->Negotiated().Kex, kex);
      EXPECT_EQ((*h.client)->Negotiated().HostKey, hk);
      EXPECT_EQ((*h.client)->SessionID(), (*h.server)->SessionID());
      EXPECT_TRUE((*h.client)->HostKey() == (*h.server)->HostKey());
      RoundTrip(**h.client, **h.server);
    }
  }
}

TEST(Transport, EveryCipherAndMAC) {
  auto keys = HostKeys();
  for (const std::string& cipher : SupportedCiphers()) {
    std::vector<std::string> macs =
        IsAEADCipher(cipher) ? std::vector<std::string>{kMACSHA256} : SupportedMACs();
    for (const std::string& mac : macs) {
      SCOPED_TRACE(cipher + " " + mac);
      ClientConfig cc = AcceptAny();
      cc.Ciphers = {cipher};
      cc.MACs = {mac};
      ServerConfig sc = WithKeys({keys[0]});
      sc.Ciphers = SupportedCiphers();
      sc.MACs = SupportedMACs();
      auto h = Connect(cc, sc);
      ASSERT_TRUE(h.client) << h.client.error().Message();
      ASSERT_TRUE(h.server) << h.server.error().Message();
      Algorithms a = (*h.server)->Negotiated();
      EXPECT_EQ(a.CipherClientToServer, cipher);
      EXPECT_EQ(a.MACServerToClient, IsAEADCipher(cipher) ? "" : mac);
      // Sizes around the block and the largest payload.
      for (size_t size : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(4096), kMaxPayload})
        RoundTrip(**h.client, **h.server, size);
    }
  }
}

TEST(Transport, StrictKexExtInfoAndVersions) {
  ServerConfig sc = WithKeys({HostKeys()[0]});
  sc.Version = "SSH-2.0-VDK-PROXY2";
  sc.BannerLines = {"first line", "second line"};
  std::vector<std::string> banner;
  ClientConfig cc = AcceptAny();
  cc.BannerLine = [&](std::string_view l) { banner.emplace_back(l); };
  auto h = Connect(cc, sc);
  ASSERT_TRUE(h.client) << h.client.error().Message();
  ASSERT_TRUE(h.server);
  EXPECT_EQ(banner, (std::vector<std::string>{"first line", "second line"}));
  EXPECT_EQ((*h.client)->ServerVersion(), "SSH-2.0-VDK-PROXY2");
  EXPECT_EQ((*h.server)->ClientVersion(), kDefaultVersion);
  EXPECT_TRUE((*h.client)->StrictKex());
  EXPECT_TRUE((*h.server)->StrictKex());
  // EXT_INFO arrives as the first packet after NEWKEYS, read with the next.
  RoundTrip(**h.client, **h.server);
  auto algs = (*h.client)->ServerSigAlgs();
  ASSERT_TRUE(algs);
  EXPECT_NE(std::find(algs->begin(), algs->end(), kSigRSASHA512), algs->end());
}

Bytes ExtInfo(std::string_view sig_algs) {
  return Writer(kMsgExtInfo).Uint32(1).String("server-sig-algs").String(sig_algs).Data();
}

// RFC 4253 11.4 and RFC 8308 2.4: a message number no layer knows is
// answered with UNIMPLEMENTED and not passed up; an EXT_INFO that is neither
// the first packet after NEWKEYS nor right before USERAUTH_SUCCESS changes
// nothing, and a client's EXT_INFO (which our server never asks for) is
// answered like an unknown message.
TEST(Transport, UnknownMessagesAreUnimplementedAndExtInfoCountsOnlyInPlace) {
  auto h = Connect(AcceptAny(), WithKeys({HostKeys()[0]}));
  ASSERT_TRUE(h.client && h.server);
  Transport& client = **h.client;
  Transport& server = **h.server;
  auto bg = ctx::Background();
  // The client's first packet after NEWKEYS has number 0 (strict exchange).
  ASSERT_TRUE(client.WritePacket(bg, Bytes{200, 1, 2, 3}));
  ASSERT_TRUE(client.WritePacket(bg, ExtInfo("ssh-rsa")));
  ASSERT_TRUE(client.WritePacket(bg, Bytes{94}));
  auto got = server.ReadPacket(bg);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes{94});
  EXPECT_TRUE(server.Extensions().empty());

  // Out of place: the server's EXT_INFO followed by something else than
  // USERAUTH_SUCCESS; in place: one right before it.
  ASSERT_TRUE(server.WritePacket(bg, ExtInfo("ssh-rsa")));
  ASSERT_TRUE(server.WritePacket(bg, Bytes{95}));
  ASSERT_TRUE(server.WritePacket(bg, Bytes{96}));
  for (const Bytes& want : {Writer(kMsgUnimplemented).Uint32(0).Data(),
                            Writer(kMsgUnimplemented).Uint32(1).Data(), Bytes{95}}) {
    got = client.ReadPacket(bg);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  auto algs = client.ServerSigAlgs();
  ASSERT_TRUE(algs);
  EXPECT_NE(std::find(algs->begin(), algs->end(), kSigRSASHA512), algs->end());
  got = client.ReadPacket(bg);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes{96});
  EXPECT_EQ(client.ServerSigAlgs()->size(), algs->size());
}

// Before USERAUTH_SUCCESS the server may update its extensions once.
TEST(Transport, ExtInfoRightBeforeUserauthSuccessIsTaken) {
  auto h = Connect(AcceptAny(), WithKeys({HostKeys()[0]}));
  ASSERT_TRUE(h.client && h.server);
  auto bg = ctx::Background();
  ASSERT_TRUE((*h.server)->WritePacket(bg, Bytes{94}));
  ASSERT_TRUE((*h.server)->WritePacket(bg, ExtInfo("ssh-ed25519")));
  ASSERT_TRUE((*h.server)->WritePacket(bg, Bytes{52}));
  for (const Bytes& want : {Bytes{94}, Bytes{52}}) {
    auto got = (*h.client)->ReadPacket(bg);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ((*h.client)->ServerSigAlgs(), std::vector<std::string>{"ssh-ed25519"});
}

TEST(Transport, RekeysByBytesAndOnRequestWhileDataFlows) {
  ServerConfig sc = WithKeys({HostKeys()[0]});
  ClientConfig cc = AcceptAny();
  cc.RekeyBytes = 256 * 1024;
  auto h = Connect(cc, sc);
  ASSERT_TRUE(h.client && h.server);
  Transport& client = **h.client;
  Transport& server = **h.server;

  // The client reads in the background so re-exchanges started by either
  // side can complete.
  std::atomic<bool> stop{false};
  std::thread client_reader([&] {
    while (!stop) {
      auto p = client.ReadPacket(ctx::Background());
      if (!p) return;
    }
  });
  Bytes msg(32 * 1024, 7);
  msg[0] = 94;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(client.WritePacket(ctx::Background(), msg));
  });
  for (int i = 0; i < 200; ++i) {
    auto got = server.ReadPacket(ctx::Background());
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(*got, msg);
  }
  writer.join();
  EXPECT_GE(client.KeyExchanges(), 10u);
  // The last exchange may still be finishing on the client's reader.
  EXPECT_LE(client.KeyExchanges() - server.KeyExchanges() + 1, 2u);

  // A re-exchange the server asks for, while the server keeps reading.
  std::thread server_reader([&] {
    while (true) {
      auto p = server.ReadPacket(ctx::Background());
      if (!p) return;
    }
  });
  uint64_t before = server.KeyExchanges();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(server.RequestKeyExchange(c));
  EXPECT_EQ(server.KeyExchanges(), before + 1);
  cancel();
  stop = true;
  client.Close();
  server.Close();
  client_reader.join();
  server_reader.join();
}

TEST(Transport, RekeysOnTime) {
  ClientConfig cc = AcceptAny();
  cc.RekeyInterval = std::chrono::milliseconds(20);
  auto h = Connect(cc, WithKeys({HostKeys()[0]}));
  ASSERT_TRUE(h.client && h.server);
  std::thread client_reader([&] {
    while ((*h.client)->ReadPacket(ctx::Background())) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first write after the interval starts a re-exchange before it goes;
  // the server's read runs the exchange.
  auto sent = std::async(std::launch::async,
                         [&] { return (*h.client)->WritePacket(ctx::Background(), Bytes{94}); });
  auto got = (*h.server)->ReadPacket(ctx::Background());
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes{94});
  EXPECT_EQ((*h.server)->KeyExchanges(), 2u);
  (*h.client)->Close();
  client_reader.join();
}

// A host certificate made by ssh-keygen: the server presents it, the
// callback sees it, and the exchange signs with the certified key.
TEST(Transport, HostCertificateReachesTheCallback) {
  vdktest::TempDir dir;
  for (const char* name : {"ca", "host"}) {
    process::Command cmd;
    cmd.name = "ssh-keygen";
    cmd.args = {"-q", "-t", "ed25519", "-N", "", "-f", (dir.Path() / name).string()};
    ASSERT_TRUE(process::Run(ctx::Background(), cmd));
  }
  process::Command sign;
  sign.name = "ssh-keygen";
  sign.args = {"-q",
               "-s",
               (dir.Path() / "ca").string(),
               "-I",
               "host",
               "-h",
               "-n",
               "server.example",
               (dir.Path() / "host.pub").string()};
  ASSERT_TRUE(process::Run(ctx::Background(), sign));
  auto cert = ParseAuthorizedKey(vdktest::ReadFile(dir.Path() / "host-cert.pub"));
  auto key = ParsePrivateKey(vdktest::ReadFile(dir.Path() / "host"));
  auto ca = ParseAuthorizedKey(vdktest::ReadFile(dir.Path() / "ca.pub"));
  ASSERT_TRUE(cert && key && ca);
  auto signer = NewCertSigner(cert->Key, *key);
  ASSERT_TRUE(signer);

  ClientConfig cc;
  cc.HostKeyCallback = [&](const PublicKey& k) -> errors::Status {
    CertCheck check;
    check.CertType = kHostCert;
    check.Principal = "server.example";
    check.IsAuthority = [&](const PublicKey& a) { return a == ca->Key; };
    return CheckCertificate(k, check);
  };
  auto h = Connect(cc, WithKeys({*signer}));
  ASSERT_TRUE(h.client) << h.client.error().Message();
  ASSERT_TRUE(h.server) << h.server.error().Message();
  EXPECT_EQ((*h.client)->Negotiated().HostKey, "ssh-ed25519-cert-v01@openssh.com");
  ASSERT_NE((*h.client)->HostKey().Cert(), nullptr);
}

TEST(Transport, HandshakeFailuresAreClearOnBothSides) {
  auto keys = HostKeys();
  {
    ClientConfig cc;
    cc.HostKeyCallback = [](const PublicKey&) {
      return errors::Status(errors::Fail(errors::New("unknown host")));
    };
    auto h = Connect(cc, WithKeys({keys[0]}));
    ASSERT_FALSE(h.client);
    EXPECT_TRUE(errors::Is(h.client.error(), ErrHostKeyRejected())) << h.client.error().Message();
    EXPECT_NE(h.client.error().Message().find("unknown host"), std::string::npos);
    // The server learns why unless its own last write already found the
    // connection gone.
    ASSERT_FALSE(h.server);
    if (auto d = errors::As<DisconnectError>(h.server.error())) {
      EXPECT_EQ(d->Reason, uint32_t(kDisconnectHostKeyNotVerifiable));
    }
  }
  {
    ClientConfig cc = AcceptAny();
    cc.Ciphers = {kCipherAES128CTR};
    ServerConfig sc = WithKeys({keys[0]});
    sc.Ciphers = {kCipherAES256GCM};
    auto h = Connect(cc, sc);
    ASSERT_FALSE(h.client);
    EXPECT_TRUE(errors::Is(h.client.error(), ErrNoCommonAlgorithm())) << h.client.error().Message();
    ASSERT_FALSE(h.server);
  }
  {
    ClientConfig cc = AcceptAny();
    cc.Ciphers = {"aes128-cbc"};
    auto h = Connect(cc, WithKeys({keys[0]}));
    ASSERT_FALSE(h.client);
    EXPECT_TRUE(errors::Is(h.client.error(), ErrNoCommonAlgorithm()));
  }
}

// A server that answers with fixed bytes: whatever it sends, the client
// ends with a clear error.
TEST(Transport, GarbageFromTheServerEndsTheHandshake) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"not ssh", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"ssh 1", "SSH-1.5-old\r\n"},
      {"endless line", std::string(20000, 'x')},
      {"huge packet length", std::string("SSH-2.0-x\r\n") + std::string("\xff\xff\xff\xf0", 4)},
      {"tiny packet length", std::string("SSH-2.0-x\r\n") + std::string("\x00\x00\x00\x01\x00", 5)},
      {"truncated packet",
       std::string("SSH-2.0-x\r\n") + std::string("\x00\x00\x01\x00\x04\x14", 6)},
      {"padding longer than packet",
       std::string("SSH-2.0-x\r\n") +
           std::string("\x00\x00\x00\x08\x09\x14\x00\x00\x00\x00\x00\x00", 12)},
      {"service message first", std::string("SSH-2.0-x\r\n") +
                                    std::string("\x00\x00\x00\x0c\x0a\x05", 6) +
                                    std::string(10, '\0')},
  };
  for (const auto& c : cases) {
    auto [a, b] = SocketPair();
    ASSERT_TRUE(b->Write(ctx::Background(), AsBytes(c.bytes)));
    b->Close();
    auto [cx, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(10));
    auto t = Transport::NewClient(cx, a, AcceptAny());
    cancel();
    ASSERT_FALSE(t) << c.name;
    EXPECT_FALSE(t.error().Message().empty());
  }
}

// A stream whose writes fail after the first (the version line): the peer
// went away between the version exchange and the key exchange.
class FailsAfterFirstWrite : public Stream {
 public:
  explicit FailsAfterFirstWrite(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    return s_->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ByteView data) override {
    if (writes_++ == 0) return s_->Write(c, data);
    return errors::Fail(errors::SyscallErrno("write", EPIPE));
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<Stream> s_;
  int writes_ = 0;
};

TEST(Transport, AFailedKeyExchangeWriteEndsTheHandshake) {
  auto [a, b] = SocketPair();
  ASSERT_TRUE(b->Write(ctx::Background(), AsBytes("SSH-2.0-x\r\n")));
  auto [cx, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(10));
  auto t = Transport::NewClient(cx, std::make_shared<FailsAfterFirstWrite>(a), AcceptAny());
  cancel();
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Message().find("write"), std::string::npos) << t.error().Message();
}

// Flipping any bit of an encrypted packet on the wire fails its MAC.
TEST(Transport, CorruptedPacketIsAMACError) {
  for (const std::string& cipher : {std::string(kCipherChaCha20Poly1305),
                                    std::string(kCipherAES128GCM), std::string(kCipherAES128CTR)}) {
    SCOPED_TRACE(cipher);
    Bytes key(64, 1), iv(16, 2), mac(64, 3);
    auto seal = detail::NewPacketCipher(cipher, kMACSHA256ETM, key, iv, mac, true);
    auto open = detail::NewPacketCipher(cipher, kMACSHA256ETM, key, iv, mac, false);
    ASSERT_TRUE(seal && open);
    Bytes wire;
    (*seal)->Seal(0, Bytes(100, 9), wire);
    for (size_t i = 0; i < wire.size(); i += 7) {
      auto fresh = detail::NewPacketCipher(cipher, kMACSHA256ETM, key, iv, mac, false);
      Bytes bad = wire;
      bad[i] ^= 0x10;
      size_t first = (*fresh)->LengthBytes();
      auto len = (*fresh)->PacketLength(0, std::span(bad).first(first));
      if (!len) {
        // A length past its bounds is refused before the rest is read.
        EXPECT_TRUE(errors::Is(len.error(), ErrMACMismatch())) << len.error().Message();
        continue;
      }
      if ((*fresh)->RestBytes(*len) + first != bad.size()) continue;
      auto p = (*fresh)->Open(0, bad);
      ASSERT_FALSE(p) << "byte " << i;
      EXPECT_TRUE(errors::Is(p.error(), ErrMACMismatch())) << p.error().Message();
    }
    Bytes copy = wire;
    size_t first = (*open)->LengthBytes();
    auto len = (*open)->PacketLength(0, std::span(copy).first(first));
    ASSERT_TRUE(len);
    auto p = (*open)->Open(0, copy);
    ASSERT_TRUE(p);
    EXPECT_EQ(Bytes(p->begin(), p->end()), Bytes(100, 9));
  }
}

// Every cipher and MAC seals packets of each size class straight from the
// payload, SealedSize bytes each, and our reader opens them in order: each
// packet's keystream and MAC state follow from the packet before.
TEST(PacketCipher, PacketsOfEveryLengthRoundTrip) {
  for (const std::string& cipher : SupportedCiphers()) {
    std::vector<std::string> macs =
        IsAEADCipher(cipher) ? std::vector<std::string>{kMACSHA256} : SupportedMACs();
    const size_t block = cipher == kCipherChaCha20Poly1305 ? 8 : 16;
    for (const std::string& mac : macs) {
      SCOPED_TRACE(cipher + " " + mac);
      Bytes key(64, 1), iv(16, 2), mac_key(64, 3);
      auto seal = detail::NewPacketCipher(cipher, mac, key, iv, mac_key, true);
      auto open = detail::NewPacketCipher(cipher, mac, key, iv, mac_key, false);
      ASSERT_TRUE(seal && open);
      const std::vector<size_t> sizes = {0, 1, block - 1, block, block + 1, 40000, kMaxPayload};
      std::vector<Bytes> payloads;
      Bytes wire;
      std::vector<size_t> ends;
      for (size_t i = 0; i < sizes.size(); ++i) {
        Bytes& payload = payloads.emplace_back(sizes[i]);
        for (size_t j = 0; j < payload.size(); ++j) payload[j] = uint8_t(j * 7 + i);
        const size_t before = wire.size();
        (*seal)->Seal(uint32_t(7 + i), payload, wire);
        EXPECT_EQ(wire.size() - before, (*seal)->SealedSize(payload.size())) << sizes[i];
        ends.push_back(wire.size());
      }
      size_t at = 0;
      for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const uint32_t seq = uint32_t(7 + i);
        const size_t first = (*open)->LengthBytes();
        auto len = (*open)->PacketLength(seq, std::span(wire).subspan(at, first));
        ASSERT_TRUE(len) << len.error().Message();
        const size_t total = first + (*open)->RestBytes(*len);
        ASSERT_EQ(at + total, ends[i]);
        auto p = (*open)->Open(seq, std::span(wire).subspan(at, total));
        ASSERT_TRUE(p) << p.error().Message();
        EXPECT_EQ(Bytes(p->begin(), p->end()), payloads[i]);
        at += total;
      }
    }
  }
}

// A stream that flips one byte of the next write it is armed for (at that
// offset from the write's start, or from its end when negative) and keeps
// the size of the largest write.
class TapStream : public Stream {
 public:
  explicit TapStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  void Arm(long at) { at_ = at; }
  size_t LargestWrite() const { return largest_; }
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    return s_->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ByteView data) override {
    if (data.size() > largest_) largest_ = data.size();
    const long at = at_.exchange(kOff);
    if (at == kOff) return s_->Write(c, data);
    Bytes bad(data.begin(), data.end());
    bad[at < 0 ? size_t(long(bad.size()) + at) : size_t(at)] ^= 0x10;
    return s_->Write(c, bad);
  }
  void Close() override { s_->Close(); }

 private:
  static constexpr long kOff = LONG_MIN;
  std::shared_ptr<Stream> s_;
  std::atomic<long> at_{kOff};
  std::atomic<size_t> largest_{0};
};

// Connects our client over tap to our server, with the client's ciphers and
// MACs narrowed to cipher and mac.
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> ConnectTapped(
    std::shared_ptr<TapStream>& tap, const std::string& cipher, const std::string& mac) {
  auto [a, b] = SocketPair();
  tap = std::make_shared<TapStream>(a);
  ClientConfig cc = AcceptAny();
  cc.Ciphers = {cipher};
  cc.MACs = {mac};
  auto server = std::async(std::launch::async, [b = b] {
    return Transport::NewServer(ctx::Background(), b, WithKeys({HostKeys()[0]}));
  });
  auto client = Transport::NewClient(ctx::Background(), tap, cc);
  auto srv = server.get();
  if (!client || !srv) return {};
  return {std::move(*client), std::move(*srv)};
}

// Many packets at once go out in writes of at most kMaxWriteBuffer, all of
// them, in order.
TEST(Transport, ManyPacketsAtOnceStayWithinTheWriteBuffer) {
  std::shared_ptr<TapStream> tap;
  auto [client, server] = ConnectTapped(tap, kCipherAES128CTR, kMACSHA256);
  ASSERT_TRUE(client && server);
  std::vector<Bytes> packets;
  std::vector<ByteView> views;
  for (int i = 0; i < 24; ++i) {
    Bytes& p = packets.emplace_back(100000 + i, uint8_t(i));
    p[0] = 94;
  }
  for (const Bytes& p : packets) views.push_back(p);
  auto sent = std::async(std::launch::async, [&, &client = client] {
    return client->WritePackets(ctx::Background(), views);
  });
  for (const Bytes& want : packets) {
    auto got = server->ReadPacket(ctx::Background());
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(*got, want);
  }
  ASSERT_TRUE(sent.get());
  EXPECT_LE(tap->LargestWrite(), kMaxWriteBuffer);
  EXPECT_GT(tap->LargestWrite(), kMaxWriteBuffer / 2);
}

// aes128-ctr with hmac-sha2-256 (encrypt-and-MAC, so the length is
// encrypted and checked only with the whole packet): a byte altered on the
// wire anywhere in a packet, its length included, ends the connection with
// the MAC error on both sides, and neither that packet nor any later one
// is delivered.
TEST(Transport, AlteredCtrHmacPacketIsRefusedWithTheMACError) {
  // The packet of a 100-byte payload: length 0-3, padding length 4, payload
  // 5-104, padding 105-111, MAC 112-143.
  const struct {
    const char* what;
    long at;
  } cases[] = {
      {"length, first byte", 0}, {"length, second byte", 1},  {"length, third byte", 2},
      {"length, last byte", 3},  {"padding length", 4},       {"payload, first byte", 5},
      {"payload, middle", 60},   {"payload, last byte", 104}, {"padding", 110},
      {"MAC, first byte", -32},  {"MAC, last byte", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::shared_ptr<TapStream> flip;
    auto [client, srv] = ConnectTapped(flip, kCipherAES128CTR, kMACSHA256);
    ASSERT_TRUE(client && srv);
    Bytes good(50, 1), altered(100, 2), after(70000, 3);
    good[0] = altered[0] = after[0] = 94;
    // All of it fits the socket's buffer; the packet after gives a length
    // made longer the bytes it asks for.
    ASSERT_TRUE(client->WritePacket(ctx::Background(), good));
    flip->Arm(tc.at);
    ASSERT_TRUE(client->WritePacket(ctx::Background(), altered));
    ASSERT_TRUE(client->WritePacket(ctx::Background(), after));
    auto p = srv->ReadPacket(ctx::Background());
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, good);
    for (int i = 0; i < 2; ++i) {
      p = srv->ReadPacket(ctx::Background());
      ASSERT_FALSE(p);
      EXPECT_TRUE(errors::Is(p.error(), ErrMACMismatch())) << p.error().Message();
    }
    auto told = client->ReadPacket(ctx::Background());
    ASSERT_FALSE(told);
    auto d = errors::As<DisconnectError>(told.error());
    ASSERT_TRUE(d) << told.error().Message();
    EXPECT_EQ(d->Reason, kDisconnectMACError);
  }
}

// Padding is drawn from a pool refilled now and then: each packet's still
// has a valid length and bytes of its own, across refills.
TEST(Transport, PacketPaddingIsRandomAcrossPackets) {
  auto none = detail::NewNoneCipher();
  std::array<int, 256> seen{};
  Bytes last_padding;
  for (size_t i = 0; i < 3000; ++i) {
    Bytes wire;
    const Bytes payload(i % 50 + 1, 7);
    none->Seal(0, payload, wire);
    ASSERT_EQ(wire.size() % 8, 0u);
    const size_t len =
        (size_t(wire[0]) << 24) | (size_t(wire[1]) << 16) | (size_t(wire[2]) << 8) | wire[3];
    ASSERT_EQ(len, wire.size() - 4);
    const size_t pad = wire[4];
    ASSERT_GE(pad, 4u);
    ASSERT_EQ(5 + payload.size() + pad, wire.size());
    Bytes padding(wire.end() - long(pad), wire.end());
    EXPECT_NE(padding, last_padding) << "packet " << i;
    for (uint8_t b : padding) ++seen[b];
    last_padding = std::move(padding);
  }
  // Some 15,000 bytes of padding: every byte value turns up.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
}

TEST(Transport, PeerDisconnectAndCloseReachTheOtherSide) {
  auto h = Connect(AcceptAny(), WithKeys({HostKeys()[0]}));
  ASSERT_TRUE(h.client && h.server);
  ASSERT_TRUE((*h.server)->Disconnect(ctx::Background(), kDisconnectByApplication, "bye"));
  auto p = (*h.client)->ReadPacket(ctx::Background());
  ASSERT_FALSE(p);
  auto d = errors::As<DisconnectError>(p.error());
  ASSERT_TRUE(d) << p.error().Message();
  EXPECT_EQ(d->Description, "bye");
  EXPECT_TRUE(errors::Is(p.error(), ErrPeerDisconnected()));
  EXPECT_FALSE((*h.client)->WritePacket(ctx::Background(), Bytes{94}));
  EXPECT_FALSE((*h.server)->WritePacket(ctx::Background(), Bytes{94}));

  // A read blocked on a live transport ends when its context does.
  auto h2 = Connect(AcceptAny(), WithKeys({HostKeys()[0]}));
  ASSERT_TRUE(h2.client && h2.server);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(50));
  auto r = (*h2.client)->ReadPacket(c);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::DeadlineExceeded())) << r.error().Message();
}

// The group a server offers for a group exchange: any size from 2048 to
// 8192 bits and a generator inside it. The group is not proven prime, so an
// 8192-bit one costs no more than a smaller one: an odd composite of that
// size passes, as it would not if a primality proof were run.
TEST(Transport, GroupExchangeChecksSizeAndGeneratorWithoutPrimalityProof) {
  auto bn = [](BIGNUM* b) { return BnPtr(b); };
  auto word = [&](unsigned long w) {
    auto b = bn(BN_new());
    BN_set_word(b.get(), w);
    return b;
  };
  auto pow2_plus1 = [&](int bits) {
    auto b = bn(BN_new());
    BN_set_bit(b.get(), bits - 1);
    BN_add_word(b.get(), 1);
    return b;
  };
  auto safe = bn(BN_get_rfc3526_prime_2048(nullptr));
  auto largest = bn(BN_get_rfc3526_prime_8192(nullptr));
  auto pm1 = bn(BN_dup(safe.get()));
  BN_sub_word(pm1.get(), 1);
  auto composite8192 = pow2_plus1(8192);
  auto small = bn(BN_get_rfc2409_prime_1024(nullptr));
  auto large = pow2_plus1(8200);
  auto even = bn(BN_dup(safe.get()));
  BN_add_word(even.get(), 1);
  auto one = word(1), two = word(2);
  struct Case {
    const char* name;
    const BIGNUM* p;
    const BIGNUM* g;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"rfc 3526 2048-bit group", safe.get(), two.get(), nullptr},
      {"rfc 3526 8192-bit group", largest.get(), two.get(), nullptr},
      {"8192-bit composite, not proven", composite8192.get(), two.get(), nullptr},
      {"1024 bits", small.get(), two.get(), "group has 1024 bits"},
      {"8200 bits", large.get(), two.get(), "group has 8200 bits"},
      {"even modulus", even.get(), two.get(), "group has 2048 bits"},
      {"generator 1", safe.get(), one.get(), "generator out of range"},
      {"generator p-1", safe.get(), pm1.get(), "generator out of range"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = detail::CheckServerGroup(tc.p, tc.g, detail::kGexMin, detail::kGexMax);
    if (!tc.want) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Message().find(tc.want), std::string::npos) << s.error().Message();
    }
  }
}

}  // namespace
}  // namespace ssh
