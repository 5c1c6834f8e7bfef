// Cost of reading the access path's largest answers: a server listing of
// 10,000 servers with labels and cloud instance facts (goal: under 50 ms and
// a peak of at most three times the body), and a resolution answer with 200
// access methods of every details kind. Besides time, each reports the peak
// memory of one decode (peak_MiB, and peak_x: peak over body size), measured
// in a child process so earlier benchmarks do not hide it. The ...Tree
// variants read through the parsed value alone, the path that every answer
// took before text was read straight into the records: the yardstick.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/resolution.h"
#include "apiclient/gen/servers.h"
#include "bench_memory.h"
#include "text/sprintf.h"

namespace {

std::string ServerJSON(int i) {
  const std::string facts =
      i % 2 == 0
          ? text::Sprintf(
                R"({"_type":"aws","account_id":"123456789012","availability_zone":"eu-west-1a",)"
                R"("instance_id":"i-%08x","instance_type":"t3.micro","networks":[{"addresses":)"
                R"(["10.0.%d.%d"],"mac":"0a:1b:2c:3d:4e:5f","vpc_id":"vpc-9"}],)"
                R"("public_ip_v4":"203.0.113.7"})",
                i, i / 256 % 256, i % 256)
          : text::Sprintf(
                R"({"_type":"gce","external_ip":"198.51.100.4","instance_id":"%d",)"
                R"("internal_ip":"10.1.%d.%d","network":"default","project_id":"acme-prod",)"
                R"("zone_id":"europe-west1-b"})",
                i, i / 256 % 256, i % 256);
  return text::Sprintf(
      R"({"access_address":"10.0.%d.%d","alt_names":["srv-%05d.internal"],"bastion":"",)"
      R"("canonical_name":"srv-%05d.example.com","cloud_provider":"%s",)"
      R"("deleted_at":"0001-01-01T00:00:00Z","hostname":"srv-%05d","id":"id-%05d",)"
      R"("instance_id":"i-%08x","labels":{"env":"prod","team":"payments","zone":"z%d"},)"
      R"("last_seen":"2026-12-17T21:40:05.25Z","managed":true,"os":"Ubuntu 22.04",)"
      R"("os_type":"linux","project_name":"payments","registered_at":"2025-03-01T08:00:00Z",)"
      R"("services":["ssh"],"vdkd_version":"1.42.0","ssh_host_keys":)"
      R"(["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE7xQ3k9u0l2v9w8y7z6a5b4c3d2e1f0g9h8i7j6k5l4"],)"
      R"("state":"ACTIVE","team_name":"acme","instance_details":%s})",
      i / 256 % 256, i % 256, i, i, i % 2 == 0 ? "aws" : "gce", i, i, i, i % 3, facts);
}

std::string ServerList(int n) {
  std::string out = R"({"list":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += ServerJSON(i);
  }
  return out + "]}";
}

// Methods of the five details kinds and one unknown kind, in turn.
std::string MethodJSON(int i) {
  const char* const details[] = {
      R"({"_type":"encrypted_ssh_password","server_id":"id-00001","identity":"root",)"
      R"("identity_id":"acct-1","identity_assignment_type":"SHARED",)"
      R"("access_credential":"encrypted-ssh-password","privileges":[{"privilege_type":)"
      R"("reveal_password","privilege_value":{"_type":"reveal_password","reveal_password":true}},)"
      R"({"privilege_type":"password_checkout_rdp","privilege_value":{"_type":)"
      R"("password_checkout_rdp","password_checkout_rdp":true,"admin_level_permissions":false}}]})",
      R"({"_type":"active_directory_account","account_id":"ad-5","privileges":[{"privilege_type":)"
      R"("rotate_password","privilege_value":{"_type":"rotate_password","rotate_password":true}}]})",
      R"({"_type":"database_account","account_id":"dba-2","privileges":[{"privilege_type":)"
      R"("reveal_password","privilege_value":{"_type":"reveal_password","reveal_password":true}}]})",
      R"({"_type":"service_account","account_id":"sa-3","privileges":[{"privilege_type":)"
      R"("sync_password","privilege_value":{"_type":"sync_password","sync_password":true}}]})",
      R"({"_type":"secret","secret_name":"db","secret_id":"sec-1","path":[{"id":"f1","name":)"
      R"("team"}],"privileges":{"_type":"secret","list":true,"folder_create":false,)"
      R"("folder_update":false,"folder_delete":false,"secret_create":true,"secret_update":true,)"
      R"("secret_reveal":true,"secret_delete":false}})",
      R"({"_type":"future_kind","opaque":{"x":1.5,"n":[1,2,3]}})",
  };
  return text::Sprintf(
      R"({"identity":"user%d","access_credential":"ssh-certificate-sudo","brokered":false,)"
      R"("short_text":"user%d with sudo","server_id":"id-00001","server_host_name":"srv-00001",)"
      R"("conditionals":[{"type":"access_request","condition_is_met":false,)"
      R"("description":"Request access","access_request_type_id":"art-1",)"
      R"("expires_after_seconds":3600},{"type":"mfa","condition_is_met":true,)"
      R"("acr_values":"phr"}],"rule_ids":["rule-1","rule-2"],)"
      R"("rule_resource_type":"server_based_resource","user_access_type":"server",)"
      R"("details":%s,"checkout_requirements":{"required":true,)"
      R"("max_checkout_duration_in_seconds":7200},"resource_status":"checked_out",)"
      R"("current_user_checkout_expires_at":"2026-12-17T23:00:00.5-05:30",)"
      R"("sudo_command_bundles":[{"sudo_id":"sudo-1","ent_type":"sudo",)"
      R"("sudo_login_username":"user%d","sudo_group_name":"","sudo_name":"restart",)"
      R"("sudo_runas":"root","sudo_nopasswd":true,"sudo_noexec":false,"sudo_setenv":true,)"
      R"("sudo_commands":["/bin/systemctl restart nginx"]}],"sudo_display_name":"ops"})",
      i, i, details[i % 6], i);
}

std::string Resolution(int methods) {
  std::string out = R"({"results":[{"name":"srv-00001","servers":[)" + ServerJSON(1) +
                    R"(],"user_access_methods":[)";
  for (int i = 0; i < methods; ++i) {
    if (i) out += ",";
    out += MethodJSON(i);
  }
  return out + "]}]}";
}

// Peak resident growth, in MiB, of decoding `body` once into a fresh T
// (the record read and everything the reading held at its peak). Measured
// in a child: freed heap is handed back and the high-water mark reset
// first, so earlier benchmarks neither hide nor inflate it.
template <class T>
errors::Status Read(const std::string& body, T& v, bool tree) {
  return tree ? apiclient::detail::UnmarshalByTree(body, v) : apiclient::Unmarshal(body, v);
}

template <class T>
double PeakDecodeMiB(const std::string& body, bool tree) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    vdkbench::ResetPeak();
    const double before = vdkbench::StatusBytes("VmRSS:");
    T v;
    (void)Read(body, v, tree);
    const double peak = vdkbench::StatusBytes("VmHWM:");
    const double mib = before < 0 || peak < 0 ? -1 : (peak - before) / (1024.0 * 1024.0);
    (void)!write(fds[1], &mib, sizeof mib);
    _exit(0);
  }
  close(fds[1]);
  double mib = -1;
  if (pid < 0 || read(fds[0], &mib, sizeof mib) != sizeof mib) mib = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return mib;
}

template <class T>
void Decode(benchmark::State& state, const std::string& body, bool tree = false) {
  for (auto _ : state) {
    T v;
    auto st = Read(body, v, tree);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  const double peak = PeakDecodeMiB<T>(body, tree);
  state.counters["peak_MiB"] = peak;
  state.counters["peak_x"] = peak * 1024.0 * 1024.0 / static_cast<double>(body.size());
}

void BM_DecodeListServers10000(benchmark::State& state) {
  static const std::string body = ServerList(10000);
  Decode<apiclient::ListServersResponse>(state, body);
}
BENCHMARK(BM_DecodeListServers10000)->Unit(benchmark::kMillisecond);

void BM_DecodeListServers10000Tree(benchmark::State& state) {
  static const std::string body = ServerList(10000);
  Decode<apiclient::ListServersResponse>(state, body, true);
}
BENCHMARK(BM_DecodeListServers10000Tree)->Unit(benchmark::kMillisecond);

void BM_DecodeResolution200Methods(benchmark::State& state) {
  static const std::string body = Resolution(200);
  Decode<apiclient::ResolveResourceNamesResponse>(state, body);
}
BENCHMARK(BM_DecodeResolution200Methods)->Unit(benchmark::kMillisecond);

void BM_DecodeResolution200MethodsTree(benchmark::State& state) {
  static const std::string body = Resolution(200);
  Decode<apiclient::ResolveResourceNamesResponse>(state, body, true);
}
BENCHMARK(BM_DecodeResolution200MethodsTree)->Unit(benchmark::kMillisecond);

// The JSON library's own parse of the same listing into its tree, the first
// step of the tree path: the floor under BM_DecodeListServers10000Tree.
void BM_ParseOnlyListServers10000(benchmark::State& state) {
  static const std::string body = ServerList(10000);
  for (auto _ : state) {
    auto tree = nlohmann::ordered_json::parse(body);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseOnlyListServers10000)->Unit(benchmark::kMillisecond);

}  // namespace
