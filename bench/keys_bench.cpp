// Key and sealing costs: parsing the built-in root bundle (done once per
// process, on the first TLS connection), reading the system's roots (done
// for each client set up) and the memory a store that keeps changing holds,
// 20 requests of their own clients against one shared store (parsed once)
// or against the text libcurl parses for each connection, the later
// requests of a kept client with a folder of 10,000 certificates beside one
// with a single root, reading PEM text whose
// blocks never close (must stay linear in the input), and sealing and opening one
// vault value.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_memory.h"
#include "curlhttp/client.h"
#include "curlhttp/trust_store.h"
#include "jose/jose.h"
#include "keyutil/keyutil.h"
#include "rootcerts/rootcerts.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

void BM_LoadRootBundle(benchmark::State& state) {
  for (auto _ : state) {
    auto pool = rootcerts::detail::LoadRoots(rootcerts::detail::Bundle());
    benchmark::DoNotOptimize(pool);
  }
}
BENCHMARK(BM_LoadRootBundle)->Unit(benchmark::kMillisecond);

// One client set-up's read of the system roots, its pool's size put in
// size; false, the benchmark skipped with the error, when it fails.
bool ReadSystemRoots(benchmark::State& state, size_t& size) {
  auto pool = rootcerts::TrustedRoots(false);
  if (!pool) {
    state.SkipWithError(pool.error().Message().c_str());
    return false;
  }
  size = (*pool)->Size();
  return true;
}

// The system's roots as every client set-up after a process's first reads
// them (the files read again, their texts parsed only the first time): the
// store file alone (0), and with SSL_CERT_DIR naming the system's own hashed
// folder (1), as many machines set it, whose every certificate is the
// file's again. A process's first read, parse and all, is part of
// BM_BridgeSetup's figure.
void BM_SystemRoots(benchmark::State& state) {
  unsetenv(X509_get_default_cert_file_env());
  if (state.range(0) != 0) {
    setenv(X509_get_default_cert_dir_env(), "/etc/ssl/certs", 1);
  } else {
    unsetenv(X509_get_default_cert_dir_env());
  }
  size_t size = 0;
  for (auto _ : state) {
    if (!ReadSystemRoots(state, size)) break;
  }
  state.counters["roots"] = static_cast<double>(size);
}
BENCHMARK(BM_SystemRoots)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A process whose SSL_CERT_FILE changes before every one of 300 calls: the
// system's store with two of its certificates swapped, another pair each
// time, so every text is new and must be parsed. What it shows is the
// resident growth over the first call (the texts' parsed roots the process
// keeps), which the parsed stores' bound must hold whatever the number of
// changes; the time is that of the 300 calls, a parse each.
void BM_SystemRootsChangingStore(benchmark::State& state) {
  const std::string system = rootcerts::SystemStoreFile();
  const std::string whole = vdktest::ReadFile(system);
  std::vector<std::string> blocks;
  std::string_view rest = whole;
  while (auto block = keyutil::DecodePEM(rest)) {
    rest = block->second;
    if (block->first.Type == "CERTIFICATE") blocks.push_back(keyutil::EncodePEM(block->first));
  }
  const size_t n = blocks.size();
  constexpr int kChanges = 300;
  if (n < 8) {
    state.SkipWithError("the system store holds too few certificates");
    return;
  }
  // Change k swaps certificate a = k mod n with the one (k / n) + 1 after
  // it: distinct pairs, so distinct texts, while 300 / n stays under n / 2.
  auto variant = [&](int k) {
    std::vector<std::string> v = blocks;
    const size_t a = static_cast<size_t>(k) % n;
    std::swap(v[a], v[(a + 1 + static_cast<size_t>(k) / n) % n]);
    std::string text;
    for (const std::string& b : v) text += b;
    return text;
  };
  vdktest::TempDir dir;
  const auto path = dir.Path() / "roots.pem";
  vdktest::ScopedEnv file(X509_get_default_cert_file_env(), path.string());
  vdktest::ScopedEnv no_dirs(X509_get_default_cert_dir_env(), std::nullopt);
  double growth = 0, peak = 0;
  int parses = 0, last_parsed_again = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vdktest::WriteFile(path, whole);
    if (!rootcerts::TrustedRoots(false)) {
      state.SkipWithError("the system store cannot be read");
      return;
    }
    // The first call's garbage handed back: what follows counts from the
    // least the process can hold, never from freed pages it may reuse.
    malloc_trim(0);
    const double first = vdkbench::StatusBytes("VmRSS:");
    const int parses_before = rootcerts::detail::StoreParses();
    state.ResumeTiming();
    for (int k = 0; k < kChanges; ++k) {
      vdktest::WriteFile(path, variant(k));
      auto pool = rootcerts::TrustedRoots(false);
      benchmark::DoNotOptimize(pool);
      peak = std::max(peak, vdkbench::StatusBytes("VmRSS:") - first);
    }
    state.PauseTiming();
    parses = rootcerts::detail::StoreParses() - parses_before;
    growth = vdkbench::StatusBytes("VmRSS:") - first;
    // The store as the last change left it is still known.
    const int parses_after = rootcerts::detail::StoreParses();
    benchmark::DoNotOptimize(rootcerts::TrustedRoots(false));
    last_parsed_again = rootcerts::detail::StoreParses() - parses_after;
    state.ResumeTiming();
  }
  state.counters["rss_growth_MiB"] = growth / (1 << 20);
  state.counters["rss_peak_growth_MiB"] = peak / (1 << 20);
  state.counters["parses"] = parses;
  state.counters["last_parsed_again"] = last_parsed_again;
}
BENCHMARK(BM_SystemRootsChangingStore)->Iterations(1)->Unit(benchmark::kMillisecond);

// An enterprise's store of 1,000 roots: an SSL_CERT_FILE of them (0), or
// the system store with an SSL_CERT_DIR of 1,000 files under hashed names
// (1); unchanged between calls (0) or changed before each (1): the file with
// another pair of its roots swapped, or one file of the folder rewritten.
// Every call is a client set-up's read of the system roots; "parses" is the
// texts parsed per call, which an unchanged store keeps at 0 and a changed
// folder file at 1.
void BM_SystemRootsLargeStore(benchmark::State& state) {
  constexpr int kRoots = 1000;
  static const std::vector<std::string> roots = [] {
    std::vector<std::string> pems;
    for (int i = 0; i < kRoots; ++i) {
      pems.push_back(vdktest::TestCA("root " + std::to_string(i)).CertPEM());
    }
    return pems;
  }();
  const bool folder = state.range(0) != 0, changing = state.range(1) != 0;
  vdktest::TempDir dir;
  const auto file = dir.Path() / "roots.pem";
  const auto certs = dir.Path() / "certs";
  auto file_text = [&](int k) {
    std::vector<std::string> v = roots;
    if (k >= 0) {
      const size_t a = static_cast<size_t>(k) % kRoots;
      std::swap(v[a], v[(a + 1 + static_cast<size_t>(k) / kRoots) % kRoots]);
    }
    std::string text;
    for (const std::string& r : v) text += r;
    return text;
  };
  auto folder_file = [&](int i) { return certs / fmt::format("{:08x}.0", i); };
  if (folder) {
    for (int i = 0; i < kRoots; ++i) {
      vdktest::WriteFile(folder_file(i), roots[static_cast<size_t>(i)]);
    }
  } else {
    vdktest::WriteFile(file, file_text(-1));
  }
  vdktest::ScopedEnv file_env(X509_get_default_cert_file_env(),
                              folder ? std::nullopt : std::optional<std::string>(file.string()));
  vdktest::ScopedEnv dir_env(X509_get_default_cert_dir_env(),
                             folder ? std::optional<std::string>(certs.string()) : std::nullopt);
  if (!rootcerts::TrustedRoots(false)) {
    state.SkipWithError("the store cannot be read");
    return;
  }
  const int parses_before = rootcerts::detail::StoreParses();
  size_t size = 0;
  int k = 0;
  for (auto _ : state) {
    if (changing) {
      state.PauseTiming();
      if (folder) {
        const int i = k % kRoots;
        vdktest::WriteFile(folder_file(i),
                           roots[static_cast<size_t>(i)] + fmt::format("# change {}\n", k));
      } else {
        vdktest::WriteFile(file, file_text(k));
      }
      ++k;
      state.ResumeTiming();
    }
    if (!ReadSystemRoots(state, size)) break;
  }
  state.counters["roots"] = static_cast<double>(size);
  state.counters["parses"] = benchmark::Counter(rootcerts::detail::StoreParses() - parses_before,
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SystemRootsLargeStore)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"folder", "changing"})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_DecodePEMUnclosedBlocks(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) text += "-----BEGIN X-----\nAAAA\n";
  text += "-----END Y-----\n";  // names another type: every BEGIN fails at it
  for (auto _ : state) benchmark::DoNotOptimize(keyutil::DecodePEM(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodePEMUnclosedBlocks)->Range(1 << 8, 1 << 14)->Complexity();

void BM_SealAndOpenRSA(benchmark::State& state) {
  keyutil::Key rsa =
      keyutil::Key::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  auto jwk = jose::ParseJWK(jose::MarshalRSAPublicJWK(rsa, jose::kRSAOAEP256).value()).value();
  std::string value(256, 'v');
  for (auto _ : state) {
    auto sealed = jose::Encrypt(jwk, value, jose::kA256GCM);
    benchmark::DoNotOptimize(jose::Decrypt(*sealed, rsa));
  }
}
BENCHMARK(BM_SealAndOpenRSA)->Unit(benchmark::kMicrosecond);

}  // namespace

// A process that makes 20 requests, each from a client of its own (so each
// on a new TLS connection), trusting R: the system's bundle with the
// server's CA added, as SSL_CERT_FILE. /1 the roots read for each request
// and parsed once into the process's shared store; /0 the same text handed
// to libcurl, which parses it for every connection (how every request went
// before the shared store). "parses": the texts parsed into stores.
void BM_TrustStoreRequests(benchmark::State& state) {
  const bool shared = state.range(0) == 1;
  state.SetLabel(shared ? "one shared store" : "text parsed by libcurl per connection");
  vdktest::HttpsTestServer server;
  server.Get("/", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("ok", "text/plain");
  });
  server.Start();
  vdktest::TempDir dir;
  const auto file = dir.Path() / "roots.pem";
  vdktest::WriteFile(file, vdktest::ReadFile(rootcerts::SystemStoreFile()) + server.CACertPEM());
  vdktest::ScopedEnv file_env(X509_get_default_cert_file_env(), file.string());
  vdktest::ScopedEnv dir_env(X509_get_default_cert_dir_env(), std::nullopt);
  constexpr int kRequests = 20;
  const int parses_before = curlhttp::detail::TrustStoreParses();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      curlhttp::ClientOptions o;
      o.RootCAs = [shared]() -> errors::Result<curlhttp::Roots> {
        auto roots = rootcerts::TrustedRootsText(false);
        if (roots && !shared) roots->Certificates = nullptr;
        return roots;
      };
      auto client = curlhttp::NewClient(std::move(o));
      if (!client ||
          !(*client)->RoundTrip(ctx::Background(), {"GET", server.BaseURL() + "/", {}, {}})) {
        state.SkipWithError("a request failed");
        return;
      }
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_request"] = total / double(state.iterations() * kRequests) * 1000;
  state.counters["parses"] = curlhttp::detail::TrustStoreParses() - parses_before;
}
BENCHMARK(BM_TrustStoreRequests)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// The later requests of one client kept between them, on its kept
// connection, each reading its roots anew: /0 the server's CA alone as
// SSL_CERT_FILE; /1 that file beside an SSL_CERT_DIR folder of 10,000
// certificates, rehashed (20,000 entries). An unchanged folder must cost
// next to nothing: aim, the folder's median within 1.5 ms of the single
// root's (minus_one_root_ms, from the /0 row of the same run).
void BM_KeptClientFolderRequests(benchmark::State& state) {
  static double one_root_median_ms = -1;
  const bool folder = state.range(0) == 1;
  state.SetLabel(folder ? "a folder of 10,000 certificates" : "one root");
  vdktest::HttpsTestServer server;
  server.Server().set_keep_alive_max_count(1 << 20);
  server.Get("/", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("ok", "text/plain");
  });
  server.Start();
  vdktest::TempDir dir;
  const auto file = dir.Path() / "ca.pem";
  vdktest::WriteFile(file, server.CACertPEM());
  const auto certs = dir.Path() / "certs";
  std::optional<std::string> dirs;
  if (folder) {
    std::filesystem::create_directories(certs);
    for (int i = 0; i < 10000; ++i) {
      vdktest::WriteFile(certs / ("root-" + std::to_string(i) + ".pem"),
                         vdktest::TestCA("folder root " + std::to_string(i)).CertPEM());
    }
    if (system(("openssl rehash " + certs.string() + " >/dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError("openssl rehash failed");
      return;
    }
    dirs = certs.string();
  }
  vdktest::ScopedEnv file_env(X509_get_default_cert_file_env(), file.string());
  vdktest::ScopedEnv dir_env(X509_get_default_cert_dir_env(), dirs);
  curlhttp::ClientOptions o;
  o.RootCAs = rootcerts::TrustedRootsSource(false);
  auto client = curlhttp::NewClient(std::move(o));
  auto get = [&] {
    return client && (*client)->RoundTrip(ctx::Background(), {"GET", server.BaseURL() + "/", {}, {}});
  };
  if (!get()) {  // the connection every later request rides on
    state.SkipWithError("the first request failed");
    return;
  }
  constexpr int kRequests = 40;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!get()) {
        state.SkipWithError("a request failed");
        return;
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["handshakes"] = double(server.Handshakes());
  if (!folder) {
    one_root_median_ms = median;
  } else if (one_root_median_ms >= 0) {
    state.counters["minus_one_root_ms"] = median - one_root_median_ms;
  }
}
BENCHMARK(BM_KeptClientFolderRequests)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
