// The recording exporters: each takes the frames of a proved recording from
// the reader's unbuffered frame queue, as a task of its own, and reports at
// most one failure on an error queue with room for one, which it closes
// when it is done. Every exporter keeps taking frames until the queue is
// closed (also after a failure of its own) so the reader never waits for
// ever.
//
// ExportAsciinema writes an SSH session as asciicast version 2 text;
// ExportMKV feeds the RDP data through a pipe into a Transcoder (the only
// one, RawPDUTranscoder, copies it into a file).
#pragma once

#include <memory>
#include <string>

#include "conc/chan.h"
#include "connection_log.pb.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "gateway/gwd/reader.h"
#include "stream/stream.h"

namespace vdk::gateways {

namespace cl = ::connection_log;
using gateway::gwd::FrameQueue;
using ErrorQueue = conc::Chan<errors::Error>;

// "unexpected session recording data, asciinema format only supports
// exporting ssh connection logs"
const errors::Error& ErrInvalidSessionLogForAsciinemaFormat();
// "unexpected session recording data, mkv format only supports exporting rdp
// connection logs"
const errors::Error& ErrInvalidSessionLogForMKVFormat();

// The data of an SSH "pty-req" request.
struct ptyPayload {
  std::string Term;
  uint32_t WidthColumns = 0;
  uint32_t HeightRows = 0;
  uint32_t WidthPixels = 0;
  uint32_t HeightPixels = 0;
  std::string TermModes;
};

// Reads a "pty-req" payload that must use every byte: "ssh: short read"
// when it ends early, "ssh: parse error in message type 0" when bytes are
// left over.
errors::Result<ptyPayload> parsePtyPayload(std::string_view data);

// The asciicast header line for a pty request (compact JSON, zero members
// left out, "env" always present).
std::string asciiHeaderFromPtyReq(const ptyPayload& pty);

// One event line: [seconds,"i"|"o",data]. Fails with "invalid direction
// found in log file: %s" for a direction other than 0 or 1.
errors::Result<std::string> asciiEventFromIo(int64_t offset_ns, int direction,
                                             std::string_view data);

// Takes and drops frames until the queue is closed or the context ends.
void drain(const ctx::Context& c, FrameQueue& frames);

// Writes a header line per "pty-req" request and an event line per Io
// record, each followed by a line feed in a second write.
void ExportAsciinema(const ctx::Context& c, FrameQueue& frames, ErrorQueue& errs,
                     stream::Writer& out);

class ExportProgressReporter {
 public:
  virtual ~ExportProgressReporter() = default;
  virtual void AnnounceExportStarted() = 0;
  virtual void AnnounceProgress() = 0;
  virtual void Stop() = 0;
};

class NoOpProgressReporter : public ExportProgressReporter {
 public:
  void AnnounceExportStarted() override {}
  void AnnounceProgress() override {}
  void Stop() override {}
};

// A maker of RDP output.
class Transcoder {
 public:
  virtual ~Transcoder() = default;
  // Reads the RDP data stream from fd (not owned) to its end.
  virtual errors::Status StartProcess(int fd) = 0;
  virtual errors::Status FinalizeOutput(const std::string& name) = 0;
};

// Copies the RDP data unchanged into outputFilename, created 0600.
class RawPDUTranscoder : public Transcoder {
 public:
  explicit RawPDUTranscoder(std::string outputFilename)
      : outputFilename_(std::move(outputFilename)) {}
  // Fails with "failed to create output file %s: %w" or "could not copy
  // PDUs to output file: %w".
  errors::Status StartProcess(int fd) override;
  errors::Status FinalizeOutput(const std::string&) override { return {}; }

 private:
  std::string outputFilename_;
};

std::unique_ptr<Transcoder> NewRawPDUTranscoder(std::string outputFilename);

// The output name taken from connection metadata:
// "<UTC start>-rdp-<team>-<project>-<server>-<user>-<trace id>".
std::string getFileNamePrefixFromConnMetadata(const cl::ConnectionMetadata& m);

// Streams the rdpStream payloads of an RDP recording through a pipe into
// the transcoder, then finalizes the output under output_name (or the
// metadata's prefix when it is empty).
void ExportMKV(const ctx::Context& c, ExportProgressReporter& reporter, FrameQueue& frames,
               ErrorQueue& errs, Transcoder& transcoder, std::string output_name);

}  // namespace vdk::gateways
