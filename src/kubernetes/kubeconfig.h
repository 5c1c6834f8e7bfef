// The kubeconfig updater: given the text of a user's kubeconfig and the
// clusters, exec-plugin user and contexts one enrolled account should have,
// it returns the new text. Entries it writes carry a metadata extension; that
// is how later updates find them again, replace them, and prune those of
// accounts that are no longer enrolled. Everything else in the file (comments,
// key order, other tools' entries) stays byte for byte as it was.
//
// It reads and writes no file: finding, locking and replacing the kubeconfig
// is the caller's job.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "slog/slog.h"

namespace kubernetes {

using ClusterID = std::string;
using ClusterKey = std::string;

// Marks the program's own metadata extensions.
inline constexpr std::string_view kProviderID = "kubernetes.vardeko.com";
// The host of the default instance URL: teams there get entry names without
// a suffix.
inline constexpr std::string_view kDefaultHost = "app.vardeko.com";
// The only user type the updater writes: the exec credential plugin.
inline constexpr std::string_view kAuthInfoTypeVDKToken = "vdk_token";
// The extension name under which clients hand a cluster's exec configuration
// to a credential plugin.
inline constexpr std::string_view kExecExtensionName = "client.authentication.k8s.io/exec";
inline constexpr std::string_view kMetadataExtensionName = "ybx-metadata";

struct ClusterDetails {
  ClusterID ID;
  std::string ClusterAPIURL;
  std::string CertificateAuthorityData;  // already base64
};

struct ContextDetails {
  kubernetes::ClusterKey ClusterKey;
  kubernetes::ClusterID ClusterID;
  std::string AuthInfoKey;
  std::string Namespace;
};

struct CertificateAuthInfoDetails {
  std::string ClientCertificateData, ClientKeyData;
};
struct TokenAuthInfoDetails {
  std::string Token;
};
struct UserPassAuthInfoDetails {
  std::string Username, Password;
};
struct VDKTokenAuthInfoDetails {};
struct ExecAuthInfoDetails {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> EnvVars;
  std::string InstallHint, APIVersion;
  bool ProvideClusterInfo = false;
  std::string InteractiveMode;
};

struct AuthInfoDetails {
  std::string Type;
  std::optional<CertificateAuthInfoDetails> Certificate;
  std::optional<TokenAuthInfoDetails> TokenAuthInfo;
  std::optional<UserPassAuthInfoDetails> UserPass;
  std::optional<VDKTokenAuthInfoDetails> VDK;
  std::optional<ExecAuthInfoDetails> Exec;
};

struct KubeconfigDetails {
  std::string AccountID;
  std::string TeamName;
  std::string TeamURL;
  std::vector<std::string> ValidAccountIDs;
  std::map<ClusterKey, ClusterDetails> Clusters;
  std::map<std::string, AuthInfoDetails> AuthInfo;  // keyed by the user's name
  std::map<std::string, ContextDetails> Contexts;   // the key is not used
};

const errors::Error& ErrFindingVDK();
const errors::Error& ErrMissingTeamName();
const errors::Error& ErrMissingAccountID();
const errors::Error& ErrAccountIDMissingInValidList();
const errors::Error& ErrParseExistingKubeconfig();
const errors::Error& ErrAddingClusters();
const errors::Error& ErrClusterEncodingFailed();
const errors::Error& ErrAddingUsers();
const errors::Error& ErrDuplicateUser();
const errors::Error& ErrUnsupportedAuthInfo();
const errors::Error& ErrAuthInfoEncodingFailed();
const errors::Error& ErrAddingContexts();
const errors::Error& ErrContextEncodingFailed();
const errors::Error& ErrMarshalingConfig();

class KubeconfigUpdater {
 public:
  virtual ~KubeconfigUpdater() = default;
  // The new kubeconfig text, or the input itself when nothing changed.
  virtual errors::Result<std::string> Update(std::string_view config,
                                             const KubeconfigDetails& details) = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The updater for the running executable (its absolute path goes into the
// user entries) and the program's version.
errors::Result<std::unique_ptr<KubeconfigUpdater>> NewKubeconfigUpdater(slog::Logger logger);

// The same with everything given, for tests and tools.
std::unique_ptr<KubeconfigUpdater> NewKubeconfigUpdaterWith(slog::Logger logger,
                                                            std::string vdkVersion, Clock clock,
                                                            std::string vdkBinary);

// "Tue, 05 Mar 2024 14:07:09 UTC".
std::string FormatLastUpdate(std::chrono::system_clock::time_point t);

}  // namespace kubernetes
