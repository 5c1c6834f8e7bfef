#include "local/diag/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "apiclient/utils/utils.h"
#include "client/sdk/client.h"
#include "client/useragent/useragent.h"
#include "curlhttp/http.h"
#include "errors/syserr.h"
#include "pathutil/pathutil.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "text/sprintf.h"
#include "utils/url.h"

#ifndef VDK_DIAG_DEFAULT_HOST
#error "VDK_DIAG_DEFAULT_HOST must be set by the build"
#endif

namespace local::diag {
namespace {

constexpr size_t kCopyBuffer = 128 * 1024;

class FileReader final : public stream::Reader {
 public:
  explicit FileReader(sysfd::Fd fd) : fd_(std::move(fd)) {}
  stream::IOResult Read(std::span<char> buf) override {
    while (true) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, stream::ErrEOF()};
      if (errno != EINTR) return {0, errors::SyscallErrno("read", errno)};
    }
  }

 private:
  sysfd::Fd fd_;
};

errors::Result<SubmissionResult> submit(D& d, const ctx::Context& c,
                                        const client::sdk::Options& opts, std::string_view path) {
  client::sdk::Options o = opts;
  o.TLSInsecureSkipVerify = false;
  o.TLSUseBundledCAs = false;
  o.ClientTimeout = std::chrono::seconds(0);
  o.BaseTransport = nullptr;
  httpfactory::Factory factory = client::sdk::NewHTTPClientFactory(o);

  sysfd::Fd fd(::open(d.ZipPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::PathErrno("open", d.ZipPath(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return errors::Fail(errors::PathErrno("stat", d.ZipPath(), errno));

  const char* env = std::getenv(std::string(kDiagHostEnv).c_str());
  const std::string host = env != nullptr && *env != '\0' ? env : std::string(DefaultDiagHost());
  // Read as the base it names, so that a host typed with a trailing "/"
  // does not double the path's.
  auto base = utils::CreateSafeBaseURL("https://" + host);
  if (!base) return errors::Fail(errors::Errorf("%s %q: %w", kDiagHostEnv, host, base.error()));
  const std::string url = base->String() + std::string(path);

  curlhttp::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Headers.Set("Accept", "application/json");
  req.Headers.Set("Content-Type", "application/octet-stream");
  const ctx::Context body = curlhttp::WithBodyStream(
      c, {std::make_shared<FileReader>(std::move(fd)), static_cast<int64_t>(st.st_size)});
  auto resp = factory()->RoundTrip(body, req);
  if (!resp) return errors::Fail(resp.error());
  if (resp->StatusCode != 200) {
    return errors::Fail(errors::Errorf("submission error: (url=%s status=%d) %s", url,
                                       resp->StatusCode, apiclient::utils::ShownBody(resp->Body)));
  }
  SubmissionResult out;
  try {
    const nlohmann::json doc = nlohmann::json::parse(resp->Body);
    if (!doc.is_object()) return errors::Fail(errors::New("submission answer is not an object"));
    if (auto it = doc.find("support_code"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return errors::Fail(errors::New("support_code is not a string"));
      out.SupportCode = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
  return out;
}

client::useragent::Builder& ModeUserAgent(int mode) {
  switch (mode) {
    case kModeServer:
      return client::useragent::DefaultVDKD();
    case kModeGateway:
      return client::useragent::DefaultVDKGateway();
    default:
      return client::useragent::DefaultVDK();
  }
}

[[noreturn]] void UnsupportedMode() {
  (void)terminal::Stderr().Write("Unsupported diagnostics mode\n");
  std::abort();
}

}  // namespace

std::string_view DefaultDiagHost() { return VDK_DIAG_DEFAULT_HOST; }

errors::Result<SubmissionResult> SubmitClient(D& d, const ctx::Context& c,
                                              const client::sdk::Options& opts) {
  return submit(d, c, opts, kSubmitClientPath);
}
errors::Result<SubmissionResult> SubmitServer(D& d, const ctx::Context& c,
                                              const client::sdk::Options& opts) {
  return submit(d, c, opts, kSubmitServerPath);
}
errors::Result<SubmissionResult> SubmitGateway(D& d, const ctx::Context& c,
                                               const client::sdk::Options& opts) {
  return submit(d, c, opts, kSubmitGatewayPath);
}

void warnIfNotRoot(std::ostream& err, const std::function<errors::Result<UserInfo>()>& lookup) {
  const terminal::Writer w = terminal::Writer::On(err).Masking();
  auto u = lookup ? lookup() : CurrentUser();
  if (!u) {
    (void)w.Printf(
        "WARNING: Vemo YBX/HXV diagnostics collection should be run as root/Administrator\n"
        "Unable to determine current user: %s\n",
        u.error().Message());
    return;
  }
  if (u->Uid == "0") return;
  (void)w.Printf(
      "WARNING: Vemo YBX/HXV diagnostic collection should be run as root/uid=0\n"
      "        current user: %s\n"
      "        current uid: %s\n"
      "We recommend running this program again using root or sudo!\n"
      "\n",
      u->Username, u->Uid);
}

errors::Status CopyFile(const std::string& src, const std::string& dst) {
  sysfd::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errors::Fail(errors::PathErrno("open", src, errno));
  struct stat sst {};
  if (::fstat(in.get(), &sst) != 0) return errors::Fail(errors::PathErrno("stat", src, errno));
  // Checked before the destination is opened: truncating it would empty
  // the source.
  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) == 0 && dst_st.st_dev == sst.st_dev &&
      dst_st.st_ino == sst.st_ino) {
    return errors::Fail(errors::Errorf("%s and %s are the same file", src, dst));
  }
  // The working directory may be shared: a link put in the bundle's place
  // is not followed.
  sysfd::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errors::Fail(errors::PathErrno("open", dst, errno));
  std::array<char, kCopyBuffer> buf;
  int64_t copied = 0;
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathErrno("read", src, errno));
    }
    if (n == 0) break;
    if (auto w = sysfd::WriteAll(out.get(), {buf.data(), static_cast<size_t>(n)}); w.err != 0) {
      return errors::Fail(errors::PathErrno("write", dst, w.err));
    }
    copied += n;
  }
  if (const int err = out.Close(); err != 0)
    return errors::Fail(errors::PathErrno("close", dst, err));
  if (copied < sst.st_size) {
    return errors::Fail(errors::Errorf("copy %s: %d of %d bytes copied", src, copied,
                                       static_cast<int64_t>(sst.st_size)));
  }
  return {};
}

errors::Status Run(const ctx::Context& c, bool keep, bool submit_on, int mode,
                   const std::string& forward_proxy, std::optional<local::device::Options> opts,
                   const RunEnv& env) {
  std::ostream& out = env.Out != nullptr ? *env.Out : std::cout;
  std::ostream& err = env.Err != nullptr ? *env.Err : std::cerr;
  // Paths, the user's names and the service's support code reach a person;
  // the notes on the error stream are errors' texts too.
  const terminal::Writer errw = terminal::Writer::On(err).Masking();
  const terminal::Writer outw = terminal::Writer::On(out);
  const Platform machine = env.Machine ? *env.Machine : SystemPlatform();
  const local::device::Options dev = opts.value_or(local::device::Options{});

  errors::Result<std::unique_ptr<D>> built;
  switch (mode) {
    case kModeClient:
      built = NewClientDiags(dev, machine);
      break;
    case kModeServer:
      warnIfNotRoot(err, env.LookupUser);
      built = NewServerDiags(dev, machine);
      break;
    case kModeGateway:
      warnIfNotRoot(err, env.LookupUser);
      built = NewVidazidIiags(dev, machine);
      break;
    default:
      UnsupportedMode();
  }
  if (!built) return errors::Fail(built.error());
  D& d = **built;
  if (env.LookupUser) d.LookupUser = env.LookupUser;

  // However the run ends: the temporary archive goes unless kept, then the
  // bundle is closed.
  struct Finish {
    D& d;
    bool& keep;
    const terminal::Writer& err;
    ~Finish() {
      if (!keep && ::unlink(d.ZipPath().c_str()) != 0) {
        (void)err.Printf(
            "WARNING: Failed to remove diagnostics file: %s: %s\n"
            "Please remove this file manually before proceeding.\n",
            d.ZipPath(), errors::PathErrno("remove", d.ZipPath(), errno).Message());
      }
      d.Close();
    }
  } finish{d, keep, errw};

  (void)errw.Printf("Gathering diagnostics: [tmp] %s\n", d.ZipPath());
  if (auto s = d.Gather(c); !s) {
    keep = true;
    return s;
  }

  if (submit_on) {
    (void)errw.Write("Submitting diagnostics to Vemo Support...\n");
    client::sdk::Options o;
    o.UserAgentBuilder = &ModeUserAgent(mode);
    o.ForwardProxy = forward_proxy;
    auto result = submit(d, c, o,
                         mode == kModeServer    ? kSubmitServerPath
                         : mode == kModeGateway ? kSubmitGatewayPath
                                                : kSubmitClientPath);
    if (!result) {
      keep = true;
      return errors::Fail(result.error());
    }
    (void)errw.Printf(
        "\nYour Support Code: \n"
        "    %s\n"
        "\n"
        "Please include the support code above when contacting Vemo support.\n",
        result->SupportCode);
    return {};
  }
  if (!keep) return {};

  std::array<char, 4096> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return errors::Fail(errors::SyscallErrno("getwd", errno));
  }
  const std::string dest = pathutil::Join({cwd.data(), pathutil::Base(d.ZipPath())});
  if (auto s = CopyFile(d.ZipPath(), dest); !s) return s;
  (void)errw.Printf("\nSupport bundle gathered: %s\n\n", dest);
  (void)outw.Printf("Please attach %s when contacting Vemo support.\n", pathutil::Base(dest));
  return {};
}

}  // namespace local::diag
