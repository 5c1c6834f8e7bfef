#include "vdk/session_logs_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "client/sdk/team_client.h"
#include "errors/syserr.h"
#include "jose/jose.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "vdk/gateways/gateways.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

namespace gwd = gateway::gwd;
namespace gateways = vdk::gateways;

constexpr std::string_view kValidated = "Session file signatures were successfully validated\n";

// Writes to a descriptor it does not own.
class FdWriter : public stream::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  stream::IOResult Write(std::span<const char> buf) override {
    sysfd::WriteResult w = sysfd::WriteAll(fd_, std::string_view(buf.data(), buf.size()));
    if (w.err != 0) return {w.written, errors::SyscallErrno("write", w.err)};
    return {w.written, {}};
  }

 private:
  int fd_;
};

struct Input {
  std::string path{};  // "" with --stdin
  bool use_stdin = false;
};

errors::Result<Input> ReadArgs(const cli::Context& cc) {
  Input in{.use_stdin = cc.Bool("stdin")};
  if (in.use_stdin) {
    if (cc.NArg() != 0) {
      return errors::Fail(
          errors::New("you must specify --stdin or a file name to export, not both"));
    }
    return in;
  }
  if (cc.NArg() != 1) {
    return errors::Fail(errors::New("you must specify a session log file to export or --stdin"));
  }
  in.path = cc.Args()[0];
  return in;
}

gwd::SigningKeyFetcher Fetcher(std::shared_ptr<client::sdk::TeamClient> tc) {
  return [tc = std::move(tc)](const ctx::Context& c, std::string_view key_id) {
    return tc->GatewaySigningKeys(c, key_id);
  };
}

errors::Result<gwd::SigningKeyFetcher> newTeamClient(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  return Fetcher(*tc);
}

// Writing the export over the recording would destroy it before it is read
// (the output is emptied first): refuse when both name the same file.
errors::Status RefuseOutputOverInput(const Input& in, const std::string& output) {
  if (in.use_stdin || output.empty()) return {};
  struct stat a {
  }, b{};
  if (::stat(in.path.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0) return {};
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return errors::Fail(errors::Errorf(
        "refusing to write the export to %s: it is the session log file being read", output));
  }
  return {};
}

// Runs the exporter as a task beside the reader; it is joined on every
// path, after the frame queue was closed, so no thread outlives the command.
class ExporterTask {
 public:
  explicit ExporterTask(std::function<void()> body) : thread_(std::move(body)) {}
  ~ExporterTask() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

errors::Status logVerifyFn(const ctx::Context& c, cli::Context& cc) {
  auto in = ReadArgs(cc);
  if (!in) return errors::Fail(in.error());
  auto opened = gwd::openLogReader(in->path, in->use_stdin);
  if (!opened) return errors::Fail(opened.error());
  slog::Default().Debug("verifying log file", slog::Int64("version", opened->version));
  auto fetch = newTeamClient(c, cc);
  if (!fetch) return errors::Fail(fetch.error());
  if (auto st =
          gwd::processHeaderlessSession(c, *opened->input, nullptr, false, opened->version, *fetch);
      !st) {
    return st;
  }
  FdWriter out(STDOUT_FILENO);
  auto w = out.Write(std::span<const char>(kValidated.data(), kValidated.size()));
  if (w.err) return errors::Fail(w.err);
  return {};
}

errors::Status logExportFn(const ctx::Context& c, cli::Context& cc) {
  auto in = ReadArgs(cc);
  if (!in) return errors::Fail(in.error());
  const std::string output = cc.String("output");
  const std::string format = cc.String("format");
  const bool insecure = cc.Bool("insecure");
  if ((format == "mkv" || format == "pdu") && output.empty()) {
    return errors::Fail(errors::Errorf("output flag is required for %s format", format));
  }
  if (auto st = RefuseOutputOverInput(*in, output); !st) return st;

  sysfd::Fd out_file;
  const bool text_format = format == "json" || format == "asciinema";
  if (text_format && !output.empty()) {
    out_file = sysfd::Fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out_file) {
      return errors::Fail(errors::Errorf("failed to open output file %s for writing: %w", output,
                                         errors::PathErrno("open", output, errno)));
    }
  }
  // The output file is closed after everything else, its close failure
  // reported when nothing failed before.
  auto result = [&]() -> errors::Status {
    auto opened = gwd::openLogReader(in->path, in->use_stdin);
    if (!opened) return errors::Fail(opened.error());
    gwd::FrameQueue frames;
    gwd::SigningKeyFetcher fetch;
    if (!insecure) {
      auto made = newTeamClient(c, cc);
      if (!made) return errors::Fail(made.error());
      fetch = std::move(*made);
    }
    FdWriter writer(out_file ? out_file.get() : STDOUT_FILENO);
    // Room for one: the exporter never waits to report, also when the
    // command stops listening after a failed read.
    gateways::ErrorQueue errs(1);
    std::function<void()> body;
    std::string wording;
    std::unique_ptr<gateways::Transcoder> transcoder;
    gateways::NoOpProgressReporter reporter;
    if (format == "mkv") {
      return errors::Fail(errors::New("mkv format is only supported on select versions of Linux"));
    } else if (format == "pdu") {
      transcoder = gateways::NewRawPDUTranscoder(output);
      reporter.AnnounceExportStarted();
      body = [&] { gateways::ExportMKV(c, reporter, frames, errs, *transcoder, output); };
      wording = "error exporting to pdu format: %w";
    } else if (format == "asciinema") {
      body = [&] { gateways::ExportAsciinema(c, frames, errs, writer); };
      wording = "error exporting to asciinema format: %w";
    } else if (format == "json") {
      body = [&] {
        auto st = logPrintJson(c, frames, writer);
        if (!st) errs.TrySend(st.error());
        errs.Close();
      };
      wording = "error writing output: %w";
    } else {
      return errors::Fail(errors::Errorf("unsupported export format: '%s'", format));
    }
    errors::Status read;
    {
      ExporterTask task(std::move(body));
      read = gwd::processHeaderlessSession(c, *opened->input, &frames, insecure, opened->version,
                                           std::move(fetch));
      frames.Close();
    }
    if (!read) return read;
    if (auto err = errs.Recv(); err && *err) {
      return errors::Fail(errors::Errorf(wording, *err));
    }
    return {};
  }();
  if (out_file) {
    const int code = out_file.Close();
    if (code != 0 && result) {
      return errors::Fail(errors::Errorf("failed to close output file: %w",
                                         errors::PathErrno("close", output, code)));
    }
  }
  return result;
}

}  // namespace vdk
