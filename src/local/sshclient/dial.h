// Dialling an ssh_config alias: choosing and expanding its block, asking
// its broker to create the login user when the block says so, opening the
// hop's byte stream (TCP, a channel or nc through the previous hop, or a
// local ProxyCommand) and building the client over it. A block whose
// ProxyCommand is the internal JSON form is reached through the previous
// alias it names, which is dialled and connected first, recursively, so one
// call builds the whole chain of bastions. No SSH is spoken to the target
// itself until the caller connects the returned client.
//
// Ownership: the returned client owns its stream, and through it the whole
// chain below it: each hop's stream owns the previous hop's connection and
// client, so closing the last client closes every hop and releases every
// earlier client's agent connection and threads.
//
// Threads: a dial runs on the caller's thread (earlier hops' prompts too,
// one after another); calls may run at once and share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/sshclient/client.h"
#include "sshutils/conf/host.h"

namespace local::sshclient {

// The deepest chain dialled: JSON ProxyCommands that name each other in a
// cycle would otherwise recurse without end.
inline constexpr int kMaxHops = 32;

// The console callbacks: one authentication entry on the controlling
// terminal (or the logging one without a terminal) for passwords,
// keyboard-interactive questions, host-key decisions and warnings; the
// default key source; host-key checking never waived; no host-key or banner
// callback. Fails only when the entry cannot be made.
errors::Result<Callbacks> DefaultCallbacks();

// The block for alias: its merged settings in configs, the client defaults
// in every unset setting, then its paths and commands expanded with the
// alias's facts. A record of its own (configs is not changed). Never fails.
std::unique_ptr<sshutils::conf::Host> GetConfigForHost(const ctx::Context& c,
                                                       const std::string& alias,
                                                       const sshutils::conf::Config& configs);

// DialWithCallbacks with DefaultCallbacks.
errors::Result<std::unique_ptr<InProcessClient>> Dial(const ctx::Context& c,
                                                      const std::string& alias,
                                                      const sshutils::conf::Config& configs,
                                                      bool proxy_mode);

// A dialled, not yet connected client for alias: the stream to the block's
// HostName (the alias when unset or empty) and Port (22 when unset or 0),
// after the on-demand user creation the block asks for. Earlier hops of a
// chain always use their own DefaultCallbacks: callbacks apply to this hop
// only. Whatever a failed dial opened is closed again.
errors::Result<std::unique_ptr<InProcessClient>> DialWithCallbacks(
    const ctx::Context& c, const std::string& alias, const sshutils::conf::Config& configs,
    bool proxy_mode, Callbacks callbacks);

namespace detail {

// The hop's stream to address and port by the block's ProxyCommand: unset,
// empty or "none" (any case, blanks around it ignored) dials TCP; a stored
// text beginning with "{" goes through the previous hop it names; anything
// else runs as a local command. depth counts the hops dialled above this
// one.
errors::Result<std::shared_ptr<ssh::Stream>> dialConn(const ctx::Context& c,
                                                      const sshutils::conf::Host& block,
                                                      const sshutils::conf::Config& configs,
                                                      const std::string& address, uint32_t port,
                                                      bool proxy_mode, int depth = 0);

// A TCP connection to host and port (an IPv6 literal is bracketed when
// joined); each resolved address is tried in turn. c ends the attempt; there
// is no time limit of its own. The stream reports its two addresses.
errors::Result<std::shared_ptr<ssh::Stream>> DialTCP(const ctx::Context& c, const std::string& host,
                                                     uint32_t port);

}  // namespace detail

}  // namespace local::sshclient
