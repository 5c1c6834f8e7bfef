/*
 * Turns the rdp command line into either a printed signing certificate or a running session. rdpFn
 * picks the mode from the flags: the certificate path fetches a record, checks it and writes it to
 * standard output, while the session path collects target, configuration, team client and access
 * method in turn and hands them to rdpCommandWrapper. The session's status is held back until this
 * run's files have been removed, and a failure then becomes an exit error through rdpExitError.
 * Failures travel as returned statuses, and a step that fails before the session starts ends the
 * command there.
 */
#include "vdk/rdp_cmd.h"

#include <algorithm>
#include <iostream>

#include "base64/base64.h"
#include "client/sdk/errors.h"
#include "keyutil/keyutil.h"
#include "local/rdpto/launcher.h"
#include "logfields/logfields.h"
#include "pkistore/pkistore.h"
#include "process/process.h"
#include "sigend/sigend.h"
#include "slog/slog.h"
#include "text/sprintf.h"
#include "vdk/action.h"
#include "vdk/commands.h"
#include "vdk/flag/flag.h"
#include "vdk/ssh_cmd.h"
#include "vdk/table_internal.h"
#include "vdk/vdkui.h"

namespace vdk {

namespace {

// The verb %[1]s takes the text made by formatRDPSigningThumbprints. The string ends with the line
// break after the PEM heading, so the block written next starts on a line of its own.
constexpr std::string_view kInstructions =
    "\nThis command only prints the thumbprint and certificate. It does not install or modify "
    "anything\non this machine.\n\nRDP signing certificate thumbprint: \n%[1]s\n\nRDP signing "
    "certificate (PEM):\n";

// The vdkui parameter is unnamed because this wrapper has no use for it; it stays in the list so
// that the signature fits RDPCommandWrapperFunc.
errors::Status DefaultRDPCommandWrapper(const ctx::Context& c, const config::Config& conf, vdkui&,
                                        std::shared_ptr<client::sdk::TeamClient> tc,
                                        const std::string& host,
                                        const std::optional<client::sdk::UserAccessMethod>& uam,
                                        const std::vector<std::string>& bastions,
                                        const std::string& share,
                                        const client::sdk::RequestOptions& options) {
  // The launcher receives a shared duplicate of the configuration, since conf is only borrowed
  // from the caller. The team client is moved in, so tc must not be used after this statement.
  auto launcher = local::rdpto::NewClientLauncher(
      slog::Default(), std::move(tc), host, bastions,
      std::make_shared<const config::Config>(conf.Duplicate()), share, uam, options);
  return launcher->Launch(c);
}

// Go's "%+v" of the list: "[{Algorithm:A Thumbprint:T} ...]".
std::string ThumbprintsText(const std::vector<apiclient::RDPSigningThumbprint>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // The space goes before an entry and not after it, so an empty list gives "[]" and two entries
    // have one space between them.
    if (i > 0) out += ' ';
    out += "{Algorithm:" + list[i].Algorithm + " Thumbprint:" + list[i].Thumbprint + "}";
  }
  return out + "]";
}

}  // namespace

// rdpFn calls through whatever this holds at that moment, so a replacement has to be assigned
// before the command runs; calling an empty std::function throws.
RDPCommandWrapperFunc rdpCommandWrapper = DefaultRDPCommandWrapper;

cli::Command NewCommandRDP() {
  using detail::Leaf, detail::Switch, detail::Text, detail::Via;
  using flag::Account, flag::ConfigFile, flag::Instance, flag::Team;
  cli::Command rdp = Leaf(
      "rdp", "Connect to RDP",
      {Via(),
       Switch("no-client-launch",
              "(Windows only) Write the RDP configuration file and hold the tunnel open, but do "
              "NOT launch the RDP client. Intended for integrations where an external tool opens "
              "the .rdp file itself. vdk waits for a client to connect, then keeps the tunnel "
              "open until it is terminated. Errors on non-Windows platforms."),
       Switch("certificate",
              "Print the team's RDP signing certificate thumbprint and instructions for "
              "deploying it via GPO/Intune, then exit. Does not connect to a target or modify "
              "this machine."),
       Team(), Instance(), ConfigFile(), Account(), flag::WorkloadRole(), flag::UserAccessMethod()},
      "rdp", rdpFn);
  // Compares the first name of the flags, so a flag without names would break front(). The check
  // keeps share from being listed twice if the record from Leaf has it already.
  bool has_share = std::any_of(rdp.Flags.begin(), rdp.Flags.end(),
                               [](const cli::Flag& f) { return f.Names().front() == "share"; });
  if (!has_share) {
    rdp.Flags.push_back(Text("share", "Absolute path of directory to share with the target"));
  }
  return rdp;
}

errors::Result<std::string> formatRDPSigningThumbprints(
    const std::vector<apiclient::RDPSigningThumbprint>& thumbprints) {
  std::string sha256, sha1;
  // The loop has no break, which is what lets a later entry win: SHA1=AA, SHA256=BB, SHA1=CC ends
  // with sha1 = CC.
  for (const auto& t : thumbprints) {
    if (t.Algorithm == "SHA256") sha256 = t.Thumbprint;
    if (t.Algorithm == "SHA1") sha1 = t.Thumbprint;
  }
  // An entry with an empty value counts as missing, and a later empty one also wipes out an
  // earlier good value.
  if (sha256.empty() || sha1.empty()) {
    return errors::Fail(
        errors::New("expected SHA256 and SHA1 thumbprints, got " + ThumbprintsText(thumbprints)));
  }
  // Only the SHA256 value carries a prefix; the SHA1 value follows the comma bare, as in
  // "sha256:BB,AA".
  return text::Sprintf("sha256:%s,%s", sha256, sha1);
}

errors::Status printRDPSigningCertificate(const ctx::Context& c, client::sdk::TeamClient& client,
                                          std::ostream& out) {
  auto record = client.RDPSigningCertificate(c);
  if (!record) {
    return errors::Fail(
        errors::Errorf("failed to fetch RDP signing certificate: %w", record.error()));
  }
  auto thumbprints = formatRDPSigningThumbprints(record->GetThumbprints());
  if (!thumbprints) return errors::Fail(thumbprints.error());
  // Decoded to raw bytes because GenPEM does its own encoding and line wrapping.
  auto der = base64::DecodeStd(record->Certificate);
  if (!der) {
    return errors::Fail(
        errors::Errorf("failed to decode rdp signing certificate: %w", der.error()));
  }
  // Everything is checked before the first byte goes out.
  out << text::Sprintf(kInstructions, *thumbprints);
  // Flushing brings a write error into the stream's state now, so it is reported as a failure of
  // the instructions and no certificate follows a broken notice.
  out.flush();
  if (!out) {
    return errors::Fail(errors::Errorf("failed to write instructions: %w",
                                       errors::New("write error on standard output")));
  }
  out << keyutil::GenPEM(*der, "CERTIFICATE");
  out.flush();
  if (!out) {
    return errors::Fail(errors::Errorf("failed to encode certificate as PEM: %w",
                                       errors::New("write error on standard output")));
  }
  return {};
}

errors::Status printRDPSigningCertificateFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto tc = ui.TeamClient(/*allow_forwarding=*/false);
  if (!tc) return errors::Fail(errors::Errorf("failed to create team client: %w", tc.error()));
  return printRDPSigningCertificate(c, **tc, std::cout);
}

errors::Error rdpExitError(const errors::Error& err) {
  // The code stays 1 for a viewer status of zero or below too, so a failed session is not handed
  // to cli::Exit with code 0.
  int code = 1;
  // Only the viewer's own exit error, as it came: a wrapped one stands for
  // another failure.
  if (auto exit = errors::Cast<process::ExitError>(err); exit && exit->status.code > 0) {
    code = exit->status.code;
  }
  // Logged before either return, so the log has the cause even when the message shown to the user
  // is empty.
  slog::Default().Error("Failed to execute RDP", logfields::Error(err));
  // A pending access request was reported already.
  if (client::sdk::AsConditionalError(err)) return cli::Exit("", code);
  return cli::Exit(err.Message(), code);
}

errors::Status rdpFn(const ctx::Context& c, cli::Context& cc) {
  // Decided before the host is parsed, so this mode needs no target on the command line.
  if (cc.Bool("certificate")) return printRDPSigningCertificateFn(c, cc);
  if (cc.Bool("no-client-launch")) {
    return errors::Fail(cli::Exit("--no-client-launch is only supported on Windows", 1));
  }
  vdkui ui(c, cc);
  auto target = parseHostnameAndOptions(cc);
  if (!target) return errors::Fail(target.error());
  auto cfg = LoadConfig(c, cc);
  if (!cfg) return errors::Fail(cfg.error());
  auto tc = ui.TeamClient(/*allow_forwarding=*/false);
  if (!tc) return errors::Fail(tc.error());
  auto uam = decodeUserAccessMethodFlag(cc);
  if (!uam) return errors::Fail(uam.error());
  const std::vector<std::string> bastions = cc.StringSlice("via");
  const std::string share = cc.String("share");
  // A signal stops the forward and the viewer, and the process ends by it
  // once the hops' files below are gone.
  auto [rc, stop] = ctx::WithCancel(c);
  // Lives until rdpFn returns, so it covers both the session and the file removal after it.
  sigend::InOrder in_order([stop](int) { stop(); });
  // The session runs on rc and not on c, otherwise stop would not reach it. Its status is kept
  // instead of returned at once, because the removal has to come first.
  auto st =
      rdpCommandWrapper(rc, *cfg, ui, *tc, target->host, *uam, bastions, share, target->options);
  // The hops' keys and configuration were read when the forward's chain was
  // dialled; nothing of this run reads them any more.
  if (auto removed = pkistore::RemoveRunFiles(); !removed) {
    // A failed removal is logged and goes no further: the command's result is that of the session.
    slog::Default().Debug("Failed to remove this run's ssh files",
                          logfields::Error(removed.error()));
  }
  if (!st) return errors::Fail(rdpExitError(st.error()));
  return {};
}

}  // namespace vdk
