// The RDP viewers: the launcher does not draw the remote desktop itself, it
// starts an installed viewer (Royal TSX or MacFreeRDP) pointed at its
// loopback proxy. This header holds the Viewer interface the launcher drives,
// the ViewerSetup record a viewer is started with, the platform's viewer and
// the FreeRDP command-line builders.
//
// A viewer lives for one launch and is driven from one task at a time:
// LocateClient and Setup from the launcher's thread, Run from its viewer
// task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "keyutil/keyutil.h"
#include "local/clientproxy/transport_client.h"
#include "local/rdpto/platform.h"
#include "slog/slog.h"
#include "vdk/config/config.h"

namespace local::rdpto {

using local::clientproxy::RemoteServerCertFingerprint;
using local::clientproxy::RemoteSession;

// The viewers' names as rdp.client gives them and clientType records them.
inline constexpr std::string_view kClientRoyalTSX = "royaltsx";
inline constexpr std::string_view kClientMacFreeRDP = "macfreerdp";

// MacFreeRDP below this version is still used, with a warning.
inline constexpr std::string_view kMacFreeRDPRecommendedVersion = "2.10.0";
// MacFreeRDP below this version cannot pin the target's certificate.
inline constexpr std::string_view kMacFreeRDPCertCheckVersion = "2.4.0";
inline constexpr std::string_view kDefaultScreenSize = "1024x768";
// The shared local folder's name inside the session.
inline constexpr std::string_view kShareName = "vdkshare";
// Where the viewers can be downloaded, named in the viewer messages.
inline constexpr std::string_view kRoyalTSXDownloadURL = "https://docs.vardeko.com/rdp/royal-tsx";
inline constexpr std::string_view kMacFreeRDPDownloadURL =
    "https://docs.vardeko.com/rdp/macfreerdp";

// Present (any value, even empty): every viewer version check passes.
inline constexpr std::string_view kIgnoreClientVersionEnv = "VDK_IGNORE_RDP_CLIENT_VERSION";

// "YBX did not provide authentication material for the RDP connection (no
// certificate or fingerprint)": the target can be pinned by neither a
// certificate nor a fingerprint. Compared by identity.
const errors::Error& ErrNoAuthenticationDetailsProvided();

// The authentication level in the sense of RDP connection files.
using mstscAuthenticationLevel = int;

// Everything a viewer is started with. The flows build one per launch; the
// viewer set-up completes it with the signed RDP file; the viewer keeps a
// reference from Setup on. The viewers here read username, session,
// proxyAddress, proxyPort, conf, title, share, freerdpForceCertIgnore,
// serverPublicCert, serverFingerprint and gatewayConnection; the other fields
// are carried for viewers that take them.
struct ViewerSetup {
  std::string dest;   // the target as the user typed it (log lines)
  std::string title;  // the server's display name, for the window title
  std::shared_ptr<const vdk::config::Config> conf;  // null: none
  // The RDP server's certificate fingerprint as the broker reports it,
  // treated as SHA-1.
  std::optional<RemoteServerCertFingerprint> serverFingerprint;
  // The RDP server's certificate as the gateway relays it; empty: none.
  keyutil::Certificate serverPublicCert;
  std::string username;
  RemoteSession session;  // the logon password and domain come from here
  int proxyPort = 0;
  std::string proxyAddress;  // always "127.0.0.1"
  std::string share;         // local folder to share; empty for none
  mstscAuthenticationLevel authenticationLevel = 0;
  bool gatewayConnection = false;
  bool freerdpForceCertIgnore = false;  // set by the MacFreeRDP viewer
  bool fullscreen = false;
  bool hasResolution = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::string> signedRDPFile;
};

class Viewer {
 public:
  virtual ~Viewer() = default;
  // Chooses an installed viewer by the configuration's rdp.client. Fails
  // with the no-viewer text when none is usable.
  virtual errors::Status LocateClient(const vdk::config::Config& conf) = 0;
  // Starts the chosen viewer. detached is true when the viewer was handed
  // off and keeps running after Run returns; false when Run returned because
  // the viewer ended, or when no viewer was chosen (then nothing starts).
  virtual errors::Result<bool> Run(const ctx::Context& c) = 0;
  // Takes the session's set-up record, which must outlive the viewer's use
  // of it. Never fails here.
  virtual errors::Status Setup(ViewerSetup& setup) = 0;
};

// The platform's viewer with only its logger set, over the default platform.
std::unique_ptr<Viewer> newRDPViewer(slog::Logger l);
// The same over the given platform (tests and the test harness).
std::unique_ptr<Viewer> newRDPViewer(slog::Logger l, Platform platform);

// The FreeRDP arguments for connection, credentials (the password is read
// from standard input), window and share. Never fails.
std::vector<std::string> commonFreeRDPArgs(const ViewerSetup& s);
// The FreeRDP arguments that pin the target: "/cert-ignore" when
// freerdpForceCertIgnore, else the certificate's SHA-256 or the broker's
// SHA-1 fingerprint; then "/sec:tls" for a gateway session. Fails with
// ErrNoAuthenticationDetailsProvided when there is nothing to pin.
errors::Result<std::vector<std::string>> freerdpSecurityArgs(const ViewerSetup& s);
// Each byte as two lower-case hex digits, joined by ":"; "" for no bytes.
std::string colonSeparatedBytes(std::string_view bytes);
// True when the user name already names its domain: "DOMAIN\user" or
// "user@domain".
bool logonUsernameDomainQualified(std::string_view username);

// The link that hands Royal TSX the user, the password and the proxy's
// address: "rtsx://rdp%3a%2f%2f" + userinfo + "@" + host:port. It holds the
// password: it must reach no log record or error text.
std::string royalTSXLink(std::string_view username, std::string_view password,
                         std::string_view address, int port);

// Whether the app at appPath (a path inside a ".app" bundle) has at least
// minVersion, read with "mdls". True without a look when
// VDK_IGNORE_RDP_CLIENT_VERSION is present. Fails with "not a valid MacOS
// .app" or "could not determine app version" (also when c ends first).
errors::Result<bool> isMinVersion(const slog::Logger& l, const ctx::Context& c,
                                  std::string_view appPath, std::string_view minVersion);

// Runs the program at path with argv[1:] as its arguments, input written to
// its standard input (then closed), its output and errors on this process's
// standard error; killed when c ends. Returns the program's own exit error
// unwrapped (the rdp command exits with its status), or "failed to start
// command %s: %w".
errors::Status runCmdWithStdin(const slog::Logger& l, const ctx::Context& c, std::string_view path,
                               const std::vector<std::string>& argv, std::string input);

}  // namespace local::rdpto
