#include "sshutils/conf/evaluate.h"

#include <algorithm>

#include "process/process.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/conf/lexer.h"
#include "sshutils/conf/strings.h"
#include "sshutils/match/match.h"

namespace sshutils::conf {
namespace {

using enum YesNoAskAlwaysEtc;

bool HasWords(const std::optional<StringList>& words) { return words && !words->empty(); }

// The words of a criterion's argument: cut at every ",", empty ones kept.
StringList PatternList(std::string_view arg) {
  StringList out;
  while (true) {
    const size_t comma = arg.find(',');
    out.emplace_back(arg.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    arg.remove_prefix(comma + 1);
  }
}

bool MatchesHostPatterns(std::string_view name, const Host& block) {
  return block.Host && match::MatchPatternList(ToLower(name), *block.Host, true);
}

// Whether a CanonicalizePermittedCNAMEs rule lets candidate be replaced by
// its CNAME target: the rule's first field is the source pattern, every
// further field a target pattern.
bool Permits(std::string_view rule, const std::string& candidate, const std::string& target) {
  StringList fields;
  size_t start = 0;
  for (size_t i = 0; i <= rule.size(); ++i) {
    if (i == rule.size() || rule[i] == ':' || rule[i] == ',') {
      if (i > start) fields.emplace_back(rule.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.empty()) return false;
  const StringList targets(fields.begin() + 1, fields.end());
  return match::MatchPattern(ToLower(candidate), ToLower(fields[0])) &&
         match::MatchPatternList(ToLower(target), targets, true);
}

// The canonical name of name under the configured domains, or name itself
// when no domain gives one.
std::string Canonicalize(const std::string& name, const Host& acc, Resolver& resolver) {
  const StringList none;
  const StringList& rules = acc.CanonicalizePermittedCNAMEs.value_or(none);
  for (const std::string& domain : acc.CanonicalDomains.value_or(none)) {
    const std::string candidate = name + "." + domain;
    auto cname = resolver.LookupCNAME(candidate);
    if (cname && !cname->empty()) {
      const bool permitted = std::any_of(rules.begin(), rules.end(), [&](const std::string& r) {
        return Permits(r, candidate, *cname);
      });
      if (permitted) return *cname;
      continue;
    }
    auto addrs = resolver.LookupHost(candidate);
    if (addrs && !addrs->empty()) return candidate;
  }
  return name;
}

bool WantsCanonical(const std::string& name, const Host& acc) {
  const int max_dots = acc.CanonicalizeMaxDots.value_or(kDefaultCanonicalizeMaxDots);
  if (std::count(name.begin(), name.end(), '.') > max_dots) return false;
  if (!acc.CanonicalizeHostname) return false;
  if (*acc.CanonicalizeHostname == Always) return true;
  return *acc.CanonicalizeHostname == Yes && !acc.ProxyCommand && !acc.ProxyJump;
}

std::string CommandLine(const std::vector<std::string>& words, ExpandInfo& info) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) line += ' ';
    line += i == 0 ? words[i] : PercentExpand(words[i], info);
  }
  return line;
}

// The words of text in the word-splitting state with the given separators,
// each unquoted; a word with an unclosed quote is dropped.
StringList SplitWords(std::string_view text, SeparatorTest sep) {
  StringList out;
  Lexer words = lexWords(std::string(text), "", std::move(sep));
  for (Item w = words.nextItem(); w.typ != 0; w = words.nextItem()) {
    if (w.typ == itemValue) out.push_back(DeQuote(w.val));
  }
  return out;
}

}  // namespace

SystemMatchBlockChecker::SystemMatchBlockChecker(ctx::Context c, std::shared_ptr<ExpandInfo> info,
                                                 slog::Logger log)
    : ctx_(std::move(c)), info_(std::move(info)), log_(std::move(log)) {}

std::unique_ptr<SystemMatchBlockChecker> NewSystemMatchBlockChecker(
    ctx::Context c, std::shared_ptr<ExpandInfo> info) {
  return std::make_unique<SystemMatchBlockChecker>(std::move(c), std::move(info));
}

std::unique_ptr<SystemMatchBlockChecker> NewSystemMatchBlockCheckerWithDbg(
    ctx::Context c, std::shared_ptr<ExpandInfo> info, slog::Logger log) {
  return std::make_unique<SystemMatchBlockChecker>(std::move(c), std::move(info), std::move(log));
}

void SystemMatchBlockChecker::SetRemoteHostname(bool canonicalized, std::string name) {
  canonicalized_ = canonicalized;
  info_->SetRemoteHostname(std::move(name));
}

bool SystemMatchBlockChecker::CheckMatchBlock(std::string_view hostname, const Host& block,
                                              Host accumulated) {
  if (!HasWords(block.Match)) return false;
  const StringList& w = *block.Match;
  if (w[0] == "all") return true;
  if (!canonicalized_) {
    for (size_t i = 0; i < w.size(); i += 2) {
      if (w[i] == "canonical") return false;
    }
  }
  if (w.size() >= 2 && (w[0] == "canonical" || w[0] == "!canonical") && w[1] == "all") {
    return true;
  }
  for (size_t i = 0; i < w.size();) {
    std::string criterion = ToLower(w[i]);
    const bool negated = criterion.starts_with('!');
    if (negated) criterion.erase(0, 1);
    if (criterion == "all" || criterion == "canonical" || criterion == "final") {
      if (!Holds(negated ? "!" + criterion : criterion, nullptr, hostname, accumulated)) {
        return false;
      }
      i += 1;
      continue;
    }
    // A criterion whose argument is missing cannot be judged: the block
    // does not apply.
    if (i + 1 >= w.size()) return false;
    const bool known = criterion == "host" || criterion == "originalhost" || criterion == "user" ||
                       criterion == "localuser" || criterion == "exec";
    if (known && Holds(criterion, &w[i + 1], hostname, accumulated) == negated) return false;
    i += 2;
  }
  return true;
}

bool SystemMatchBlockChecker::Holds(std::string_view criterion, const std::string* arg,
                                    std::string_view hostname, const Host& accumulated) {
  if (arg == nullptr) {
    // "all", "canonical" and "final" restrict nothing; negated, "canonical"
    // holds only before canonicalisation and the others never.
    if (criterion == "!canonical") return !canonicalized_;
    return !criterion.starts_with('!');
  }
  if (criterion == "host") {
    return match::MatchPatternList(ToLower(info_->GetRemoteHostname()), PatternList(*arg), true);
  }
  if (criterion == "originalhost") {
    return match::MatchPatternList(ToLower(hostname), PatternList(*arg), true);
  }
  if (criterion == "user") {
    return match::MatchPatternList(info_->GetRemoteUser(), PatternList(*arg), false);
  }
  if (criterion == "localuser") {
    return match::MatchPatternList(info_->GetLocalUser(), PatternList(*arg), false);
  }
  return Exec(*arg, hostname, accumulated);
}

bool SystemMatchBlockChecker::Exec(const std::string& arg, std::string_view hostname,
                                   const Host& accumulated) {
  Host filled = accumulated;
  PopulateDefaults(filled);
  info_->SetDestPort(*filled.Port);
  info_->SetRemoteUser(*filled.User);
  info_->SetOrigHostname(std::string(hostname));

  std::string failed;
  errors::Status st = matchExec(ctx_, splitExec(arg), *info_, &failed);
  if (st) return true;
  auto exit = errors::As<process::ExitError>(st.error());
  if (exit && exit->status.signal == 0) {
    log_.Debug("Match block command exited non-zero", slog::String("command", failed),
               slog::String("error", st.error().Message()));
  } else {
    log_.Debug("Command exited with unknown error", slog::String("command", failed),
               slog::String("error", st.error().Message()));
  }
  return false;
}

std::vector<std::vector<std::string>> splitExec(std::string_view arg) {
  std::vector<std::vector<std::string>> commands;
  if (arg.empty()) return commands;
  const auto piece_sep = [](char32_t r) { return IsBlankTabLF(r) || r == ','; };
  for (std::string piece : SplitWords(arg, piece_sep)) {
    // An escaped quote loses its backslash (erase rather than replace:
    // g++ 12 at -O2 warns falsely of overlapping copies in the latter).
    for (size_t at; (at = piece.find("\\\"")) != std::string::npos;) piece.erase(at, 1);
    commands.push_back(SplitWords(piece, IsBlankTabLF));
  }
  return commands;
}

errors::Status matchExec(const ctx::Context& c, const std::vector<std::vector<std::string>>& cmds,
                         ExpandInfo& info, std::string* failed) {
  for (const auto& words : cmds) {
    if (failed) *failed = CommandLine(words, info);
    if (words.empty()) return errors::Fail(errors::New("empty command"));
    process::Command cmd;
    cmd.name = words[0];
    for (size_t i = 1; i < words.size(); ++i) cmd.args.push_back(PercentExpand(words[i], info));
    cmd.stdin_source = process::Stdin::Null();
    cmd.stdout_sink = process::Sink::Discard();
    cmd.stderr_sink = process::Sink::Discard();
    if (auto out = process::Run(c, std::move(cmd)); !out) return errors::Fail(out.error());
  }
  return {};
}

Config GetConfigForHostWithMatchBlockChecker(const Config& cfg, std::string_view name,
                                             MatchBlockChecker& checker, Resolver& resolver) {
  const std::string n(name);
  auto acc = std::make_shared<Host>();
  acc->Host = StringList{n};

  for (size_t i = 0; i < cfg.size(); ++i) {
    if (!cfg[i]) continue;
    const Host& block = *cfg[i];
    if (i == 0 && !HasWords(block.Host) && !HasWords(block.Match)) {
      UpdateConfig(*acc, block);
    } else if (HasWords(block.Match)) {
      checker.SetRemoteHostname(false, n);
      if (checker.CheckMatchBlock(n, block, *acc)) UpdateConfig(*acc, block);
    } else if (MatchesHostPatterns(n, block)) {
      UpdateConfig(*acc, block);
    }
  }

  if (WantsCanonical(n, *acc)) {
    const std::string canonical = Canonicalize(n, *acc, resolver);
    for (const auto& b : cfg) {
      if (!b) continue;
      if (HasWords(b->Match)) {
        checker.SetRemoteHostname(true, canonical);
        if (checker.CheckMatchBlock(n, *b, *acc)) UpdateConfig(*acc, *b);
      } else if (MatchesHostPatterns(canonical, *b)) {
        UpdateConfig(*acc, *b);
      }
    }
  }

  acc->CanonicalDomains.reset();
  acc->CanonicalizeHostname.reset();
  acc->CanonicalizeFallbackLocal.reset();
  acc->CanonicalizePermittedCNAMEs.reset();
  return Config{acc};
}

Config GetConfigForHostWithDbg(const ctx::Context& c, const Config& cfg, std::string_view name,
                               const slog::Logger& log, Resolver& resolver) {
  auto info = std::make_shared<ExpandCtx>();
  info->OrigHostname = std::string(name);
  SystemMatchBlockChecker checker(c, info, log);
  return GetConfigForHostWithMatchBlockChecker(cfg, name, checker, resolver);
}

Config GetConfigForHost(const ctx::Context& c, const Config& cfg, std::string_view name,
                        Resolver& resolver) {
  return GetConfigForHostWithDbg(c, cfg, name, slog::Logger(), resolver);
}

}  // namespace sshutils::conf
