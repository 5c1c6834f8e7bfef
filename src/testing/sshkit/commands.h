// The commands of sshkit, the test harness that drives the program's SSH
// stores and agents from outside a test binary, so real tools (ssh-add, ssh,
// sha1sum) and several processes can meet them. Each command takes its
// arguments after its name, writes its result on stdout and its error on
// stderr, and returns the process's exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "ssh/client.h"
#include "sshutils/conf/host.h"

namespace sshkit {

using Args = std::vector<std::string>;

// ssh-import [--hold] DIR CERT KEY: stores the certificate file CERT and
// the private key file KEY in the credential store on DIR; prints the
// credential id. With --hold, then holds it as a run does until standard
// input ends, and removes the run's files (RemoveRunFiles).
int SSHImport(const Args& args);
// known-hosts-import DIR EXPIRES LINES-FILE: imports the lines of LINES-FILE
// (without their line feeds) with EXPIRES (RFC 3339) into the known_hosts
// store on DIR; prints the id.
int KnownHostsImport(const Args& args);
// sweep ssh|known_hosts DIR TIME: removes what expired before TIME (RFC
// 3339) from that store.
int Sweep(const Args& args);

// agent SOCKET [--local] KEY...: serves an in-memory keyring holding the
// identity files KEY on the Unix socket SOCKET, joined after it with the
// agent SSH_AUTH_SOCK names under --local, until SIGTERM or SIGINT. Prints
// SOCKET once it listens.
int Agent(const Args& args);

// resolve-cache DATA ACCOUNT set-server|set-methods NAME FILE, or
// get-server|get-methods NAME: the resolution cache of ACCOUNT under the
// Data directory DATA (5-minute entries); a get prints the JSON form.
int ResolveCache(const Args& args);

// bridge-hostkey NAME: the bridge's host key for NAME in the Data directory
// (from HOME), made when missing; prints its public key line.
int BridgeHostkey(const Args& args);
// known-hosts-add [--hash] FILE HOST[,HOST...] PUBKEY-FILE: records the key
// for the hosts in FILE on one line, or with --hash each host hashed on a
// line of its own.
int KnownHostsAdd(const Args& args);
// known-hosts-check FILE NAME PORT ADDR KEY-FILE: checks the key for NAME
// reached at ADDR ("-", an IP, or IP:PORT) with a block of that Port whose
// UserKnownHostsFile is FILE; prints the prompt status number.
int KnownHostsCheck(const Args& args);

// ask-password USER TARGET SECRET: the console's password prompt for USER
// at TARGET, with a check that accepts SECRET only (three refusals end it);
// prints "accepted".
int AskPassword(const Args& args);
// ask-hostkey STATUS: the console's host-key decision for host "srv1" at
// "192.0.2.7:22", fingerprint "SHA256:test", type "ssh-ed25519", entries in
// "/tmp/known_hosts" at lines 3 (host) and 4 (address); prints "accept" or
// "refuse".
int AskHostkey(const Args& args);

// ssh [-F CONFIG] [--upload BYTES] ALIAS -- CMD...: dials ALIAS through its
// hop chain in CONFIG with the console callbacks, runs CMD (its words
// shell-joined), relays its output and exits with its status; --upload
// sends CMD that many zero bytes on its standard input.
int SSH(const Args& args);

// gateway-ssh [-F CONFIG] [--upload BYTES] [--via ALIAS] --gateway HOST:PORT
// --pin FILE... --cert FILE --key FILE --mode MODE --hops TEXT [--vaulted]
// TARGET -- CMD...: SSH carried by the gateway's stream (pinned to the PEM
// certificates FILE, authenticated with the client certificate and key;
// --via: dialled through a local forward over ALIAS's hop chain; --vaulted:
// a vaulted-password login, which needs the gateway's support), logging in
// with the user and keys of TARGET's block; banners on stderr; relays CMD's
// output and exits with its status.
int GatewaySSH(const Args& args);
// gateway-rdp [-F CONFIG] [--via ALIAS] --gateway HOST:PORT --pin FILE...
// --cert FILE --key FILE --hops TEXT [--vaulted]: the gateway's RDP stream
// in mode "forward" with its handshake (credential questions at the
// console); prints "prompted=%t user=%s cert=<SHA-256 of the launch
// certificate's DER, hex>", then relays standard input to the stream and
// the stream to standard output until either ends.
int GatewayRDP(const Args& args);

// forward [-F CONFIG] ALIAS DEST: dials ALIAS through its hop chain and
// forwards a local port on 127.0.0.1 to DEST ("host:port") through it;
// prints the listen address on one line, serves until SIGTERM or SIGINT,
// and exits 0 once every connection has been closed and joined.
int Forward(const Args& args);

// Runs command on a new session of conn, copies its output to stdout and
// returns its exit status (1 with a message when it has none). With upload
// above 0, that many zero bytes go to the command's standard input meanwhile,
// then its end; a failed upload fails the run.
int RunCommand(const ctx::Context& c, ssh::Client& conn, const std::string& command,
               uint64_t upload = 0);
// The optional "--upload BYTES" at args[*i] (moving *i past it); false with
// *err when BYTES is not a number.
bool UploadFlag(const Args& args, size_t* i, uint64_t* upload, std::string* err);

// bridge [-F CONFIG] [--trust always|ask|never] [--account
// ID,TEAM,USER,URL,TOKEN] ALIAS: the ProxyCommand bridge on standard input
// and output, dialling ALIAS through its hop chain in-process, with --trust
// as the alias's client-trust-forwarding setting, the account and an API
// client for URL with TOKEN behind the trust-forwarding server, and vdk.conf
// of the HOME read as vdk reads it. Exits 0 when the bridge ends cleanly.
int Bridge(const Args& args);

// A leading "-F CONFIG" of args: the file parsed into *cfg and *next set
// to the index after it (0 without the flag); false with *err when the file
// cannot be parsed.
bool ConfigFlag(const Args& args, size_t* next, sshutils::conf::Config* cfg, std::string* err);

// Prints "sshkit: <message>" on stderr and returns 1.
int Fail(const std::string& message);
// The whole file, or an error message in *err.
bool ReadWhole(const std::string& path, std::string* out, std::string* err);

}  // namespace sshkit
