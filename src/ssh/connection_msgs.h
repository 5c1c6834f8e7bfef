// Payloads of the common channel types and requests of the connection
// protocol (RFC 4254 and the OpenSSH extensions), built and parsed strictly.
// Connection carries every payload as bytes; these give them names.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"
#include "ssh/wire.h"

namespace ssh {

// Channel types.
inline constexpr char kChannelSession[] = "session";
inline constexpr char kChannelDirectTCPIP[] = "direct-tcpip";
inline constexpr char kChannelForwardedTCPIP[] = "forwarded-tcpip";
inline constexpr char kChannelDirectStreamLocal[] = "direct-streamlocal@openssh.com";
inline constexpr char kChannelForwardedStreamLocal[] = "forwarded-streamlocal@openssh.com";
inline constexpr char kChannelAuthAgent[] = "auth-agent@openssh.com";

// Requests of the OpenSSH Unix-socket forwarding extension (global, with the
// socket path as one string) and the "env" channel request.
inline constexpr char kRequestStreamLocalForward[] = "streamlocal-forward@openssh.com";
inline constexpr char kRequestCancelStreamLocalForward[] = "cancel-streamlocal-forward@openssh.com";
inline constexpr char kRequestEnv[] = "env";

// "direct-tcpip" and "forwarded-tcpip" open data: the address to connect
// to (or that was connected to), and where the connection came from.
struct TCPIPData {
  std::string Host;
  uint32_t Port = 0;
  std::string OriginHost;
  uint32_t OriginPort = 0;
  Bytes Marshal() const;
};
errors::Result<TCPIPData> ParseTCPIPData(ByteView data);

// "forwarded-streamlocal@openssh.com" open data: the socket path that was
// connected to, and a reserved string.
struct ForwardedStreamLocalData {
  std::string SocketPath;
  std::string Reserved0;
  Bytes Marshal() const;
};
errors::Result<ForwardedStreamLocalData> ParseForwardedStreamLocalData(ByteView data);

// "env": a variable's name and value.
struct EnvRequest {
  std::string Name;
  std::string Value;
  Bytes Marshal() const;
};
errors::Result<EnvRequest> ParseEnvRequest(ByteView data);

// "pty-req": terminal name, size in characters and pixels, and the encoded
// terminal modes (opcode/argument pairs ending in 0).
struct PtyRequest {
  std::string Term;
  uint32_t Columns = 0, Rows = 0, WidthPx = 0, HeightPx = 0;
  Bytes Modes;
  Bytes Marshal() const;
};
errors::Result<PtyRequest> ParsePtyRequest(ByteView data);

// "window-change".
struct WindowChange {
  uint32_t Columns = 0, Rows = 0, WidthPx = 0, HeightPx = 0;
  Bytes Marshal() const;
};
errors::Result<WindowChange> ParseWindowChange(ByteView data);

// "exit-signal": the signal name without "SIG", whether core was dumped, a
// message and its language tag.
struct ExitSignal {
  std::string Signal;
  bool CoreDumped = false;
  std::string Message, Language;
  Bytes Marshal() const;
};
errors::Result<ExitSignal> ParseExitSignal(ByteView data);

// Payloads of one string ("exec" command, "subsystem" name, "signal" name,
// a streamlocal path) and of one uint32 ("exit-status").
Bytes StringPayload(std::string_view s);
errors::Result<std::string> ParseStringPayload(ByteView data);
Bytes Uint32Payload(uint32_t v);
errors::Result<uint32_t> ParseUint32Payload(ByteView data);

// "tcpip-forward" and "cancel-tcpip-forward": the address and port to bind
// (port 0: the server picks one and answers with it as a uint32).
struct ForwardRequest {
  std::string Address;
  uint32_t Port = 0;
  Bytes Marshal() const;
};
errors::Result<ForwardRequest> ParseForwardRequest(ByteView data);

}  // namespace ssh
