// Feeds arbitrary bytes to the ssh_config scanner and parser (with an
// in-memory file system, so Include never touches the disk), to the value
// types and to the pattern matcher; a parsed Config goes through the writer,
// the validation, the filter, the evaluation and the percent expansion.
// Checked: no crash, no hang, every scan ends, a value read from text prints
// back as written, every parse ends in a Config that starts with the global
// block or in an error, an evaluation gives one block, and text that passes
// validation holds no carriage return.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "errors/syserr.h"
#include "sshutils/conf/evaluate.h"
#include "sshutils/conf/expand.h"
#include "sshutils/conf/lexer.h"
#include "sshutils/conf/parser.h"
#include "sshutils/conf/validate.h"
#include "sshutils/conf/values.h"
#include "sshutils/conf/writer.h"
#include "sshutils/match/match.h"

namespace {

using namespace sshutils::conf;

// Match blocks apply by a fixed rule: a fuzzed "exec" is never run.
class NoExecChecker : public MatchBlockChecker {
 public:
  bool CheckMatchBlock(std::string_view, const Host& block, Host) override {
    return block.Match->size() % 2 == 0;
  }
  void SetRemoteHostname(bool, std::string) override {}
};

// Every name is an alias of "alias.example", which has an address.
class FixedResolver : public Resolver {
 public:
  errors::Result<std::string> LookupCNAME(const std::string&) override {
    return std::string("alias.example");
  }
  errors::Result<std::vector<std::string>> LookupHost(const std::string&) override {
    return std::vector<std::string>{"192.0.2.1"};
  }
};

[[noreturn]] void Fail(std::string_view input, const char* what) {
  std::fprintf(stderr, "sshconfig_fuzzer: %s for input %.*s\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// "self" is the input itself (nesting up to the bound), "missing" does not
// exist, "denied" cannot be read; anything else is a small fixed text.
Lexer Scan(const std::string& text) {
  auto opener = [text](const std::string& path) -> errors::Result<std::string> {
    if (path == "self") return text;
    if (path == "missing") return errors::Fail(errors::PathErrno("open", path, ENOENT));
    if (path == "denied") return errors::Fail(errors::PathErrno("open", path, EACCES));
    return std::string("User inc\nHost inc\n  Port 2\n");
  };
  auto globber = [](const std::string& pattern,
                    const std::string&) -> errors::Result<std::vector<std::string>> {
    return std::vector<std::string>{pattern};
  };
  return lexWithOpener(text, "cfg", opener, globber);
}

template <class T>
void PrintsBack(std::string_view input, std::string_view text) {
  T v;
  if (v.Parse(text) && v.String() != text) Fail(input, "value does not print back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  Lexer l = Scan(input);
  // Every item consumes input or ends the scan; a bound far above any input
  // size catches a scanner that stops making progress.
  size_t items = 0;
  while (l.nextItem().typ != 0) {
    if (++items > 64 * (size + 16) * (kMaxIncludedFiles + 1)) Fail(input, "scan does not end");
  }

  for (bool keep : {false, true}) {
    Lexer p = Scan(input);
    auto cfg = ParseItems(p, keep);
    if (cfg && (cfg->empty() || !(*cfg)[0]->Host || !(*cfg)[0]->Host->empty())) {
      Fail(input, "parse result does not start with the global block");
    }
    if (!cfg) continue;
    const std::string text = String(*cfg);
    if (!text.empty() && text.back() != '\n') Fail(input, "written text does not end a line");
    if (Validate(*cfg) && text.find('\r') != std::string::npos) {
      Fail(input, "validated text holds a line break inside a line");
    }
    auto filtered = FilterOut(*cfg, {"Host", "Match", "User", "IdentityFile", "SendEnv"},
                              [](std::string_view v) { return !v.empty() && v[0] == 'a'; });
    if (!filtered) Fail(input, "filter refused a known field");
    NoExecChecker checker;
    FixedResolver resolver;
    const Config one = GetConfigForHostWithMatchBlockChecker(*cfg, "web", checker, resolver);
    if (one.size() != 1 || one[0]->CanonicalDomains) Fail(input, "evaluation result malformed");
    ExpandCtx info;
    info.LocalUser = "u";
    info.FQDN = "h.example";
    info.RemoteHostname = "r";
    for (const auto& b : *cfg) {
      if (b->ProxyCommand) (void)PercentExpand(*b->ProxyCommand, info);
    }
  }

  PrintsBack<Size>(input, input);
  PrintsBack<Duration>(input, input);
  PrintsBack<ControlPersist>(input, input);
  HostPort hp;
  (void)hp.Parse(input);
  (void)hp.String();
  Forward f;
  if (f.Parse(input)) (void)f.String();
  RekeyLimit r;
  if (r.Parse(input)) (void)r.String();

  const size_t nl = input.find('\n');
  if (nl != std::string::npos) {
    (void)sshutils::match::MatchPattern(std::string_view(input).substr(0, nl),
                                        std::string_view(input).substr(nl + 1));
  }
  return 0;
}
