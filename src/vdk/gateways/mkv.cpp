#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "vdk/gateways/gateways.h"

namespace vdk::gateways {
namespace {

constexpr size_t kCopyChunk = 64 << 10;

// A write into a pipe whose reader has gone must fail with EPIPE rather than
// end the process: the transcoder may stop early and the export then
// reports its error.
void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Keeps the first error that any task ended with.
class FirstError {
 public:
  void Set(const errors::Error& err) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = err;
  }
  std::optional<errors::Error> Get() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::optional<errors::Error> first_;
};

errors::Status WriteFrames(const ctx::Context& c, FrameQueue& frames, sysfd::Fd write_end,
                           std::string& output_name) {
  bool seen_metadata = false;
  for (;;) {
    auto next = frames.Recv(c);
    if (!next) {
      if (c.Done()) return errors::Fail(c.Err());
      return {};
    }
    const cl::Frame& f = **next;
    if (!seen_metadata && f.has_connection_metadata()) {
      const auto& m = f.connection_metadata();
      if (m.connection_info_case() != cl::ConnectionMetadata::kRdpConnectionInfo) {
        return errors::Fail(ErrInvalidSessionLogForMKVFormat());
      }
      seen_metadata = true;
      if (output_name.empty()) output_name = getFileNamePrefixFromConnMetadata(m);
    }
    if (!f.has_log_request() || !f.log_request().has_rdpstream()) continue;
    const std::string& payload = f.log_request().rdpstream().payload();
    if (payload.empty()) continue;
    sysfd::WriteResult w = sysfd::WriteAll(write_end.get(), payload);
    if (w.err != 0) return errors::Fail(errors::SyscallErrno("write", w.err));
    if (w.written != payload.size()) {
      return errors::Fail(
          errors::Errorf("expected total rdp pdu bytes to be written: %d, but actual: %d",
                         payload.size(), w.written));
    }
  }
}

}  // namespace

errors::Status RawPDUTranscoder::StartProcess(int fd) {
  // Recordings hold what users typed: the output is private like the other
  // outputs of the export.
  sysfd::Fd out(::open(outputFilename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) {
    return errors::Fail(errors::Errorf("failed to create output file %s: %w", outputFilename_,
                                       errors::PathErrno("open", outputFilename_, errno)));
  }
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return errors::Fail(errors::Errorf("could not copy PDUs to output file: %w",
                                         errors::SyscallErrno("read", errno)));
    }
    if (n == 0) break;
    sysfd::WriteResult w =
        sysfd::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)));
    if (w.err != 0) {
      return errors::Fail(errors::Errorf("could not copy PDUs to output file: %w",
                                         errors::PathErrno("write", outputFilename_, w.err)));
    }
  }
  return {};
}

std::unique_ptr<Transcoder> NewRawPDUTranscoder(std::string outputFilename) {
  return std::make_unique<RawPDUTranscoder>(std::move(outputFilename));
}

std::string getFileNamePrefixFromConnMetadata(const cl::ConnectionMetadata& m) {
  const time_t secs = static_cast<time_t>(m.start_time().seconds());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string stamp = text::Sprintf("%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string fraction = text::Sprintf("%04d", m.start_time().nanos() / 100000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) stamp += "." + fraction;
  return stamp + "-rdp-" + m.team_name() + "-" + m.target_project_name() + "-" +
         m.target_server_name() + "-" + m.user_name() + "-" + m.trace_id();
}

void ExportMKV(const ctx::Context& c, ExportProgressReporter& reporter, FrameQueue& frames,
               ErrorQueue& errs, Transcoder& transcoder, std::string output_name) {
  IgnoreSIGPIPE();
  // The progress task is joined before returning: no thread outlives the
  // export.
  auto progress = conc::StartThread([&reporter] { reporter.AnnounceProgress(); });
  auto finish = [&](std::optional<errors::Error> err) {
    if (err) errs.TrySend(*err);
    reporter.Stop();
    if (progress) progress->join();
    errs.Close();
    drain(c, frames);
  };
  if (!progress) return finish(errors::Errorf("exporting: %w", progress.error()));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return finish(errors::SyscallErrno("pipe", errno));
  sysfd::Fd read_end(fds[0]);
  sysfd::Fd write_end(fds[1]);

  FirstError first;
  auto transcode = conc::StartThread([&] {
    if (auto st = transcoder.StartProcess(read_end.get()); !st) first.Set(st.error());
    // A transcoder that stopped early must not leave the writer blocked on
    // a full pipe: its next write fails instead.
    read_end.Reset();
  });
  if (!transcode) return finish(errors::Errorf("exporting: %w", transcode.error()));
  // Refused, the writer's end of the pipe closes with it, and the
  // transcoder comes to the end of its input.
  auto writer = conc::StartThread([&, w = std::move(write_end)]() mutable {
    auto st = WriteFrames(c, frames, std::move(w), output_name);
    if (!st) first.Set(st.error());
  });
  if (!writer) first.Set(errors::Errorf("exporting: %w", writer.error()));
  if (writer) writer->join();
  transcode->join();

  if (auto err = first.Get()) return finish(err);
  if (auto st = transcoder.FinalizeOutput(output_name); !st) return finish(st.error());
  finish(std::nullopt);
}

}  // namespace vdk::gateways
