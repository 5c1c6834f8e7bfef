// The SSH transport layer (RFC 4253), client and server side, over any byte
// stream (stream.h): version exchange, the binary packet protocol, key
// exchange and re-exchange, host key checking, strict key exchange and
// extension negotiation (RFC 8308). Above it, user authentication and the
// connection protocol send and receive their messages as packet payloads.
//
// Threads: WritePacket may be called from any number of threads at once
// (packets go out whole, in the order the calls take the send lock).
// ReadPacket must be called by one thread at a time, and something must keep
// reading: key re-exchanges run inside ReadPacket, and while one is under
// way, WritePacket waits, except on the thread that reads: what it sends
// then is queued and goes out right after our NEWKEYS (RFC 4253 7.1), so
// that it never waits for an exchange only it can finish. Close and
// Disconnect may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/keys.h"
#include "ssh/signer.h"
#include "ssh/stream.h"
#include "ssh/wire.h"

namespace ssh {

namespace detail {
class PacketCipher;

// Sealed packets waiting for one write of the stream: room that grows as
// needed up to a cap and is never cleared or zeroed, since each packet is
// written over it whole.
class OutBuffer {
 public:
  explicit OutBuffer(size_t cap) : cap_(cap) {}
  // Room for n more bytes at the end; null when the buffer holds packets
  // already and n more would pass the cap.
  uint8_t* Append(size_t n);
  ByteView View() const { return {buf_.get(), len_}; }
  bool Empty() const { return len_ == 0; }
  void Clear() { len_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t room_ = 0, len_ = 0;
  const size_t cap_;
};
}  // namespace detail

// Our identification string when a configuration gives none.
inline constexpr char kDefaultVersion[] = "SSH-2.0-VDK";
// Re-exchange keys after this much data in either direction (RFC 4344
// advises well before 2^(blocksize/4) blocks).
inline constexpr uint64_t kDefaultRekeyBytes = uint64_t(1) << 30;
// ... or after this long.
inline constexpr std::chrono::hours kDefaultRekeyInterval{1};
// The largest payload WritePacket sends.
inline constexpr size_t kMaxPayload = 256 * 1024 - 256;
// The most sealed packets wait for one write of the stream: a writer with
// more to send writes what it has sealed first, so that a slow network holds
// no more than this in the transport.
inline constexpr size_t kMaxWriteBuffer = 512 * 1024;
// What the reading thread may queue while a key exchange it has to finish is
// under way (its replies to the peer's messages); past it the peer, which
// keeps sending other messages instead of its KEXINIT, is cut off.
inline constexpr size_t kMaxHeldBytes = 4 * 1024 * 1024;
// Lines a server may send before its version line, and their length.
inline constexpr size_t kMaxBannerLines = 1024;
inline constexpr size_t kMaxVersionLineLength = 8192;

// Disconnect reason codes (RFC 4253 section 11.1).
enum DisconnectReason : uint32_t {
  kDisconnectProtocolError = 2,
  kDisconnectKeyExchangeFailed = 3,
  kDisconnectMACError = 5,
  kDisconnectServiceNotAvailable = 7,
  kDisconnectHostKeyNotVerifiable = 9,
  kDisconnectByApplication = 11,
};

// The peer ended the connection with SSH_MSG_DISCONNECT. Found with
// errors::As; its error also wraps ErrPeerDisconnected.
struct DisconnectError {
  uint32_t Reason = 0;
  std::string Description;
  std::string Error() const;
};
const errors::Error& ErrPeerDisconnected();  // "ssh: peer disconnected"
// The transport was closed (by Close, Disconnect, or a fatal error before).
const errors::Error& ErrTransportClosed();  // "ssh: transport closed"
// The peer broke the protocol (an unexpected message, a bad version line).
const errors::Error& ErrProtocol();  // "ssh: protocol error"
// The host key callback refused the server's key.
const errors::Error& ErrHostKeyRejected();  // "ssh: host key rejected"

// Decides whether to trust the server's host key (or certificate). A failure
// ends the handshake; its error is returned, wrapped with ErrHostKeyRejected.
using HostKeyCallbackFunc = std::function<errors::Status(const PublicKey& key)>;

// What both sides configure. Empty lists take the defaults of algorithms.h;
// names this package does not support make the handshake fail.
struct TransportConfig {
  // Our identification string, without the line end; must start "SSH-2.0-".
  std::string Version = kDefaultVersion;
  std::vector<std::string> KeyExchanges;
  std::vector<std::string> Ciphers;
  std::vector<std::string> MACs;
  std::vector<std::string> HostKeyAlgorithms;
  // 0 takes kDefaultRekeyBytes.
  uint64_t RekeyBytes = 0;
  // Zero takes kDefaultRekeyInterval; Duration::max() never re-exchanges on
  // time.
  ctx::Duration RekeyInterval{0};
};

struct ClientConfig : TransportConfig {
  // Required.
  HostKeyCallbackFunc HostKeyCallback;
  // Sees each line the server sends before its version line (without the
  // line end). May be empty.
  std::function<void(std::string_view line)> BannerLine;
};

struct ServerConfig : TransportConfig {
  // At least one. The host key algorithms offered follow from these keys
  // (narrowed by HostKeyAlgorithms when set).
  std::vector<std::shared_ptr<Signer>> HostKeys;
  // Lines sent before the version line (none may start with "SSH-").
  std::vector<std::string> BannerLines;
  // The "server-sig-algs" extension sent to clients that ask for extension
  // negotiation; empty takes the signature algorithms this package verifies
  // (no SHA-1).
  std::vector<std::string> ServerSigAlgs;
};

// What ties an agent connection to one hop (OpenSSH's
// "session-bind@openssh.com"): the server's host key, the session
// identifier and the server's signature over it from the first exchange.
struct SessionBinding {
  PublicKey HostKey;
  Bytes SessionID;
  Signature ExchangeSignature;
};

// What the last key exchange chose.
struct Algorithms {
  std::string Kex;
  std::string HostKey;
  std::string CipherClientToServer, CipherServerToClient;
  std::string MACClientToServer, MACServerToClient;  // "" for AEAD ciphers
};

class Transport {
 public:
  // Exchanges versions and keys over stream as the client, and checks the
  // host key with the callback. Fails with the stream's error, the context's
  // error, ErrProtocol, ErrNoCommonAlgorithm, ErrHostKeyRejected or a key
  // exchange error; the stream is closed on failure.
  static errors::Result<std::unique_ptr<Transport>> NewClient(const ctx::Context& c,
                                                              std::shared_ptr<Stream> stream,
                                                              ClientConfig config);
  // The same as the server, signing with a host key of the configuration.
  static errors::Result<std::unique_ptr<Transport>> NewServer(const ctx::Context& c,
                                                              std::shared_ptr<Stream> stream,
                                                              ServerConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one packet. Waits while a key exchange is under way. Fails with
  // ErrTransportClosed (or the error that broke the transport), the
  // context's error, or the stream's error (which breaks the transport).
  errors::Status WritePacket(const ctx::Context& c, ByteView payload);
  // Sends the packets in order, in one write of the stream, as WritePacket
  // sends each (a failure may leave the later ones unsent).
  errors::Status WritePackets(const ctx::Context& c, std::span<const ByteView> payloads);
  // Sends an answer to a request of the peer as WritePacket does, but never
  // waits for a key exchange of ours: while one is under way, it is held
  // with what the reading thread sends then, and goes out right after our
  // NEWKEYS. For a thread the reading thread may wait for (it finishes the
  // exchange): answers are few and small, and the peer's KEXINIT is due.
  errors::Status WriteAnswer(const ctx::Context& c, ByteView payload);

  // The next packet for the layers above: transport messages (ignore,
  // debug, key exchange, extension info) are handled here and not returned.
  // A disconnect from the peer fails with a DisconnectError; a protocol
  // error, a bad MAC or a malformed packet sends a disconnect, closes the
  // transport and fails. The end of c also closes the transport, since a
  // packet may have been half read: give it the connection's context. Once
  // it failed, it keeps failing with that error.
  errors::Result<Bytes> ReadPacket(const ctx::Context& c);

  // Starts a key re-exchange and waits until it is done (which needs
  // ReadPacket running on another thread). Fails as WritePacket does.
  errors::Status RequestKeyExchange(const ctx::Context& c);

  // Sends SSH_MSG_DISCONNECT and closes. Not an error if already closed.
  errors::Status Disconnect(const ctx::Context& c, uint32_t reason, std::string_view description);
  // Closes the stream; blocked calls fail with ErrTransportClosed.
  void Close();

  bool IsClient() const { return is_client_; }
  const std::string& ClientVersion() const { return client_version_; }
  const std::string& ServerVersion() const { return server_version_; }
  // The first exchange hash, which identifies the session.
  const Bytes& SessionID() const { return session_id_; }
  // The server's host key (client side) or ours (server side).
  PublicKey HostKey() const;
  // The first exchange's host key, session identifier and the server's
  // signature (client side; the signature is empty on the server side).
  SessionBinding Binding() const;
  Algorithms Negotiated() const;
  // Completed key exchanges (the first included).
  uint64_t KeyExchanges() const;
  // Whether strict key exchange is in force.
  bool StrictKex() const { return strict_; }
  // Extensions the peer sent in SSH_MSG_EXT_INFO, by name.
  std::map<std::string, Bytes> Extensions() const;
  // The peer's "server-sig-algs", or nullopt when it sent none.
  std::optional<std::vector<std::string>> ServerSigAlgs() const;

 private:
  struct Config;
  Transport(bool is_client, std::shared_ptr<Stream> stream, std::shared_ptr<const Config> config);

  errors::Status Handshake(const ctx::Context& c);
  // Reads one packet and handles it when it is a transport message (a whole
  // key exchange when it is a KEXINIT): returns nullopt then, else the
  // packet for the layers above.
  errors::Result<std::optional<Bytes>> Step(const ctx::Context& c);
  errors::Status ExchangeVersions(const ctx::Context& c);
  errors::Result<std::string> ReadVersionLine(const ctx::Context& c);

  // Reads until at least n bytes wait in rbuf_ from rpos_ on.
  errors::Status Buffered(const ctx::Context& c, size_t n);
  errors::Result<Bytes> ReadRawPacket(const ctx::Context& c);
  errors::Status WriteRaw(const ctx::Context& c, ByteView payload);
  // Seals the payloads in order with the current keys, straight into the
  // write buffer, and writes them: one write of the stream for each
  // kMaxWriteBuffer bytes at most. Called with write_mu_ held.
  errors::Status SealAndWriteLocked(const ctx::Context& c, std::span<const ByteView> payloads);
  // WritePackets; with hold, the packets wait for no key exchange (as the
  // reading thread's never do).
  errors::Status WritePacketsHeld(const ctx::Context& c, std::span<const ByteView> payloads,
                                  bool hold);
  // Sends packets under the send lock, after the checks of WritePacket.
  errors::Status WriteChecked(const ctx::Context& c, std::span<const ByteView> payloads);
  // Sends what the reading thread queued during the exchange. Called with
  // write_mu_ held, right after our NEWKEYS.
  errors::Status FlushHeldLocked(const ctx::Context& c);
  // Sends our KEXINIT unless it is out already. Called with mu_ held.
  errors::Status SendKexInitLocked(const ctx::Context& c, std::unique_lock<std::mutex>& lock);
  errors::Status RunKex(const ctx::Context& c, Bytes peer_kexinit);
  errors::Result<Bytes> ReadKexPacket(const ctx::Context& c);
  errors::Status HandleExtInfo(ByteView payload);
  // Answers the packet just read with SSH_MSG_UNIMPLEMENTED.
  errors::Status SendUnimplemented(const ctx::Context& c);
  bool RekeyDueLocked() const;
  // Records a fatal error: tells the peer why (when reason is not 0), closes
  // the stream, and returns the error that later calls will see.
  errors::Error Fail(const ctx::Context& c, errors::Error err, uint32_t reason);

  const bool is_client_;
  const std::shared_ptr<Stream> stream_;
  const std::shared_ptr<const Config> config_;
  std::string client_version_, server_version_;
  Bytes session_id_;
  Signature session_signature_;  // client side: the server's, of the first exchange
  bool strict_ = false;
  bool peer_wants_ext_info_ = false;

  // Reader side (the thread in ReadPacket).
  std::atomic<std::thread::id> reader_{};
  // Packets the reading thread (or WriteAnswer) sent while our KEXINIT was
  // out, and their size; under mu_.
  std::vector<Bytes> held_;
  size_t held_bytes_ = 0;
  std::unique_ptr<detail::PacketCipher> in_;
  uint32_t in_seq_ = 0;
  // Left as it comes from the allocator: only the part the stream fills is
  // ever touched (a leg that carries little keeps most of it unmapped).
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rcap_ = 0;
  size_t rpos_ = 0, rend_ = 0;
  // EXT_INFO placement (client side): the next packet is the first after
  // the first NEWKEYS; a later one held until USERAUTH_SUCCESS follows.
  bool ext_info_window_ = false;
  bool second_ext_info_seen_ = false;
  Bytes pending_ext_info_;

  // Writer side.
  std::mutex write_mu_;
  std::unique_ptr<detail::PacketCipher> out_;
  uint32_t out_seq_ = 0;
  detail::OutBuffer wbuf_{kMaxWriteBuffer};

  // Key exchange state, shared (mu_ before write_mu_).
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool kexinit_sent_ = false;  // ours is out and NEWKEYS is not: writers wait
  Bytes our_kexinit_;
  errors::Error fatal_;
  uint64_t bytes_since_kex_ = 0;
  ctx::TimePoint last_kex_;
  uint64_t kex_count_ = 0;
  Algorithms algorithms_;
  PublicKey host_key_;
  std::map<std::string, Bytes> extensions_;
};

}  // namespace ssh
