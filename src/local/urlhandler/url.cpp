// Reading a link of the URL scheme: both forms, the query keys, the
// access method's decoding and the control-character check.
#include <nlohmann/json.hpp>

#include "base64/base64.h"
#include "local/sshto/target.h"
#include "local/urlhandler/tasks.h"
#include "local/urlhandler/urlhandler.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "urlparse/query.h"
#include "urlparse/urlparse.h"

namespace local::urlhandler {
namespace {

// These fixed texts are what the caller gets; the underlying decoding error goes to the log alone.
constexpr std::string_view kUAMNotEncoded = "'uam' parameter in the url is not encoded properly";
constexpr std::string_view kUAMNotFormatted =
    "'uam' parameter in the url is not formatted properly";

// Every value of key, in the order of the link.
std::vector<std::string> Values(const urlparse::Query& q, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : q) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// The last value of key, when it is given.
void Last(const urlparse::Query& q, std::string_view key, std::string& into) {
  const auto all = Values(q, key);
  if (!all.empty()) into = all.back();
}

// The keys both forms read: bastions, the link's user and debug.
void ReadCommonKeys(const urlparse::Query& q, parsedURL& p) {
  // Bastions accumulate where other keys overwrite: via=b1&via=b2 gives b1, b2, the order in which
  // sshArgs later emits them.
  for (auto& b : Values(q, "via")) p.Bastions.push_back(std::move(b));
  Last(q, "team_username", p.TeamUsername);
  // Only the exact "false" and "0" turn it off; the last value decides.
  for (const auto& v : Values(q, "debug")) p.Debug = !(v == "false" || v == "0");
}

errors::Status CheckSSHTarget(std::string_view target) {
  if (auto st = local::sshto::ValidateSSHTarget(target, local::sshto::InsecureUsernamesAllowed());
      !st) {
    return errors::Fail(errors::Errorf("failed to validate ssh target: %w", st.error()));
  }
  return {};
}

// There are three outcomes: a method, an error, or nullopt, which stands for "none chosen" and is
// a success. Callers have to test the result before they look at the optional inside it.
errors::Result<std::optional<client::sdk::UserAccessMethod>> validateAndUnmarshalUAM(
    const std::string& encoded) {
  if (encoded.empty()) return std::nullopt;
  const slog::Logger log = slog::Default();
  auto raw = base64::DecodeStd(encoded);
  if (!raw) {
    log.Error("failed to decode base64 encoded user access method", logfields::Error(raw.error()),
              slog::String("userAccessMethodEncodedJSON", encoded));
    return errors::Fail(errors::New(std::string(kUAMNotEncoded)));
  }
  // With exceptions off, bad input yields a discarded value instead of a throw. This document
  // serves to detect bad JSON and null; the method itself is read from the raw text.
  const nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  // A JSON null counts as no method, so "bnVsbA==", which decodes to null, gives the same result
  // as a missing parameter.
  if (!doc.is_discarded() && doc.is_null()) return std::nullopt;
  client::sdk::UserAccessMethod method;
  errors::Status st =
      doc.is_discarded() ? errors::Fail(errors::New("invalid JSON")) : method.UnmarshalJSON(*raw);
  if (!st) {
    log.Error("failed to unmarshal user access method json", logfields::Error(st.error()),
              slog::String("userAccessMethodEncodedJSON", *raw));
    return errors::Fail(errors::New(std::string(kUAMNotFormatted)));
  }
  return method;
}

// Runs on the decoded values, where a percent-encoded newline has become a real one. The method is
// left out because both readers set it to one of the known constants. The first bad value ends the
// check, and its key is passed along for the error.
errors::Status validate(const parsedURL& p) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"target", &p.Target},
      {"team", &p.Team},
      {"instance", &p.Instance},
      {"team_username", &p.TeamUsername},
      {"uam", &p.UserAccessMethodB64Encoded},
  };
  for (const auto& [name, value] : fields) {
    if (auto st = local::sshto::ValidateNoControlChars(name, *value); !st) return st;
  }
  for (const auto& b : p.Bastions) {
    if (auto st = local::sshto::ValidateNoControlChars("via", b); !st) return st;
  }
  return {};
}

errors::Status ReadClassic(std::string_view path, const urlparse::Query& q, parsedURL& p) {
  // The match is exact, so "/ssh/" is refused as well. This form does not read "uam", which leaves
  // the access method empty.
  if (path != "/ssh") return errors::Fail(ErrInvalidPath());
  p.IsClassic = true;
  p.Method = std::string(kMethodSSH);
  Last(q, "team", p.Team);
  Last(q, "instance", p.Instance);
  Last(q, "target", p.Target);
  ReadCommonKeys(q, p);
  return CheckSSHTarget(p.Target);
}

// For host "i1" and path "/t/red/a/db1/ssh" the pieces are t, red, a, db1, ssh, giving instance
// i1, team red, target db1 and method ssh.
errors::Status ReadVersion2(std::string_view host, std::string_view path, const urlparse::Query& q,
                            parsedURL& p) {
  p.Instance = std::string(host);
  // Split after decoding, so an encoded "/" splits a name too.
  std::vector<std::string> pieces;
  // Empty pieces are skipped, so doubled or trailing slashes do not change the count. When no
  // slash is left, min yields the path's size, and start then moves past the end and stops the
  // loop. A name written "x%2Fy" arrives as two pieces, which makes six, and the link is refused.
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) pieces.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // The indexing of pieces 0 to 4 below relies on this check.
  if (pieces.size() != 5) {
    return errors::Fail(errors::New("Invalid Vardeko URL: Path segment must contain 5 parts"));
  }
  if (pieces[0] != "t") return errors::Fail(errors::New("Invalid Vardeko URL: /t missing"));
  p.Team = pieces[1];
  if (pieces[2] != "a") {
    return errors::Fail(errors::New("Invalid Vardeko URL: /t/<team>/a missing"));
  }
  p.Target = pieces[3];
  if (pieces[4] != kMethodSSH && pieces[4] != kMethodRDP) {
    return errors::Fail(errors::Errorf(
        "unsupported method: %s - either URL is incorrect or client requires an update",
        pieces[4]));
  }
  p.Method = pieces[4];
  // The ssh target rules apply to ssh links; an rdp target is covered by the control-character
  // check in validate.
  if (p.Method == kMethodSSH) {
    if (auto st = CheckSSHTarget(p.Target); !st) return st;
  }
  ReadCommonKeys(q, p);
  // Both forms of the value are kept: the ssh task passes the encoded text on as --uam, the rdp
  // task uses the decoded method. Decoding happens for ssh links too, so a malformed value stops
  // the link before a task exists.
  Last(q, "uam", p.UserAccessMethodB64Encoded);
  auto uam = validateAndUnmarshalUAM(p.UserAccessMethodB64Encoded);
  if (!uam) return errors::Fail(uam.error());
  p.SelectedUserAccessMethod = std::move(*uam);
  return {};
}

}  // namespace

// The error is built on first use and lives until the process ends, so the returned reference
// stays valid; the same holds for the two below.
const errors::Error& ErrInvalidScheme() {
  static const errors::Error e = errors::New("invalid URL Scheme");
  return e;
}

const errors::Error& ErrInvalidPath() {
  static const errors::Error e = errors::New("supplied Path was not recognized");
  return e;
}

const errors::Error& ErrNoEnrolledTeams() {
  static const errors::Error e = errors::New("no enrolled teams");
  return e;
}

errors::Result<parsedURL> ParseURL(std::string_view link) {
  // The query's pairs are decoded one by one below, each dropped alone when
  // it does not decode.
  auto u = urlparse::ParseWithLenientQuery(link);
  if (!u) return errors::Fail(u.error());
  if (u->Scheme != kScheme) return errors::Fail(ErrInvalidScheme());
  // The whole path is decoded before either reader sees it, so their comparisons work on plain
  // text.
  auto path = urlparse::PathUnescape(u->Path);
  if (!path) return errors::Fail(path.error());
  // Pairs that cannot be decoded are dropped; the others still count.
  const urlparse::Query q = urlparse::ParseQueryLenient(u->RawQuery);
  parsedURL p;
  // The host alone picks the form. In the second form the host is the instance name, so an
  // instance named like the classic host cannot be reached that way.
  errors::Status st =
      u->Host == kClassicHost ? ReadClassic(*path, q, p) : ReadVersion2(u->Host, *path, q, p);
  if (!st) return errors::Fail(st.error());
  // Comes last because it needs the fields the reader has filled in.
  if (st = validate(p); !st) return errors::Fail(st.error());
  return p;
}

errors::Result<std::shared_ptr<Handler>> NewHandler(tasks::HelperServices& svc,
                                                    const parsedURL& u) {
  if (u.Method == kMethodRDP) return std::shared_ptr<Handler>(newRDPURL(svc, u));
  if (u.Method == kMethodSSH) return std::shared_ptr<Handler>(newSSHURL(svc, u));
  // Reached for a parsedURL that was not filled by ParseURL, which lets just the two methods above
  // through.
  return errors::Fail(errors::Errorf("Invalid Vardeko URL: invalid method: %s", u.Method));
}

// The handler comes back unstarted; the caller still has to call Init and then Run. A link that
// does not parse creates no task.
errors::Result<std::shared_ptr<Handler>> Parse(tasks::HelperServices& svc, std::string_view link) {
  auto u = ParseURL(link);
  if (!u) return errors::Fail(u.error());
  return NewHandler(svc, *u);
}

}  // namespace local::urlhandler
