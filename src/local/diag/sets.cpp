#include "local/diag/sets.h"

#include <algorithm>

#include "appdir/appdir.h"
#include "pathutil/pathutil.h"
#include "process/process.h"
#include "urlparse/redact.h"

namespace local::diag {
namespace {

// The arguments of the unified log query for the desktop app's messages.
const std::vector<std::string>& ConsoleLogArgs() {
  static const std::vector<std::string> args = {
      "show",
      "--predicate",
      "senderImagePath == \"/Applications/Vardeko.app/Contents/MacOS/Vardeko\"",
      "--last",
      "30m",
      "--info",
      "--debug",
      "--style",
      "json"};
  return args;
}

// The journal query for one unit ("-u") or syslog identifier ("-t").
std::vector<std::string> JournalArgs(std::string_view selector, std::string_view name) {
  return {std::string(selector),
          std::string(name),
          "-o",
          "json-pretty",
          "-a",
          "--no-pager",
          "-q",
          "-m",
          "-n",
          "10000"};
}

// A pattern provider for a system path: named after the pattern's
// directory without its leading "/", looking under the platform's roots.
ProviderPtr SystemGlob(const Platform& p, std::string_view pattern) {
  std::string name = pathutil::Dir(pattern);
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  std::string rooted(pattern);
  for (const auto& [root, replacement] :
       {std::pair<std::string_view, const std::string&>{"/var/log/", p.VarLogDir},
        std::pair<std::string_view, const std::string&>{"/etc/", p.EtcDir}}) {
    if (rooted.starts_with(root)) {
      rooted = pathutil::Join({replacement, rooted.substr(root.size())});
      break;
    }
  }
  return NewGlobProvider(std::move(name), std::move(rooted));
}

void AddSystemGlobs(D& d, const Platform& p, std::initializer_list<std::string_view> patterns) {
  for (std::string_view pattern : patterns) (void)d.AddProvider(SystemGlob(p, pattern));
}

// The journal providers when journalctl is found (looked up once).
void AddJournal(D& d, const Platform& p, std::string_view unit_entry, std::string_view unit) {
  if (!p.LookPath) return;
  auto journalctl = p.LookPath("journalctl");
  if (!journalctl) return;
  (void)d.AddProvider(
      NewExecProvider(std::string(unit_entry), *journalctl, JournalArgs("-u", unit)));
  (void)d.AddProvider(
      NewExecProvider("journalctl/sshd.log", *journalctl, JournalArgs("-t", "sshd")));
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The ends of comments in one text, each search remembered: the keys are
// met in order, so the end found (or found missing) from one key serves
// every later key before it, and an unclosed "/*" or a "#" without a line
// break is scanned once, not once for each key after it.
class CommentEnds {
 public:
  explicit CommentEnds(std::string_view text) : text_(text) {}
  // Where the line holding from ends (text.size() for the last line).
  size_t LineEnd(size_t from) { return Find(line_, "\n", from); }
  // Where the "*/" at or after from starts (text.size() when none does).
  size_t CommentClose(size_t from) { return Find(close_, "*/", from); }

 private:
  struct Memo {
    size_t from = std::string_view::npos;
    size_t at = 0;
  };
  size_t Find(Memo& m, std::string_view needle, size_t from) {
    // Nothing starts between m.from and m.at: any search from there ends
    // where that one did.
    if (m.from == std::string_view::npos || from < m.from || from > m.at) {
      m.from = from;
      m.at = std::min(text_.find(needle, from), text_.size());
    }
    return m.at;
  }

  const std::string_view text_;
  Memo line_, close_;
};

// i past the white space (line breaks too) and comments ("#", "//" to the
// line's end, "/* */") that the configuration language allows between the
// tokens of an assignment.
size_t SkipBlanks(std::string_view text, size_t i, CommentEnds& ends) {
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#' || text.compare(i, 2, "//") == 0) {
      i = ends.LineEnd(i);
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t close = ends.CommentClose(i + 2);
      i = close == text.size() ? text.size() : close + 2;
    } else {
      break;
    }
  }
  return i;
}

// Where the value given to the key at key_start begins ("key = \"",
// "\"key\": \"", "key = <<EOT"): the byte after the opening quote, or the
// "<<" of a heredoc; npos when neither follows the key there.
size_t ValueAfter(std::string_view text, size_t key_start, size_t key_size, CommentEnds& ends) {
  if (key_start > 0 && IsKeyChar(text[key_start - 1])) return std::string_view::npos;
  size_t i = key_start + key_size;
  if (i < text.size() && text[i] == '"') {
    ++i;  // a quoted key, as the JSON form writes them
  } else if (i < text.size() && IsKeyChar(text[i])) {
    return std::string_view::npos;
  }
  i = SkipBlanks(text, i, ends);
  if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return std::string_view::npos;
  i = SkipBlanks(text, i + 1, ends);
  if (text.compare(i, 2, "<<") == 0) return i;
  if (i >= text.size() || text[i] != '"') return std::string_view::npos;
  return i + 1;
}

// The end of a quoted value starting at start: its closing quote, or the
// end of its line when it is not closed.
size_t QuotedValueEnd(std::string_view text, size_t start) {
  size_t i = start;
  while (i < text.size() && text[i] != '"' && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
  return std::min(i, text.size());
}

// The heredoc at start ("<<EOT" or "<<-EOT", a line break, lines, the
// anchor alone on its line, indented for "<<-") with each line of its body
// masked as a proxy setting; end is set past the closing anchor (past the
// text when the heredoc is not closed: every line to the end is its body).
std::string MaskedHeredoc(std::string_view text, size_t start, size_t* end) {
  size_t i = start + 2;
  const bool indented = i < text.size() && text[i] == '-';
  if (indented) ++i;
  const size_t anchor_start = i;
  while (i < text.size() && (IsKeyChar(text[i]) && text[i] != '_')) ++i;
  const std::string_view anchor = text.substr(anchor_start, i - anchor_start);
  const size_t first_line = std::min(text.find('\n', i), text.size());
  std::string out(text.substr(start, first_line - start));
  i = first_line;
  while (i < text.size()) {
    out += '\n';
    const size_t line_start = i + 1;
    const size_t line_end = std::min(text.find('\n', line_start), text.size());
    std::string_view line = text.substr(line_start, line_end - line_start);
    const bool cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    const size_t lead = indented ? std::min(line.find_first_not_of(" \t"), line.size()) : 0;
    i = line_end;
    if (!anchor.empty() && line.substr(lead) == anchor) {
      out += text.substr(line_start, line_end - line_start);
      *end = line_end;
      return out;
    }
    out += line.substr(0, lead);
    out += urlparse::RedactProxyUserInfo(line.substr(lead));
    if (cr) out += '\r';
  }
  *end = text.size();
  return out;
}

}  // namespace

std::string MaskedConfigText(std::string_view text) {
  // The forward proxy may be written without its scheme ("u:pw@proxy:3128",
  // "TOKEN@proxy"), which the proxy code reads as http://; so its value, in
  // quotes or as a heredoc, is masked as a proxy setting. Every other URL, in other values and in
  // comments, is found in the text.
  constexpr std::string_view kProxyKey = "forward_proxy";
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  CommentEnds ends(text);
  for (size_t k = text.find(kProxyKey); k != std::string_view::npos;
       k = text.find(kProxyKey, k + kProxyKey.size())) {
    const size_t start = ValueAfter(text, k, kProxyKey.size(), ends);
    if (start == std::string_view::npos || start < copied) continue;
    out += text.substr(copied, start - copied);
    if (text.compare(start, 2, "<<") == 0) {
      out += MaskedHeredoc(text, start, &copied);
    } else {
      copied = QuotedValueEnd(text, start);
      out += urlparse::RedactProxyUserInfo(text.substr(start, copied - start));
    }
  }
  out += text.substr(copied);
  return urlparse::RedactUserInfoInText(out);
}

Platform SystemPlatform() {
  Platform p;
  p.Tools = local::device::SystemPlatform().Tools;
  p.LookPath = process::LookPath;
  return p;
}

errors::Status osClientDiags(D& d, const Platform& p) {
  (void)d.AddProvider(
      NewExecProvider("macos/vardeko.app/console.log", p.Tools.Log, ConsoleLogArgs()));
  return {};
}

errors::Status osServerDiags(D& d, const Platform& p) {
  AddSystemGlobs(
      d, p,
      {"/var/log/vdkd-*.log", "/var/log/vdkd.log", "/var/log/vdkd/*", "/var/log/auth.log*",
       "/var/log/messages*", "/var/log/security", "/var/log/userlog*", "/var/log/debug.log",
       "/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/*-release", "/etc/pam.d/*",
       "/etc/ssh/*_config", "/etc/ssh/ssh_config.d/*", "/etc/ssh/sshd_config.d/*", "/etc/ssh/*.pub",
       "/etc/sudoers.d/*", "/etc/sudoers"});
  AddJournal(d, p, "journalctl/vdkd.log", "vdkd");
  return {};
}

errors::Status osVidazidIiags(D& d, const Platform& p) {
  AddSystemGlobs(
      d, p,
      {"/var/log/vdk-gatewayd*.log", "/var/log/auth.log*", "/var/log/messages*",
       "/var/log/security", "/var/log/userlog*", "/var/log/debug.log", "/etc/passwd", "/etc/group",
       "/etc/nsswitch.conf", "/etc/*-release", "/etc/pam.d/*", "/etc/ssh/*_config",
       "/etc/ssh/ssh_config.d/*", "/etc/ssh/sshd_config.d/*", "/etc/ssh/*.pub"});
  AddJournal(d, p, "journalctl/vdk-vidazidi.log", "vdk-gatewayd");
  return {};
}

errors::Result<std::unique_ptr<D>> NewClientDiags(const local::device::Options& opts,
                                                  const Platform& p) {
  auto d = D::New();
  if (!d) return d;
  (void)osClientDiags(**d, p);
  const appdir::Appdir dirs = appdir::Current().value_or(appdir::Appdir{});
  if (!dirs.Logs.empty()) {
    for (std::string_view folder : {"vdk", "helper", "helper-binder"}) {
      (void)(*d)->AddProvider(
          NewFileProvider(pathutil::Join({"logs", folder}), pathutil::Join({dirs.Logs, folder})));
    }
  }
  (void)(*d)->AddProvider(NewStateProvider());
  (void)(*d)->AddProvider(
      NewDeviceInfoProvider(local::device::GatherModeClient, opts, p.NewDevice));
  if (!dirs.Config.empty()) {
    const std::string conf = pathutil::Join({dirs.Config, "vdk.conf"});
    std::string name = pathutil::Dir(conf);
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    (void)(*d)->AddProvider(NewGlobProvider(std::move(name), conf, MaskedConfigText));
  }
  return d;
}

errors::Result<std::unique_ptr<D>> NewServerDiags(const local::device::Options& opts,
                                                  const Platform& p) {
  auto d = D::New();
  if (!d) return d;
  (void)osServerDiags(**d, p);
  (void)(*d)->AddProvider(
      NewDeviceInfoProvider(local::device::GatherModeServer, opts, p.NewDevice));
  AddSystemGlobs(**d, p, {"/etc/vdk/*.*"});
  return d;
}

errors::Result<std::unique_ptr<D>> NewVidazidIiags(const local::device::Options& opts,
                                                   const Platform& p) {
  auto d = D::New();
  if (!d) return d;
  (void)osVidazidIiags(**d, p);
  (void)(*d)->AddProvider(
      NewDeviceInfoProvider(local::device::GatherModeGateway, opts, p.NewDevice));
  (void)(*d)->AddProvider(NewGatewayConfigProvider(false, p.GatewayConfigDir));
  (void)(*d)->AddProvider(NewGatewayConfigProvider(true, p.GatewayConfigDir));
  return d;
}

}  // namespace local::diag
