#include "testing/other_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>
#include <vector>

#include "errors/syserr.h"
#include "testing/failure.h"
#include "text/sprintf.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kNc = "/usr/bin/nc";
constexpr const char* kBash = "/bin/bash";

// The permission bits (rwx) that apply to kOtherUid on a file with st.
mode_t BitsForOther(const struct stat& st) {
  if (st.st_uid == kOtherUid) return (st.st_mode >> 6) & 7;
  if (st.st_gid == kOtherUid) return (st.st_mode >> 3) & 7;
  return st.st_mode & 7;
}

std::string Denied(const fs::path& p, const struct stat& st, const char* what) {
  return text::Sprintf("%s is mode %04o, owned by uid %d: uid %d may not %s it", p.string(),
                       st.st_mode & 07777, st.st_uid, kOtherUid, what);
}

// Why kOtherUid cannot get to the entry path names (a folder on the way it
// may not search), or "".
std::string CannotSearchUpTo(const fs::path& path) {
  fs::path at = "/";
  for (auto it = std::next(path.begin()); it != path.end(); ++it) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0)
      return "stat " + at.string() + ": " + errors::ErrnoText(errno);
    if ((BitsForOther(st) & 1) == 0) return Denied(at, st, "search");
    at /= *it;
  }
  return "";
}

// The same for the entry itself: a folder to search, a file to read (and
// with want_exec, to run); any other kind (a socket) only to get to.
std::string CannotUse(const fs::path& path, bool want_exec) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return "stat " + path.string() + ": " + errors::ErrnoText(errno);
  const mode_t bits = BitsForOther(st);
  if (S_ISDIR(st.st_mode)) return (bits & 1) ? "" : Denied(path, st, "search");
  if (!S_ISREG(st.st_mode)) return "";
  if ((bits & 4) == 0) return Denied(path, st, "read");
  if (want_exec && (bits & 1) == 0) return Denied(path, st, "run");
  return "";
}

// The program as kOtherUid with the arguments given, input on its standard
// input; what it wrote to its standard output. A program that cannot start
// is a test failure.
std::string RunAsOther(const char* program, std::vector<std::string> args,
                       const std::string& input) {
  process::Command cmd;
  cmd.name = program;
  cmd.args = std::move(args);
  cmd.stdin_source = process::Stdin::Bytes(input);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto as_other = AsOtherUser(std::move(cmd));
  if (!as_other) {
    detail::RecordFailure(as_other.error().Message());
    return "";
  }
  auto r = process::Run(ctx::Background(), *as_other);
  if (r) return r->out;
  // nc's exit status tells how the connection ended, not what was read.
  if (auto exit = errors::As<process::ExitError>(r.error())) return exit->out;
  detail::RecordFailure("running " + std::string(program) +
                        " as the other user: " + r.error().Message());
  return "";
}

std::string Exchange(std::vector<std::string> target, const std::string& input, int timeout) {
  std::vector<std::string> args = {"-N", "-w", std::to_string(timeout)};
  args.insert(args.end(), target.begin(), target.end());
  return RunAsOther(kNc, std::move(args), input);
}

}  // namespace

std::string CannotRunAsOtherUser() {
  if (::geteuid() != 0) return "only root can run a client as another user";
  for (const char* tool : {kSetpriv, kNc, kBash}) {
    if (!fs::exists(tool)) return std::string(tool) + " is not installed";
  }
  return "";
}

std::string CannotReachAsOtherUser(const fs::path& path, bool want_exec) {
  if (!path.is_absolute()) return path.string() + " is not an absolute path";
  // Both the way as written and the way its links lead must be open.
  if (std::string why = CannotSearchUpTo(path.lexically_normal()); !why.empty()) return why;
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return path.string() + ": " + ec.message();
  if (std::string why = CannotSearchUpTo(real); !why.empty()) return why;
  return CannotUse(real, want_exec);
}

errors::Result<fs::path> StageForOtherUser(const fs::path& dir, const fs::path& file) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add, ec);
  const fs::path folder = dir / "for-other-user";
  if (!ec) fs::create_directories(folder, ec);
  if (!ec) fs::permissions(folder, fs::perms(0755), ec);
  const fs::path copy = folder / file.filename();
  if (!ec) fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(copy, fs::perms(0755), ec);
  if (ec) {
    return errors::Fail(errors::Errorf("copying %s for uid %d into %s: %s", file.string(),
                                       kOtherUid, dir.string(), ec.message()));
  }
  if (std::string why = CannotReachAsOtherUser(copy); !why.empty()) {
    return errors::Fail(errors::Errorf("the copy of %s is out of reach of uid %d: %s",
                                       file.string(), kOtherUid, why));
  }
  return copy;
}

errors::Result<process::Command> AsOtherUser(process::Command cmd) {
  auto program = process::LookPath(cmd.name);
  if (!program) return errors::Fail(program.error());
  auto refuse = [&](const std::string& why) {
    return errors::Fail(errors::Errorf("cannot run %s as uid %d: %s", *program, kOtherUid, why));
  };
  if (std::string why = CannotReachAsOtherUser(*program, /*want_exec=*/true); !why.empty()) {
    return refuse(why);
  }
  if (cmd.dir.empty()) cmd.dir = "/";
  if (std::string why = CannotReachAsOtherUser(cmd.dir); !why.empty()) return refuse(why);
  for (const std::string& arg : cmd.args) {
    std::error_code ec;
    if (!arg.starts_with('/') || !fs::exists(arg, ec)) continue;
    if (std::string why = CannotReachAsOtherUser(arg); !why.empty()) return refuse(why);
  }
  std::vector<std::string> args = {"--reuid=" + std::to_string(kOtherUid),
                                   "--regid=" + std::to_string(kOtherUid), "--clear-groups", "--",
                                   *program};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  cmd.name = kSetpriv;
  cmd.args = std::move(args);
  return cmd;
}

std::string OtherUserExchange(int port, const std::string& input, int timeout_seconds) {
  return Exchange({"127.0.0.1", std::to_string(port)}, input, timeout_seconds);
}

std::string OtherUserExchange(const std::string& unix_path, const std::string& input,
                              int timeout_seconds) {
  return Exchange({"-U", unix_path}, input, timeout_seconds);
}

void OtherUserSendAndClose(int port, const std::string& input) {
  // nc keeps its socket until the peer closes; the shell's redirection
  // closes it as soon as cat has written the input.
  RunAsOther(kBash, {"-c", "exec cat >/dev/tcp/127.0.0.1/\"$0\"", std::to_string(port)}, input);
}

}  // namespace vdktest
