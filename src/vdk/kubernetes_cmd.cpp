// The `kubernetes` commands: listing the account's clusters, bringing the
// kubeconfig up to date (also silently after every login), and the exec
// credential plugin that the kubeconfig's user entries run.
//
// Two runs at once, a crash or a full disk must never cost the user their
// kubeconfig: every update takes a lock file of its own beside the file
// (never "<file>.lock", which kubectl itself creates exclusively), reads the
// file under that lock, and replaces it through a temporary file renamed over
// it. A symbolic link is updated at its target, and the link stays.
#include "vdk/kubernetes_cmd.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base64/base64.h"
#include "client/sdk/tokens.h"
#include "errors/syserr.h"
#include "filelock/filelock.h"
#include "kubernetes/kubeconfig.h"
#include "logfields/logfields.h"
#include "mkdirperms/mkdirperms.h"
#include "safefile/readfile.h"
#include "safefile/safefile.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "text/sprintf.h"
#include "vdk/app.h"
#include "vdk/commands.h"
#include "vdk/printer/printer.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

// A kubeconfig larger than this is not one we should be rewriting.
constexpr size_t kMaxKubeconfigBytes = 16 << 20;
constexpr size_t kMaxExecInfoBytes = 1 << 20;
constexpr std::string_view kExecAPIVersion = "client.authentication.k8s.io/v1";

// The directory holding path, or "" for a bare file name.
std::string ParentOf(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  return parent.string();
}

errors::Result<std::string> readOrCreateKubeconfig(const std::string& path) {
  auto data = safefile::ReadFile(path, kMaxKubeconfigBytes);
  if (data) return data;
  if (!errors::IsErrno(data.error(), ENOENT)) {
    return errors::Fail(
        errors::Errorf("cannot use file %q as config file: %w", path, data.error()));
  }
  const std::string dir = ParentOf(path);
  if (!dir.empty() && dir != ".") {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) {
        return errors::Fail(errors::Errorf("cannot use directory %q for config file: %w", dir,
                                           errors::PathErrno("stat", dir, err)));
      }
      if (auto made = mkdirperms::MakeDirsWithPerms(dir, 0700); !made) {
        return errors::Fail(
            errors::Errorf("failed to create directory %q for config file: %w", dir, made.error()));
      }
    }
  }
  return std::string(kEmptyKubeconfig);
}

// The file an update rewrites: the target of a symbolic link (followed to
// its end), else the path itself.
std::string UpdateTarget(const std::string& abs) {
  std::error_code ec;
  std::filesystem::path p = abs;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(p, ec); ++hops) {
    auto next = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p.lexically_normal().string();
}

}  // namespace

errors::Result<std::string> patchKubeconfig(
    kubernetes::KubeconfigUpdater& updater, std::string_view config,
    const local::state::TeamState& account,
    const std::vector<client::sdk::KubernetesCluster>& clusters,
    const std::vector<std::string>& accountIDs) {
  kubernetes::KubeconfigDetails d;
  d.AccountID = account.ID;
  d.TeamName = account.Name;
  d.TeamURL = account.URL;
  d.ValidAccountIDs = accountIDs;
  for (const auto& c : clusters) {
    d.Clusters[c.Key] = kubernetes::ClusterDetails{
        c.ID, c.APIURL,
        c.PublicCertificate.empty() ? std::string() : base64::EncodeStd(c.PublicCertificate)};
    d.Contexts[c.Key] = kubernetes::ContextDetails{c.Key, c.ID, account.User, "default"};
  }
  kubernetes::AuthInfoDetails user;
  user.Type = std::string(kubernetes::kAuthInfoTypeVDKToken);
  user.VDK = kubernetes::VDKTokenAuthInfoDetails{};
  d.AuthInfo[account.User] = std::move(user);
  return updater.Update(config, d);
}

errors::Status readAndUpdateKubeconfig(
    const ctx::Context& c, const std::string& path, const local::state::State& state,
    const local::state::TeamState& account,
    const std::vector<client::sdk::KubernetesCluster>& clusters) {
  auto updater = kubernetes::NewKubeconfigUpdater(slog::Default());
  if (!updater) {
    return errors::Fail(errors::Errorf("could not create kubeconfig updater: %w", updater.error()));
  }
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  if (ec) {
    return errors::Fail(errors::Errorf("failed to extract path information for config file %q: %w",
                                       path, errors::New(ec.message())));
  }
  const std::string target = UpdateTarget(abs.string());
  const auto writeFailed = [&](const errors::Error& e) {
    return errors::Fail(errors::Errorf("failed to update %q: %w", abs.string(), e));
  };
  // The lock's directory must exist before the lock can be taken; the
  // read below would create it anyway.
  if (const std::string dir = ParentOf(target); !dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      if (auto made = mkdirperms::MakeDirsWithPerms(dir, 0700); !made) {
        return errors::Fail(
            errors::Errorf("failed to create directory %q for config file: %w", dir, made.error()));
      }
    }
  }
  auto lock = filelock::Acquire(c, target + ".vdk-lock", filelock::Mode::kExclusive);
  if (!lock) return writeFailed(lock.error());
  auto bytes = readOrCreateKubeconfig(target);
  if (!bytes) return errors::Fail(bytes.error());
  std::vector<std::string> ids;
  for (const auto& t : state.Teams) ids.push_back(t->ID);
  auto out = patchKubeconfig(**updater, *bytes, account, clusters, ids);
  if (!out) return errors::Fail(out.error());

  mode_t mode = 0600;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto f = safefile::CreateWithContext(c, target, safefile::WithPerm(mode));
  if (!f) return writeFailed(f.error());
  if (::chmod(f->TempName().c_str(), mode) != 0) {
    return writeFailed(errors::PathErrno("chmod", f->TempName(), errno));
  }
  if (auto w = f->Write(*out); !w) return writeFailed(w.error());
  if (auto s = f->Commit(); !s) return writeFailed(s.error());
  return {};
}

std::string defaultKubeconfig() {
  if (const char* v = std::getenv("VDK_KUBECONFIG")) return v;
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
        res->pw_dir != nullptr) {
      home = res->pw_dir;
    }
  }
  if (home.empty()) {
    slog::Default().Debug("cannot find the home directory for the default kubeconfig",
                          logfields::Error(errors::New("$HOME is not defined")));
    return "";
  }
  return (std::filesystem::path(home) / ".kube" / "config").string();
}

namespace {

struct ClustersAndState {
  local::state::State* state = nullptr;
  local::state::TeamPtr account;
  std::vector<client::sdk::KubernetesCluster> clusters;
};

errors::Result<ClustersAndState> getClustersAndState(vdkui& ui, const ctx::Context& c) {
  ClustersAndState out;
  auto st = ui.State();
  if (!st) return errors::Fail(st.error());
  out.state = *st;
  out.account = (*st)->Current();
  if (!out.account) return errors::Fail(ErrNoEnrolledTeam());
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  auto list = (*tc)->ListKubernetesClusters(c);
  if (!list) return errors::Fail(list.error());
  out.clusters = std::move(*list);
  return out;
}

}  // namespace

void synchronizeKubeconfig(const ctx::Context& c, vdkui& ui, const local::state::State& state,
                           const local::state::TeamState& account) {
  const slog::Logger l = slog::Default().With(slog::String("func", "synchronizeKubeconfig"));
  const std::string path = defaultKubeconfig();
  if (path.empty()) {
    l.Debug("default kubeconfig is empty - skipping update");
    return;
  }
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) {
    l.Debug("unable to create teamclient", logfields::Error(tc.error()));
    return;
  }
  auto clusters = (*tc)->ListKubernetesClusters(c);
  if (!clusters) {
    l.Debug("failed to fetch list of kubernetes clusters", logfields::Error(clusters.error()));
    return;
  }
  if (auto s = readAndUpdateKubeconfig(c, path, state, account, *clusters); !s) {
    l.Debug("failed to update kubeconfig", logfields::Error(s.error()),
            slog::String("kubeconfig", path));
  }
}

errors::Status K8sListClustersFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto got = getClustersAndState(ui, c);
  if (!got) return errors::Fail(got.error());
  if (auto s = printer::Printer::New(&cc, {"key", "api_url", "id", "auth", "labels"})
                   .WithNoOutputErrorMessage("no clusters found")
                   .Print(got->clusters);
      !s) {
    return s;
  }
  if (cc.Bool("skip-kubeconfig")) return {};
  const std::string path = cc.String("filename");
  if (path.empty()) {
    (void)terminal::Stderr().Write(
        "unable to determine location of default kubeconfig, not updating local configuration");
    return {};
  }
  if (auto s = readAndUpdateKubeconfig(c, path, *got->state, *got->account, got->clusters); !s) {
    (void)terminal::Stderr().Printf("warning: failed to synchronize kubeconfig: %s\n",
                                    s.error().Message());
  }
  return {};
}

errors::Status K8sKubeconfigUpdateFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto got = getClustersAndState(ui, c);
  if (!got) return errors::Fail(got.error());
  const std::string path = cc.String("filename");
  if (path.empty()) {
    (void)terminal::Stderr().Write(
        "Unable to determine default kubeconfig file. You may need to set VDK_KUBECONFIG.\n");
    return {};
  }
  if (auto s = readAndUpdateKubeconfig(c, path, *got->state, *got->account, got->clusters); !s) {
    return s;
  }
  printer::SafePrintf("Updated %+q successfully.\n", path);
  return {};
}

errors::Status updateFromKubernetesExecInfo(cli::Context& cc) {
  const char* raw = std::getenv("KUBERNETES_EXEC_INFO");
  if (raw == nullptr) return {};
  const std::string_view text(raw);
  if (text.size() > kMaxExecInfoBytes) return errors::Fail(errors::New("exec info is too large"));
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
  if (!info.is_object()) return errors::Fail(errors::New("exec info is not a JSON object"));
  const auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string version = str(info, "apiVersion");
  const std::string kind = str(info, "kind");
  // The client types know these two versions of the credential.
  if ((version != kExecAPIVersion && version != "client.authentication.k8s.io/v1beta1") ||
      kind != "ExecCredential") {
    return errors::Fail(
        errors::New(text::Sprintf("no kind %q is registered for version %q", kind, version)));
  }
  const auto spec = info.find("spec");
  if (spec != info.end() && !spec->is_null() && !spec->is_object()) {
    return errors::Fail(errors::New("spec of exec info is not an object"));
  }
  if (spec == info.end() || spec->is_null() || !spec->contains("cluster") ||
      (*spec)["cluster"].is_null()) {
    return {};
  }
  if (version != kExecAPIVersion) {
    return errors::Fail(
        errors::New(text::Sprintf("vdk only supports %q of %q not %q of %q", kExecAPIVersion,
                                  "ExecCredential", version, kind)));
  }
  const auto& cluster = (*spec)["cluster"];
  if (!cluster.is_object() || !cluster.contains("config") || cluster["config"].is_null()) {
    return errors::Fail(errors::New("unexpected end of JSON input"));
  }
  const auto& config = cluster["config"];
  if (!config.is_object()) {
    return errors::Fail(errors::New("cluster config of exec info is not an object"));
  }
  for (const char* k : {"vdk-cluster-id", "vdk-account-id"}) {
    if (config.contains(k) && !config[k].is_string() && !config[k].is_null()) {
      return errors::Fail(errors::New(text::Sprintf("%s of the cluster config is not a text", k)));
    }
  }
  if (const std::string id = str(config, "vdk-cluster-id"); !id.empty()) {
    if (auto s = cc.Set("cluster-id", id); !s) return s;
  }
  if (const std::string team = str(config, "vdk-account-id"); !team.empty()) {
    if (auto s = cc.Set("team", team); !s) return s;
  }
  return {};
}

errors::Result<std::string> buildExecCredential(
    const client::sdk::KubernetesCredentialResponse& answer) {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  if (answer.Expiration) {
    auto when = answer.Expiration->UTC().FormatRFC3339Seconds();
    if (!when) return errors::Fail(when.error());
    status["expirationTimestamp"] = *when;
  }
  if (!answer.Token.empty()) status["token"] = answer.Token;
  nlohmann::ordered_json out;
  out["kind"] = "ExecCredential";
  out["apiVersion"] = kExecAPIVersion;
  out["spec"] = {{"interactive", false}};
  out["status"] = std::move(status);
  try {
    return out.dump(1);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

errors::Status K8sAuthenticateFn(const ctx::Context& c, cli::Context& cc) {
  if (auto s = updateFromKubernetesExecInfo(cc); !s) {
    return errors::Fail(errors::Errorf("%w: parsing KUBERNETES_EXEC_INFO", s.error()));
  }
  vdkui ui(c, cc);
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) {
    return errors::Fail(
        errors::Errorf("%w: attempting to make Kubernetes authentication material", tc.error()));
  }
  auto answer = (*tc)->CreateKubernetesCredentials(c, cc.String("cluster-id"));
  if (!answer) return errors::Fail(errors::Errorf("%w: requesting credentials", answer.error()));
  if (answer->Type != "token") {
    return errors::Fail(errors::New(
        text::Sprintf("received %q format credentials which are not supported", answer->Type)));
  }
  auto json = buildExecCredential(*answer);
  if (!json) {
    return errors::Fail(errors::Errorf("%w: marshalling Kubernetes ExecCredentials", json.error()));
  }
  printer::SafePrintln(*json);
  return {};
}

}  // namespace vdk
