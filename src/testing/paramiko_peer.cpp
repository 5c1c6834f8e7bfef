/*
 * Turns the test's options into one JSON configuration and hands it, with a mode name, to a
 * PythonPeer for the paramiko script. The four factories differ only in the mode they pass to the
 * private constructor, which picks the options that mode gets; options meant for another mode are
 * dropped without an error. The log path goes into the configuration and stays in log_, which is
 * where Events later reads.
 */
#include "testing/paramiko_peer.h"

#include "build_paths.h"

namespace vdktest {

// The log is named after the mode alone, so two peers of one mode in the same dir would share a
// file.
ParamikoPeer::ParamikoPeer(const std::filesystem::path& dir, const std::string& mode,
                           const ParamikoPeerOptions& opts)
    : log_(dir / ("paramiko-" + mode + ".log")) {
  nlohmann::json cfg = {{"log", log_.string()}, {"guess", opts.guess}};
  // An absent key, not an empty list, stands for paramiko's own exchanges.
  if (!opts.kex.empty()) cfg["kex"] = opts.kex;
  if (mode == "server") {
    cfg["host_key"] = opts.host_key.string();
    cfg["user"] = opts.user;
    cfg["password"] = opts.password;
    if (!opts.client_key.empty()) cfg["client_key"] = opts.client_key.string();
    // Tests presence, not value: 0 bytes still selects this behaviour.
    if (opts.output_bytes) {
      cfg["output_bytes"] = *opts.output_bytes;
      // Seconds as a fraction: 250 ms becomes 0.25, where integer division would give 0. The other
      // delays stay in milliseconds.
      cfg["hangup_after"] = double(opts.hangup_after.count()) / 1000;
      cfg["stderr"] = opts.stderr_text;
      cfg["exit_status"] = opts.exit_status;
      cfg["shutdown_write"] = opts.shutdown_write;
    }
    if (opts.flood > 0) cfg["flood"] = opts.flood;
    if (opts.late_status) cfg["late_status_ms"] = opts.late_status->count();
    if (!opts.after_close.empty())
      cfg["after_close"] = {{"kind", opts.after_close},
                            {"delay_ms", opts.after_close_delay.count()}};
    if (!opts.stray.empty()) cfg["stray"] = opts.stray;
    if (!opts.hold_opens.empty()) cfg["hold_opens"] = opts.hold_opens.string();
    if (opts.refuse_later_opens) cfg["refuse_later_opens"] = true;
    if (opts.refuse_opens) cfg["refuse_opens"] = true;
    if (opts.silent_opens > 0) cfg["silent_opens"] = opts.silent_opens;
    if (!opts.answer_silent.empty()) cfg["answer_silent"] = opts.answer_silent.string();
    if (!opts.unread_flood.empty())
      cfg["unread_flood"] = {{"kind", opts.unread_flood},
                             {"want_reply", opts.unread_flood_want_reply},
                             {"seconds", opts.unread_flood_seconds},
                             {"payload", opts.unread_flood_payload},
                             {"sessions", opts.unread_flood_sessions}};
  } else if (mode == "flood" || mode == "eof_after") {
    // Written even when zero or empty, unlike the server's optional keys.
    cfg["flood"] = opts.flood;
    cfg["proxy_command"] = opts.proxy_command;
    cfg["user"] = opts.user;
    cfg["key"] = opts.key.string();
    cfg["command"] = opts.command;
    cfg["requests"] = opts.requests;
  } else {
    cfg["port"] = opts.port;
  }
  // Comes last because cfg is moved away here and must be complete.
  peer_ = std::make_unique<PythonPeer>(VDK_PARAMIKO_PEER_SCRIPT, mode, dir, std::move(cfg));
}

ParamikoPeer ParamikoPeer::Server(const std::filesystem::path& dir,
                                  const ParamikoPeerOptions& opts) {
  return ParamikoPeer(dir, "server", opts);
}

ParamikoPeer ParamikoPeer::Client(const std::filesystem::path& dir,
                                  const ParamikoPeerOptions& opts) {
  return ParamikoPeer(dir, "client", opts);
}

ParamikoPeer ParamikoPeer::EOFAfterRequestsClient(const std::filesystem::path& dir,
                                                  const ParamikoPeerOptions& opts) {
  return ParamikoPeer(dir, "eof_after", opts);
}

ParamikoPeer ParamikoPeer::FloodClient(const std::filesystem::path& dir,
                                       const ParamikoPeerOptions& opts) {
  return ParamikoPeer(dir, "flood", opts);
}

}  // namespace vdktest
