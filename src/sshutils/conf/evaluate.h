// Per-host evaluation: the settings of one destination from a parsed
// Config. The blocks that apply are merged in file order (the first value
// met wins): the global block always, Host blocks whose patterns match the
// destination, Match blocks that a MatchBlockChecker accepts. When the
// merged settings ask for canonicalisation, the destination is looked up
// under each CanonicalDomains entry through a Resolver and the blocks are
// evaluated a second time against the canonical name.
//
// An evaluation runs on the caller's thread and blocks while "Match exec"
// commands run and the resolver looks names up; a checker and its
// ExpandInfo belong to one evaluation at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "slog/slog.h"
#include "sshutils/conf/expand.h"
#include "sshutils/conf/host.h"

namespace sshutils::conf {

// Name look-ups for canonicalisation.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The name that name's CNAME records lead to, or "" when name is not an
  // alias. Fails when name cannot be looked up.
  virtual errors::Result<std::string> LookupCNAME(const std::string& name) = 0;
  // The addresses of name, as texts. Fails when it has none.
  virtual errors::Result<std::vector<std::string>> LookupHost(const std::string& name) = 0;
};

// The system's resolver (getaddrinfo and its canonical names). Safe from any
// thread; look-ups cannot be cancelled.
Resolver& SystemResolver();

// Decides whether a Match block applies.
class MatchBlockChecker {
 public:
  virtual ~MatchBlockChecker() = default;
  // Whether block (which has Match words) applies. hostname is the
  // destination as the caller gave it, accumulated the settings merged so
  // far.
  virtual bool CheckMatchBlock(std::string_view hostname, const Host& block, Host accumulated) = 0;
  // Which pass runs (false: the first; true: the one after
  // canonicalisation) and the host name it matches against.
  virtual void SetRemoteHostname(bool canonicalized, std::string name) = 0;
};

// The program's checker: "all", "canonical", "final", "host",
// "originalhost", "user", "localuser" and "exec" criteria, each negated by a
// leading "!"; unknown criteria are passed over with their argument. "exec"
// runs its commands directly, without a shell (see splitExec).
class SystemMatchBlockChecker : public MatchBlockChecker {
 public:
  // c bounds the "exec" commands; log gets their failures at debug level.
  SystemMatchBlockChecker(ctx::Context c, std::shared_ptr<ExpandInfo> info,
                          slog::Logger log = slog::Logger());

  bool CheckMatchBlock(std::string_view hostname, const Host& block, Host accumulated) override;
  void SetRemoteHostname(bool canonicalized, std::string name) override;

  ExpandInfo& Info() { return *info_; }
  bool canonicalized() const { return canonicalized_; }

 private:
  // Whether one criterion holds; arg is null for one without argument.
  bool Holds(std::string_view criterion, const std::string* arg, std::string_view hostname,
             const Host& accumulated);
  bool Exec(const std::string& arg, std::string_view hostname, const Host& accumulated);

  ctx::Context ctx_;
  bool canonicalized_ = false;
  std::shared_ptr<ExpandInfo> info_;
  slog::Logger log_;
};

std::unique_ptr<SystemMatchBlockChecker> NewSystemMatchBlockChecker(
    ctx::Context c, std::shared_ptr<ExpandInfo> info);
std::unique_ptr<SystemMatchBlockChecker> NewSystemMatchBlockCheckerWithDbg(
    ctx::Context c, std::shared_ptr<ExpandInfo> info, slog::Logger log);

// The settings for destination name: a Config of one new block whose Host
// words are [name] as given, holding the merged settings without
// CanonicalDomains, CanonicalizeHostname, CanonicalizeFallbackLocal and
// CanonicalizePermittedCNAMEs. Never fails: resolver failures move on to
// the next domain, a failing "exec" makes its criterion false. cfg is not
// changed. Each call uses a fresh checker over a fresh ExpandCtx.
Config GetConfigForHost(const ctx::Context& c, const Config& cfg, std::string_view name,
                        Resolver& resolver = SystemResolver());
// The same; the checker logs through log.
Config GetConfigForHostWithDbg(const ctx::Context& c, const Config& cfg, std::string_view name,
                               const slog::Logger& log, Resolver& resolver = SystemResolver());
// The evaluation with any checker.
Config GetConfigForHostWithMatchBlockChecker(const Config& cfg, std::string_view name,
                                             MatchBlockChecker& checker,
                                             Resolver& resolver = SystemResolver());

// The commands of a "Match exec" argument, each as its words: pieces end at
// blanks, tabs, newlines and "," outside double quotes (a backslash inside
// quotes takes the next character); a piece with an unclosed quote is
// dropped; a "#" outside quotes ends the argument. Each piece is unquoted,
// its \" become ", and it is split again at blanks, tabs and newlines into
// unquoted words. An empty argument has no commands.
std::vector<std::vector<std::string>> splitExec(std::string_view arg);

// Runs the commands in order until one fails: the first word is the program
// (looked up on PATH when it holds no "/"), the others are percent-expanded
// with info. No shell, no standard input, output discarded. A command
// without words fails. Returns the first failure (a process error, or the
// ExitError of a non-zero exit), with the failing command line in *failed.
errors::Status matchExec(const ctx::Context& c, const std::vector<std::vector<std::string>>& cmds,
                         ExpandInfo& info, std::string* failed = nullptr);

}  // namespace sshutils::conf
