// The session-logs commands: `verify` proves a gateway session recording
// against the team's gateway signing keys; `export` writes it as JSON, an
// asciicast or raw RDP data. Both run on the command's thread, the exporter
// as one task beside the reader.
#pragma once

#include <string>

#include "cli/cli.h"
#include "connection_log.pb.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "gateway/gwd/reader.h"
#include "stream/stream.h"
#include "vdk/app.h"

namespace vdk {

// A message in the Protocol Buffers JSON mapping: JSON names, 64-bit
// integers as strings, bytes as standard base64, enumerations by name,
// timestamps as RFC 3339 text, unset fields with their defaults (null for a
// message) except oneof members, which appear only when set; one member per
// line, two spaces per level. Fails for a timestamp out of range.
errors::Result<std::string> ProtoJSON(const google::protobuf::Message& m);

// Gathers every frame until the queue is closed and writes them as one
// Frames document in one write. An SSH-less metadata frame makes the result
// ErrInvalidSessionLogForJSONFormat (the frames are still all taken).
errors::Status logPrintJson(const ctx::Context& c, gateway::gwd::FrameQueue& frames,
                            stream::Writer& out);

errors::Status logVerifyFn(const ctx::Context& c, cli::Context& cc);
errors::Status logExportFn(const ctx::Context& c, cli::Context& cc);

}  // namespace vdk
