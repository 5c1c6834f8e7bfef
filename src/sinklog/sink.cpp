#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "errors/syserr.h"
#include "sinklog/sinklog.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"

namespace sinklog {
namespace {

// Writes to a descriptor: one it owns (a file), or one of the process's
// streams, which it never closes. A stream may be a terminal, and the lines
// carry outside text (a service's names and errors): they are escaped on
// the way as every note for a person is. Each Write runs under a lock, so
// lines from several threads never interleave.
class FdSink final : public Sink {
 public:
  FdSink(sysfd::Fd file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}
  FdSink(int stream, std::string name) : stream_(stream), name_(std::move(name)) {}

  errors::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    const int fd = FdLocked();
    if (fd < 0) return errors::Fail(errors::NewPathError("write", name_, errors::ErrClosed()));
    if (stream_ >= 0) {
      const terminal::SafeText shown = terminal::SafeText::Of(data);
      const sysfd::WriteResult r = sysfd::WriteAll(fd, shown.String());
      if (r.err != 0) return errors::Fail(errors::PathErrno("write", name_, r.err));
      return data.size();
    }
    const sysfd::WriteResult r = sysfd::WriteAll(fd, data);
    if (r.err != 0) return errors::Fail(errors::PathErrno("write", name_, r.err));
    return r.written;
  }

  errors::Status Sync() override {
    std::lock_guard lock(mu_);
    const int fd = FdLocked();
    if (fd < 0) return errors::Fail(errors::NewPathError("sync", name_, errors::ErrClosed()));
    // Terminals and pipes cannot be synced; that is not a failure of the log.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
      return errors::Fail(errors::PathErrno("sync", name_, errno));
    }
    return {};
  }

  errors::Status Close() override {
    std::lock_guard lock(mu_);
    if (stream_ >= 0) return {};  // the process's streams stay open
    if (!file_) return errors::Fail(errors::NewPathError("close", name_, errors::ErrClosed()));
    if (const int err = file_.Close(); err != 0) {
      return errors::Fail(errors::PathErrno("close", name_, err));
    }
    return {};
  }

 private:
  // The descriptor written to: the stream, else the file (-1 once closed).
  int FdLocked() const { return stream_ >= 0 ? stream_ : file_.get(); }

  std::mutex mu_;
  sysfd::Fd file_;         // an opened file, owned
  const int stream_ = -1;  // one of the process's streams, borrowed
  const std::string name_;
};

// Writes each line to every output in order; the first error is returned
// after all outputs had their turn.
class MultiSink final : public Sink {
 public:
  explicit MultiSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}

  errors::Result<size_t> Write(std::string_view data) override {
    std::vector<errors::Error> errs;
    for (const auto& s : sinks_) {
      if (auto n = s->Write(data); !n) errs.push_back(n.error());
    }
    if (!errs.empty()) return errors::Fail(errors::Join(errs));
    return data.size();
  }
  errors::Status Sync() override {
    return Each([](Sink& s) { return s.Sync(); });
  }
  errors::Status Close() override {
    return Each([](Sink& s) { return s.Close(); });
  }

 private:
  template <class F>
  errors::Status Each(F f) {
    std::vector<errors::Error> errs;
    for (const auto& s : sinks_) {
      if (auto st = f(*s); !st) errs.push_back(st.error());
    }
    if (!errs.empty()) return errors::Fail(errors::Join(errs));
    return {};
  }

  const std::vector<std::shared_ptr<Sink>> sinks_;
};

errors::Result<std::shared_ptr<Sink>> OpenFile(const std::string& path) {
  if (path.empty()) return errors::Fail(errors::New("file URL has no path"));
  sysfd::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return errors::Fail(errors::PathErrno("open", path, errno));
  return std::make_shared<FdSink>(std::move(fd), path);
}

// Whether text names a scheme: a ':' before any '/'. Paths such as
// "/Users/a/Library/Logs/x.log" or "logs/a:b" do not.
bool HasScheme(std::string_view text) {
  const size_t colon = text.find(':');
  return colon != std::string_view::npos && colon < text.find('/');
}

struct Registry {
  std::mutex mu;
  std::map<std::string, SinkFactory, std::less<>> factories;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: loggers may open sinks during exit
  return *r;
}

}  // namespace

errors::Status RegisterSink(std::string_view scheme, SinkFactory factory) {
  auto u = urlparse::Parse(std::string(scheme) + ":");
  if (scheme.empty() || !u || u->Scheme.size() != scheme.size()) {
    return errors::Fail(errors::Errorf("%q is not a valid URL scheme", scheme));
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (u->Scheme == "file" || r.factories.contains(u->Scheme)) {
    return errors::Fail(errors::Errorf("sink factory already registered for scheme %q", scheme));
  }
  r.factories.emplace(u->Scheme, std::move(factory));
  return {};
}

errors::Result<std::shared_ptr<Sink>> OpenSink(std::string_view url) {
  if (url == "stderr") return std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr");
  if (url == "stdout") return std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout");
  if (!HasScheme(url)) return OpenFile(std::string(url));
  auto u = urlparse::Parse(url);
  if (!u) return errors::Fail(errors::Errorf("can't parse output URL: %w", u.error()));
  if (u->Scheme == "file") {
    if (!u->Host.empty() && u->Host != "localhost") {
      return errors::Fail(
          errors::Errorf("file URLs must leave host empty or use localhost: got %q", u->Host));
    }
    return OpenFile(u->Path);
  }
  SinkFactory factory;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.factories.find(u->Scheme);
    if (it == r.factories.end()) {
      return errors::Fail(errors::Errorf("no sink found for scheme %q", u->Scheme));
    }
    factory = it->second;
  }
  return factory(*u);
}

errors::Result<std::shared_ptr<Sink>> Open(const std::vector<std::string>& urls) {
  std::vector<std::shared_ptr<Sink>> sinks;
  for (const std::string& url : urls) {
    auto s = OpenSink(url);
    if (!s) {
      for (const auto& opened : sinks) (void)opened->Close();
      return errors::Fail(s.error());
    }
    sinks.push_back(std::move(*s));
  }
  if (sinks.size() == 1) return sinks.front();
  return std::make_shared<MultiSink>(std::move(sinks));
}

}  // namespace sinklog
