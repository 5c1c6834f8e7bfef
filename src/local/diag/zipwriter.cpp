#include "local/diag/zipwriter.h"

#include <minizip/zip.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "errors/syserr.h"

namespace local::diag::detail {

// What minizip's file functions work on: our descriptor, and the first
// system error met, so that a failed write reads as the system's message.
struct ZipWriter::Sink {
  sysfd::Fd fd;
  int err = 0;
};

namespace {

using Sink = ZipWriter::Sink;

voidpf OpenFn(voidpf opaque, const void*, int) { return opaque; }

uLong ReadFn(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<Sink*>(stream);
  const ssize_t n = ::read(s->fd.get(), buf, size);
  if (n < 0) {
    s->err = errno;
    return 0;
  }
  return static_cast<uLong>(n);
}

uLong WriteFn(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<Sink*>(stream);
  auto r = sysfd::WriteAll(s->fd.get(), {static_cast<const char*>(buf), size});
  if (r.err != 0) s->err = r.err;
  return static_cast<uLong>(r.written);
}

ZPOS64_T TellFn(voidpf, voidpf stream) {
  auto* s = static_cast<Sink*>(stream);
  const off_t at = ::lseek(s->fd.get(), 0, SEEK_CUR);
  if (at < 0) {
    s->err = errno;
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(at);
}

long SeekFn(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<Sink*>(stream);
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  if (::lseek(s->fd.get(), static_cast<off_t>(offset), whence) < 0) {
    s->err = errno;
    return -1;
  }
  return 0;
}

// The descriptor is closed by Finish, where its error can be reported.
int CloseFn(voidpf, voidpf) { return 0; }

int ErrorFn(voidpf, voidpf stream) { return static_cast<Sink*>(stream)->err; }

// The "extended timestamp" extra field: the modification time in Unix
// seconds, so readers need not guess the zone of the DOS time.
std::string ExtendedTime(std::chrono::system_clock::time_point mtime) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  const auto t = static_cast<uint32_t>(secs);
  std::string out = {0x55, 0x54, 5, 0, 1};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((t >> (8 * i)) & 0xff));
  return out;
}

constexpr uLong kMadeByUnix = (3u << 8) | 20u;  // Unix, zip 2.0
constexpr uLong kFlagUTF8 = 0x800;              // names in UTF-8
constexpr int64_t kZip64Threshold = 0xffffffffLL;

}  // namespace

errors::Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(sysfd::Fd fd) {
  std::unique_ptr<ZipWriter> w(new ZipWriter());
  w->sink_ = std::make_unique<Sink>();
  w->sink_->fd = std::move(fd);
  zlib_filefunc64_def fns{};
  fns.zopen64_file = OpenFn;
  fns.zread_file = ReadFn;
  fns.zwrite_file = WriteFn;
  fns.ztell64_file = TellFn;
  fns.zseek64_file = SeekFn;
  fns.zclose_file = CloseFn;
  fns.zerror_file = ErrorFn;
  fns.opaque = w->sink_.get();
  w->zip_ = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &fns);
  if (w->zip_ == nullptr) return errors::Fail(w->Failure("zip: open", EIO));
  return w;
}

ZipWriter::~ZipWriter() { (void)Finish(); }

errors::Error ZipWriter::Failure(std::string_view op, int code) const {
  const int err = sink_ && sink_->err != 0 ? sink_->err : code;
  return errors::SyscallErrno(op, err);
}

errors::Status ZipWriter::CloseEntry() {
  if (!in_entry_) return {};
  in_entry_ = false;
  if (zipCloseFileInZip(zip_) != ZIP_OK) return errors::Fail(Failure("zip: close entry", EIO));
  return {};
}

errors::Status ZipWriter::CreateEntry(std::string_view name,
                                      std::chrono::system_clock::time_point mtime, mode_t mode,
                                      int64_t size) {
  if (zip_ == nullptr) return errors::Fail(errors::New("zip: write to closed archive"));
  if (auto s = CloseEntry(); !s) return s;
  zip_fileinfo fi{};
  const time_t t = std::chrono::system_clock::to_time_t(mtime);
  struct tm lt {};
  if (localtime_r(&t, &lt) != nullptr && lt.tm_year >= 80) {
    fi.tmz_date = {static_cast<uInt>(lt.tm_sec),  static_cast<uInt>(lt.tm_min),
                   static_cast<uInt>(lt.tm_hour), static_cast<uInt>(lt.tm_mday),
                   static_cast<uInt>(lt.tm_mon),  static_cast<uInt>(lt.tm_year + 1900)};
  } else {
    fi.tmz_date = {0, 0, 0, 1, 0, 1980};  // the earliest time a zip can hold
  }
  fi.external_fa = static_cast<uLong>(mode) << 16;
  uLong flags = 0;
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) >= 0x80) flags = kFlagUTF8;
  }
  const std::string extra = ExtendedTime(mtime);
  const std::string n(name);
  const int rc = zipOpenNewFileInZip4_64(
      zip_, n.c_str(), &fi, extra.data(), static_cast<uInt>(extra.size()), extra.data(),
      static_cast<uInt>(extra.size()), nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
      DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, flags,
      size >= kZip64Threshold ? 1 : 0);
  if (rc != ZIP_OK) return errors::Fail(Failure("zip: create entry", EIO));
  in_entry_ = true;
  return {};
}

errors::Status ZipWriter::Write(std::span<const char> data) {
  if (!in_entry_) return errors::Fail(errors::New("zip: write outside an entry"));
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    if (zipWriteInFileInZip(zip_, data.data(), static_cast<unsigned>(n)) != ZIP_OK) {
      return errors::Fail(Failure("zip: write", EIO));
    }
    data = data.subspan(n);
  }
  return {};
}

errors::Status ZipWriter::Finish() {
  if (zip_ == nullptr) return {};
  errors::Status result = CloseEntry();
  if (zipClose(zip_, nullptr) != ZIP_OK && result) {
    result = errors::Fail(Failure("zip: finish", EIO));
  }
  zip_ = nullptr;
  if (const int err = sink_->fd.Close(); err != 0 && result) {
    result = errors::Fail(errors::SyscallErrno("close", err));
  }
  return result;
}

}  // namespace local::diag::detail
