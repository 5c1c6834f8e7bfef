// The value types of ssh_config settings: sizes, durations, rekey limits,
// host and port, forwarding rules and ControlPersist. A value read from text
// keeps that text and prints it back unchanged, so a configuration that is
// read and written again keeps the user's way of writing it; a value made in
// memory prints in a normal form. Parse failures are LexemeErrors carrying
// only their message (the readers add file and line). Values hold no shared
// state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/errors.h"

namespace sshutils::conf {

// Trims white space, then removes one leading and one trailing double quote
// when present. Quotes elsewhere and blanks inside the quotes stay.
std::string DeQuote(std::string_view s);

// An amount of bytes. V -1 means no amount of its own is set.
struct Size {
  int64_t V = 0;
  std::optional<std::string> original;

  // Digits with an optional k, m or g (any case; the last letter wins
  // wherever it stands). Fails on any other character, on no digits, and on
  // an amount beyond the signed 64-bit range.
  errors::Status Parse(std::string_view text);
  std::string String() const;
  // V as an unsigned count; 0 for -1.
  uint64_t Bytes() const;
};

// A span of time in nanoseconds. V -1 stands for "none" (RekeyLimit) and
// "no" (ControlPersist).
struct Duration {
  int64_t V = 0;
  std::optional<std::string> original;

  // Numbers each followed by a unit w, d, h, m or s (any case); a final
  // number without unit is seconds. Fails on an empty text, any other
  // character (blanks too), a unit without digits, and a total beyond the
  // signed 64-bit range of nanoseconds.
  errors::Status Parse(std::string_view text);
  // The original text, or "1d1h"-style units from weeks down; "" for zero
  // or less.
  std::string String() const;
  // Whole seconds, cut toward zero (-1 gives 0).
  int64_t Seconds() const;
};

struct RekeyLimit {
  std::optional<Size> size;          // present after Parse
  std::optional<Duration> duration;  // present when a second word was given

  // One or two words: a size, then a duration or "none" (any case). Fails on
  // no words, on more than two, and on a bad size or duration.
  errors::Status Parse(std::string_view text);
  std::string String() const;
  // The byte threshold; 0 when no size or its V is -1.
  uint64_t Bytes() const;
  // -1 when no duration, else the duration's Seconds ("none" gives 0).
  int64_t Seconds() const;
};

// An address and port. A wildcard address ("", "*", "0.0.0.0", "::") leaves
// Host empty and sets Wildcard.
struct HostPort {
  std::string Host;
  int Port = 0;
  bool Wildcard = false;

  // "port", "host:port", "[v6]:port", ":port". The port is any integer (no
  // range check). Fails on a bad address form or a non-numeric port.
  errors::Status Parse(std::string_view text);
  std::string String() const;
};

// One side of a forward given as a Unix-domain socket path.
struct UnixSocketForwardPart {
  std::string UnixSocket;
  std::string String() const { return UnixSocket; }
};

using ForwardPart = std::variant<HostPort, UnixSocketForwardPart>;
std::string ForwardPartString(const ForwardPart& p);

// One forwarding rule: "listen connect".
struct Forward {
  ForwardPart Listen;
  ForwardPart Connect;

  // Exactly two words; each a socket path (starting with "/") or a host and
  // port; the connect side must name an address.
  errors::Status Parse(std::string_view text);
  std::string String() const;
};

// "no" (V -1), "yes" (V 0) or a duration.
struct ControlPersist {
  Duration duration;

  errors::Status Parse(std::string_view text);
  std::string String() const;
  int64_t Seconds() const { return duration.Seconds(); }
};

}  // namespace sshutils::conf
