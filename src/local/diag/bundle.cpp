#include "local/diag/bundle.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include "errors/syserr.h"
#include "local/diag/zipwriter.h"
#include "pathutil/pathutil.h"
#include "sysfd/sysfd.h"
#include "timestamp/local.h"
#include "timestamp/timestamp.h"
#include "urlparse/redact.h"
#include "version/version.h"

namespace local::diag {
namespace {

// Larger passwd entries than this are not believed: the buffer doubles up
// to it.
constexpr size_t kMaxPasswdBuffer = size_t{1} << 20;
// Attempts at a fresh temporary name before giving up.
// Copy buffer of one entry.
constexpr size_t kCopyChunk = 64 * 1024;

// Reads a string held by the entry.
class StringReader final : public stream::Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  stream::IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    if (data_.empty()) return {0, stream::ErrEOF()};
    const size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view data_;
};

class FdReader final : public stream::Reader {
 public:
  FdReader(sysfd::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  stream::IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    while (true) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, stream::ErrEOF()};
      if (errno == EINTR) continue;
      return {0, errors::PathErrno("read", path_, errno)};
    }
  }

 private:
  sysfd::Fd fd_;
  std::string path_;
};

class bytesData final : public Data {
 public:
  bytesData(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}
  void Close() override {}
  errors::Result<FileInfo> Info(const ctx::Context&) override {
    FileInfo fi;
    fi.Name = pathutil::Base(name_);
    fi.Size = static_cast<int64_t>(data_.size());
    fi.ModTime = std::chrono::system_clock::now();
    fi.Mode = kBytesMode | S_IFREG;
    return fi;
  }
  errors::Result<stream::Reader*> Reader(const ctx::Context&) override {
    reader_ = std::make_unique<StringReader>(data_);
    return reader_.get();
  }
  std::string ZipFileName() const override { return name_; }

 private:
  std::string name_;
  std::string data_;
  std::unique_ptr<StringReader> reader_;
};

class fileData final : public Data {
 public:
  fileData(std::string zip_name, std::string path)
      : zipFilename_(std::move(zip_name)), path_(std::move(path)) {}
  ~fileData() override { Close(); }
  void Close() override { f_.reset(); }
  errors::Result<FileInfo> Info(const ctx::Context&) override {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
      return errors::Fail(errors::PathErrno("stat", path_, errno));
    FileInfo fi;
    fi.Name = pathutil::Base(path_);
    fi.Size = st.st_size;
    fi.ModTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    fi.Mode = st.st_mode;
    fi.IsDir = S_ISDIR(st.st_mode);
    return fi;
  }
  errors::Result<stream::Reader*> Reader(const ctx::Context&) override {
    f_.reset();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errors::Fail(errors::PathErrno("open", path_, errno));
    f_ = std::make_unique<FdReader>(sysfd::Fd(fd), path_);
    return f_.get();
  }
  std::string ZipFileName() const override { return zipFilename_; }

 private:
  std::string zipFilename_;
  std::string path_;
  std::unique_ptr<FdReader> f_;
};

// A file read whole at Info and handed over as the filter makes it: the
// size in the archive's header is the filtered text's.
class filteredFileData final : public Data {
 public:
  filteredFileData(std::string zip_name, std::string path, ContentFilter filter)
      : file_(std::move(zip_name), std::move(path)), filter_(std::move(filter)) {}
  void Close() override { file_.Close(); }
  errors::Result<FileInfo> Info(const ctx::Context& c) override {
    auto fi = file_.Info(c);
    if (!fi) return fi;
    auto r = file_.Reader(c);
    if (!r) return errors::Fail(r.error());
    std::string raw;
    std::array<char, kCopyChunk> buf;
    while (true) {
      auto got = (*r)->Read(buf);
      raw.append(buf.data(), got.n);
      if (got.err == stream::ErrEOF()) break;
      if (got.err) return errors::Fail(got.err);
    }
    file_.Close();
    data_ = filter_(raw);
    fi->Size = static_cast<int64_t>(data_.size());
    return fi;
  }
  errors::Result<stream::Reader*> Reader(const ctx::Context&) override {
    reader_ = std::make_unique<StringReader>(data_);
    return reader_.get();
  }
  std::string ZipFileName() const override { return file_.ZipFileName(); }

 private:
  fileData file_;
  ContentFilter filter_;
  std::string data_;
  std::unique_ptr<StringReader> reader_;
};

// Writes one entry; the entry's Close runs on every path.
errors::Status process(const ctx::Context& c, detail::ZipWriter& zw, Data& d) {
  struct Closer {
    Data& d;
    ~Closer() { d.Close(); }
  } closer{d};
  const std::string name = d.ZipFileName();
  auto fi = d.Info(c);
  if (!fi) return errors::Fail(fi.error());
  auto r = d.Reader(c);
  if (!r) return errors::Fail(r.error());
  if (auto s = zw.CreateEntry(name, fi->ModTime, fi->Mode & (07777 | S_IFMT), fi->Size); !s) {
    return s;
  }
  // Every text the archive copies (the logs, the state, a tool's output,
  // the failure list) goes with the user part of each URL in it masked,
  // whatever wrote it and when. An entry with a NUL byte in its first block
  // is not text (a compressed log) and is copied as it is.
  std::optional<urlparse::TextMasker> masker;
  auto write = [&](std::string_view data) -> errors::Status {
    if (data.empty()) return {};
    return zw.Write(data);
  };
  std::array<char, kCopyChunk> buf;
  bool first = true;
  while (true) {
    auto got = (*r)->Read(buf);
    if (got.n > 0) {
      const std::string_view block(buf.data(), got.n);
      if (std::exchange(first, false) && block.find('\0') == std::string_view::npos) {
        masker.emplace();
      }
      if (auto s = write(masker ? masker->Write(block) : std::string(block)); !s) return s;
    }
    if (got.err) {
      if (masker) {
        if (auto s = write(masker->Finish()); !s) return s;
      }
      if (got.err == stream::ErrEOF()) return {};
      return errors::Fail(got.err);
    }
  }
}

// The records as "meta/errors.json" encodes them.
jsonw::Value RecordsValue(const std::vector<gatherError>& records) {
  jsonw::Value list = jsonw::Value::MakeArray();
  for (const gatherError& g : records) {
    list.Append(jsonw::Value::MakeObject().Set("name", g.Name).Set("error", g.Error));
  }
  return list;
}

errors::Result<jsonw::Value> MetadataValue(const std::function<errors::Result<UserInfo>()>& user) {
  auto created = timestamp::Local(timestamp::Now()).FormatRFC3339();
  if (!created) return errors::Fail(created.error());
  jsonw::Value by;  // null when the account cannot be looked up
  if (user) {
    if (auto u = user(); u) {
      by = jsonw::Value::MakeObject()
               .Set("Uid", u->Uid)
               .Set("Gid", u->Gid)
               .Set("Username", u->Username)
               .Set("Name", u->Name)
               .Set("HomeDir", u->HomeDir);
    }
  }
  return jsonw::Value::MakeObject()
      .Set("file_format", std::string(kFileFormat))
      .Set("version", version::Version())
      .Set("created_at", *created)
      .Set("created_by", std::move(by));
}

// Asks a meta provider for its entry and writes it; failures are returned.
errors::Status WriteMeta(const ctx::Context& c, detail::ZipWriter& zw, Provider& p) {
  auto data = p.GetData(c);
  if (!data) return errors::Fail(data.error());
  for (DataPtr& d : *data) {
    if (auto s = process(c, zw, *d); !s) return s;
  }
  return {};
}

}  // namespace

DataPtr newBytesData(std::string name, std::string data) {
  return std::make_unique<bytesData>(std::move(name), std::move(data));
}

DataPtr newFileData(std::string zip_name, std::string path) {
  return std::make_unique<fileData>(std::move(zip_name), std::move(path));
}

DataPtr newFilteredFileData(std::string zip_name, std::string path, ContentFilter filter) {
  return std::make_unique<filteredFileData>(std::move(zip_name), std::move(path),
                                            std::move(filter));
}

gatherError newGatherError(std::string name, const errors::Error& err) {
  return {std::move(name), err.Message()};
}

errors::Result<UserInfo> CurrentUser() {
  const uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxPasswdBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return errors::Fail(errors::SyscallErrno("user: lookup userid", rc));
    if (found == nullptr) return errors::Fail(errors::Errorf("user: unknown userid %d", uid));
    UserInfo u;
    u.Uid = std::to_string(found->pw_uid);
    u.Gid = std::to_string(found->pw_gid);
    u.Username = found->pw_name ? found->pw_name : "";
    // The full name is the first field of the comment.
    std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    u.Name = gecos.substr(0, gecos.find(','));
    u.HomeDir = found->pw_dir ? found->pw_dir : "";
    return u;
  }
}

errors::Result<std::unique_ptr<D>> D::New() {
  auto path = CreateTemp(TempDir(), kZipPattern);
  if (!path) return errors::Fail(path.error());
  return std::unique_ptr<D>(new D(std::move(*path)));
}

errors::Status D::AddProvider(ProviderPtr p) {
  providers_.push_back(std::move(p));
  return {};
}

void D::Close() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mtx_);
    closed_ = true;
    cancel = std::exchange(cancel_, nullptr);
  }
  if (cancel) cancel();
}

errors::Status D::Gather(const ctx::Context& parent) {
  const int fd = ::open(zipFilename_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathErrno("open", zipFilename_, errno));
  auto zw = detail::ZipWriter::Open(sysfd::Fd(fd));
  if (!zw) return errors::Fail(zw.error());

  auto [c, cancel] = ctx::WithCancel(parent);
  {
    std::lock_guard lock(mtx_);
    cancel_ = cancel;
  }
  // The cancel function is dropped on the way out, so a late Close finds
  // nothing to cancel; the derived context ends with the gathering.
  struct Done {
    D& d;
    ctx::CancelFunc cancel;
    ~Done() {
      {
        std::lock_guard lock(d.mtx_);
        d.cancel_ = nullptr;
      }
      cancel();
    }
  } done{*this, cancel};

  std::vector<gatherError> records;
  for (ProviderPtr& p : providers_) {
    auto s = p->Open(c);
    if (s) continue;
    const errors::Error cancelled = c.Err();
    if (!cancelled.IsNil() && s.error() == cancelled) {
      (void)(*zw)->Finish();
      return s;
    }
    records.push_back(newGatherError(p->Name(), s.error()));
  }

  std::vector<DataPtr> entries;
  for (ProviderPtr& p : providers_) {
    auto data = p->GetData(c);
    if (!data) {
      records.push_back(newGatherError(p->Name(), data.error()));
      continue;
    }
    for (DataPtr& d : *data) entries.push_back(std::move(d));
  }

  for (DataPtr& d : entries) {
    if (auto s = process(c, **zw, *d); !s)
      records.push_back(newGatherError(d->ZipFileName(), s.error()));
  }
  entries.clear();

  if (!records.empty()) {
    auto p = NewJSONProvider(std::string(kErrorsEntry), RecordsValue(records));
    if (auto s = WriteMeta(c, **zw, *p); !s) {
      (void)(*zw)->Finish();
      return s;
    }
  }
  auto meta = MetadataValue(LookupUser);
  if (!meta) {
    (void)(*zw)->Finish();
    return errors::Fail(meta.error());
  }
  auto p = NewJSONProvider(std::string(kMetadataEntry), *meta);
  if (auto s = WriteMeta(c, **zw, *p); !s) {
    (void)(*zw)->Finish();
    return s;
  }
  return (*zw)->Finish();
}

}  // namespace local::diag
