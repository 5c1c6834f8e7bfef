// Key and sealing costs: parsing the built-in root bundle (done once per
// process, on the first TLS connection), reading the system's roots (done
// for each client set up), reading PEM text whose
// blocks never close (must stay linear in the input), and sealing and opening one
// vault value.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "jose/jose.h"
#include "keyutil/keyutil.h"
#include "rootcerts/rootcerts.h"

namespace {

void BM_LoadRootBundle(benchmark::State& state) {
  for (auto _ : state) {
    auto pool = rootcerts::detail::LoadRoots(rootcerts::detail::Bundle());
    benchmark::DoNotOptimize(pool);
  }
}
BENCHMARK(BM_LoadRootBundle)->Unit(benchmark::kMillisecond);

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
    auto pool = rootcerts::TrustedRoots(false);
    if (!pool) {
      state.SkipWithError(pool.error().Message().c_str());
      break;
    }
    size = (*pool)->Size();
  }
  state.counters["roots"] = static_cast<double>(size);
}
BENCHMARK(BM_SystemRoots)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
