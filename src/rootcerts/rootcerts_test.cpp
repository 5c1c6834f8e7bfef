#include "rootcerts/rootcerts.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "curlhttp/client.h"
#include "curlhttp/trust_store.h"
#include "keyutil/keyutil.h"
#include "rootcerts/parsed_stores.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/run_tool.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/text.h"

namespace {

size_t CountBlocks(std::string_view pem) {
  size_t n = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++n;
  }
  return n;
}

TEST(RootCertsTest, BundleIsParsedOnceAndSharedByConcurrentCallers) {
  std::vector<std::shared_ptr<const rootcerts::CertPool>> pools(8);
  {
    std::vector<std::jthread> threads;
    for (auto& p : pools) {
      threads.emplace_back([&p] { p = rootcerts::SystemCertPool(true).value(); });
    }
  }
  auto again = rootcerts::SystemCertPool(true);
  ASSERT_TRUE(again);
  for (const auto& p : pools) EXPECT_EQ(p.get(), again->get());
  EXPECT_EQ(rootcerts::detail::BundleLoads(), 1);
}

TEST(RootCertsTest, BundleHoldsEveryEmbeddedCertificateOfPublicRoots) {
  std::string_view bundle = rootcerts::detail::Bundle();
  EXPECT_TRUE(bundle.starts_with("\n-----BEGIN CERTIFICATE-----\n"));
  auto pool = rootcerts::SystemCertPool(true).value();
  EXPECT_GT(pool->Size(), 100u);
  EXPECT_EQ(pool->Size(), CountBlocks(bundle));
  for (const keyutil::Certificate& c : pool->Certificates()) {
    // Roots are self-issued.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c.get()), X509_get_issuer_name(c.get())), 0);
  }
}

TEST(RootCertsTest, LoadSkipsBlocksThatAreNotCertificates) {
  vdktest::TestCA ca;
  std::string pem =
      keyutil::GenPEM("junk", "CERTIFICATE") + keyutil::GenPEM("x", "PRIVATE KEY") + ca.CertPEM();
  EXPECT_EQ(rootcerts::detail::LoadRoots(pem)->Size(), 1u);
}

TEST(RootCertsTest, SystemStoreIsReadFromTheConfiguredFileAndVerifiesItsLeaves) {
  vdktest::TempDir dir;
  vdktest::TestCA ca;
  vdktest::WriteFile(dir.Path() / "roots.pem", ca.CertPEM());
  vdktest::ScopedEnv env(X509_get_default_cert_file_env(), (dir.Path() / "roots.pem").string());
  vdktest::ScopedEnv no_dirs(X509_get_default_cert_dir_env(), std::nullopt);
  auto pool = rootcerts::SystemCertPool(false);
  ASSERT_TRUE(pool) << pool.error().Message();
  ASSERT_EQ((*pool)->Size(), 1u);
  EXPECT_EQ((*pool)->PEM(), ca.CertPEM());

  auto store = (*pool)->NewX509Store();
  ASSERT_TRUE(store);
  auto leaf = keyutil::UnmarshalX509Certificate(ca.IssueServer().cert_pem).value();
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(vctx, store->get(), leaf.get(), nullptr), 1);
  EXPECT_EQ(X509_verify_cert(vctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  X509_STORE_CTX_free(vctx);
}

// SSL_CERT_DIR's folders add the certificates under hashed names, once
// each, and name the folders that gave some; anything else in a folder
// (the unhashed files the links point to, a revocation list's name, a pipe
// that would block a reader) is passed over.
TEST(RootCertsTest, CertDirFoldersAddTheirHashedCertificatesOnce) {
  vdktest::TempDir dir;
  vdktest::TestCA file_ca("file CA"), dir_ca("folder CA"), loose_ca("loose CA");
  vdktest::WriteFile(dir.Path() / "roots.pem", file_ca.CertPEM());
  const auto certs = dir.Path() / "certs";
  std::filesystem::create_directories(certs);
  vdktest::WriteFile(certs / "a.pem", dir_ca.CertPEM());
  vdktest::WriteFile(certs / "b.pem", file_ca.CertPEM());
  vdktest::RunTool({"openssl", "rehash", certs.string()});
  vdktest::WriteFile(certs / "loose.pem", loose_ca.CertPEM());
  vdktest::WriteFile(certs / "0badc0de.r0", loose_ca.CertPEM());
  ASSERT_EQ(mkfifo((certs / "0123abcd.0").c_str(), 0600), 0);
  vdktest::ScopedEnv file(X509_get_default_cert_file_env(), (dir.Path() / "roots.pem").string());
  vdktest::ScopedEnv folders(X509_get_default_cert_dir_env(), ":" + certs.string() + ":");
  auto pool = rootcerts::SystemCertPool(false);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ((*pool)->PEM(), file_ca.CertPEM() + dir_ca.CertPEM());
  EXPECT_EQ((*pool)->Source(), "the roots of " + (dir.Path() / "roots.pem").string() +
                                   " (SSL_CERT_FILE) and of " + certs.string() + " (SSL_CERT_DIR)");
}

// A folder file whose text the store file holds as it is (a system's folder
// holds the very files its store file was made of) adds nothing and is not
// parsed; one that only starts like a block of the store file is, as are
// the store's own blocks in another text.
TEST(RootCertsTest, AFolderFileTheStoreFileHoldsIsNotParsed) {
  vdktest::TempDir dir;
  vdktest::TestCA first("first CA"), second("second CA"), other("other CA");
  vdktest::WriteFile(dir.Path() / "roots.pem", first.CertPEM() + second.CertPEM());
  vdktest::ScopedEnv file(X509_get_default_cert_file_env(), (dir.Path() / "roots.pem").string());
  const struct {
    const char* name;
    std::string text;
    int parses;
    std::string pem;  // the pool's
  } cases[] = {
      {"the store's first block", first.CertPEM(), 0, first.CertPEM() + second.CertPEM()},
      {"the store's last block", second.CertPEM(), 0, first.CertPEM() + second.CertPEM()},
      {"the store's two blocks", first.CertPEM() + second.CertPEM(), 0,
       first.CertPEM() + second.CertPEM()},
      {"a store block and another", first.CertPEM() + other.CertPEM(), 1,
       first.CertPEM() + second.CertPEM() + other.CertPEM()},
      {"the start of a store block", first.CertPEM().substr(0, 200), 0,
       first.CertPEM() + second.CertPEM()},
      {"a store block after a comment", "# first\n" + first.CertPEM(), 1,
       first.CertPEM() + second.CertPEM()},
  };
  {
    vdktest::ScopedEnv no_dirs(X509_get_default_cert_dir_env(), std::nullopt);
    ASSERT_TRUE(rootcerts::SystemCertPool(false));  // the store file parsed
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto certs = dir.Path() / ("certs" + std::to_string(n++));
    vdktest::WriteFile(certs / "0123abcd.0", c.text);
    vdktest::ScopedEnv folders(X509_get_default_cert_dir_env(), certs.string());
    const int parses = rootcerts::detail::StoreParses();
    auto pool = rootcerts::SystemCertPool(false);
    ASSERT_TRUE(pool) << pool.error().Message();
    EXPECT_EQ((*pool)->PEM(), c.pem);
    EXPECT_EQ(rootcerts::detail::StoreParses() - parses, c.parses);
  }
}

// The store is read on every call and parsed only when its text is new: a
// second call parses nothing, while a file rewritten in place (the same
// size, within the same clock tick) and a folder's new file are seen at once.
TEST(RootCertsTest, TheStoreIsReadAnewAndParsedOnlyWhenItsTextChanged) {
  vdktest::TempDir dir;
  vdktest::TestCA first("first CA"), second("second CA"), folder_ca("folder CA");
  // Of one size: only their texts tell the two files apart.
  std::string first_text = first.CertPEM(), second_text = second.CertPEM();
  const size_t size = std::max(first_text.size(), second_text.size());
  first_text.resize(size, '\n');
  second_text.resize(size, '\n');
  const auto roots = dir.Path() / "roots.pem";
  const auto certs = dir.Path() / "certs";
  std::filesystem::create_directories(certs);
  vdktest::WriteFile(roots, first_text);
  vdktest::ScopedEnv file(X509_get_default_cert_file_env(), roots.string());
  vdktest::ScopedEnv folders(X509_get_default_cert_dir_env(), certs.string());
  auto pem = [] {
    auto pool = rootcerts::TrustedRoots(false);
    return pool ? (*pool)->PEM() : pool.error().Message();
  };
  EXPECT_EQ(pem(), first.CertPEM());
  const int parses = rootcerts::detail::StoreParses();
  EXPECT_EQ(pem(), first.CertPEM());
  EXPECT_EQ(rootcerts::detail::StoreParses(), parses) << "the same text parsed again";

  vdktest::WriteFile(roots, second_text);
  EXPECT_EQ(pem(), second.CertPEM());
  vdktest::WriteFile(certs / "a.pem", folder_ca.CertPEM());
  vdktest::RunTool({"openssl", "rehash", certs.string()});
  EXPECT_EQ(pem(), second.CertPEM() + folder_ca.CertPEM());
  EXPECT_EQ(rootcerts::detail::StoreParses(), parses + 2);
}

// Stores heavier than what the parsed stores keep otherwise, as enterprises
// have them: a file of more roots than the bound has room for, or a folder
// of as many files. Unchanged, such a store is not parsed again; of a folder,
// a changed file alone is.
TEST(RootCertsTest, AStoreHeavierThanTheBoundIsParsedOnlyOnce) {
  vdktest::TempDir dir;
  vdktest::TestCA file_ca("file CA"), many_ca("many CA"), new_ca("new CA");
  constexpr int kMany = 1100;
  const auto file = dir.Path() / "roots.pem";
  const auto certs = dir.Path() / "certs";
  auto folder_file = [&](int i) { return certs / text::Sprintf("%08x.0", i); };
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder of many files" : "a file of many roots");
    std::string many;
    for (int i = 0; i < kMany; ++i) {
      // Texts of their own, one root: each file is an entry of its own.
      if (folder)
        vdktest::WriteFile(folder_file(i), text::Sprintf("# %d\n", i) + many_ca.CertPEM());
      if (!folder) many += many_ca.CertPEM();
    }
    vdktest::WriteFile(file, folder ? file_ca.CertPEM() : many);
    vdktest::ScopedEnv file_env(X509_get_default_cert_file_env(), file.string());
    vdktest::ScopedEnv dir_env(X509_get_default_cert_dir_env(),
                               folder ? std::optional(certs.string()) : std::nullopt);
    const size_t roots = folder ? 2 : kMany;
    auto size = [] {
      auto pool = rootcerts::TrustedRoots(false);
      EXPECT_TRUE(pool) << pool.error().Message();
      return pool ? (*pool)->Size() : 0;
    };
    EXPECT_EQ(size(), roots);
    ASSERT_GT(rootcerts::detail::SystemStores().HeldBytes(),
              rootcerts::detail::ParsedStores::kDefaultMaxHeldBytes)
        << "the store is not heavier than the bound";
    const int parses = rootcerts::detail::StoreParses();
    EXPECT_EQ(size(), roots);
    EXPECT_EQ(rootcerts::detail::StoreParses(), parses) << "the unchanged store parsed again";

    if (folder) {
      vdktest::WriteFile(folder_file(kMany / 2), new_ca.CertPEM());
    } else {
      vdktest::WriteFile(file, many + new_ca.CertPEM());
    }
    EXPECT_EQ(size(), roots + 1);
    EXPECT_EQ(rootcerts::detail::StoreParses(), parses + 1);
    EXPECT_EQ(size(), roots + 1);
    EXPECT_EQ(rootcerts::detail::StoreParses(), parses + 1);
  }
}

// A process that goes back and forth between a few stores of the usual size
// parses each of them once; one whose store keeps changing keeps no more
// than the bound.
TEST(RootCertsTest, StoresAlternatedBetweenAreParsedOnceEachWithinTheBound) {
  vdktest::TempDir dir;
  const auto file = dir.Path() / "roots.pem";
  vdktest::ScopedEnv file_env(X509_get_default_cert_file_env(), file.string());
  vdktest::ScopedEnv no_dirs(X509_get_default_cert_dir_env(), std::nullopt);
  // The built-in roots, a store of the usual size, each variant a text of
  // its own.
  auto read = [&](int variant) {
    vdktest::WriteFile(
        file, std::string(rootcerts::detail::Bundle()) + text::Sprintf("# variant %d\n", variant));
    auto pool = rootcerts::TrustedRoots(false);
    ASSERT_TRUE(pool) << pool.error().Message();
  };
  const int parses = rootcerts::detail::StoreParses();
  for (int round = 0; round < 3; ++round) {
    for (int variant = 0; variant < 3; ++variant) read(variant);
  }
  EXPECT_EQ(rootcerts::detail::StoreParses(), parses + 3);
  for (int variant = 3; variant < 9; ++variant) read(variant);
  EXPECT_LE(rootcerts::detail::SystemStores().HeldBytes(),
            rootcerts::detail::ParsedStores::kDefaultMaxHeldBytes);
}

TEST(RootCertsTest, MissingOrEmptySystemStoreIsAnError) {
  vdktest::TempDir dir;
  vdktest::WriteFile(dir.Path() / "empty.pem", "no certificates here\n");
  for (std::string name : {"missing.pem", "empty.pem"}) {
    vdktest::ScopedEnv env(X509_get_default_cert_file_env(), (dir.Path() / name).string());
    auto pool = rootcerts::SystemCertPool(false);
    ASSERT_FALSE(pool) << name;
    EXPECT_NE(pool.error().Message().find(name), std::string::npos) << pool.error().Message();
  }
  // A device or a runaway file in its place is refused once it passes the cap.
  const auto huge = dir.Path() / "huge.pem";
  vdktest::WriteFile(huge, "");
  std::filesystem::resize_file(huge, (16 << 20) + 1);
  vdktest::ScopedEnv env(X509_get_default_cert_file_env(), huge.string());
  auto pool = rootcerts::SystemCertPool(false);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Message(), "read " + huge.string() + ": file larger than 16777216 bytes");
}

}  // namespace

// What a TLS client of the program trusts, for each kind of store a user may
// name, told by a real handshake with a server of CA A: the roots read as
// text (TrustedRootsText, parsed once into the client's shared store, its
// folders looked up by hash) trust what the parsed pool (TrustedRoots) holds,
// and both name it alike.
class TrustedRootsTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/", [](const httplib::Request&, httplib::Response& w) {
      w.set_content("ok", "text/plain");
    });
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    vdktest::WriteFile(a_file_, server_.CACertPEM());
    vdktest::WriteFile(b_file_, other_.CertPEM());
  }

  // A folder of these certificates under their own names, hashed names
  // linked to them when rehash.
  std::string Folder(const std::string& name, const std::vector<std::string>& pems,
                     bool rehash = true) {
    const auto folder = dir_.Path() / name;
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < pems.size(); ++i) {
      vdktest::WriteFile(folder / ("ca" + std::to_string(i) + ".pem"), pems[i]);
    }
    if (rehash) vdktest::RunTool({"openssl", "rehash", folder.string()});
    return folder.string();
  }

  // A new client's request to the server (a new connection), with the roots
  // read for it.
  errors::Result<curlhttp::Response> Get(const std::string& url) {
    curlhttp::ClientOptions o;
    o.RootCAs = rootcerts::TrustedRootsSource(false);
    auto client = curlhttp::NewClient(std::move(o));
    EXPECT_TRUE(client);
    return (*client)->RoundTrip(ctx::Background(), {"GET", url, {}, {}});
  }

  vdktest::HttpsTestServer server_;
  vdktest::TestCA other_{"other CA"};
  vdktest::TempDir dir_;
  const std::filesystem::path a_file_ = dir_.Path() / "a.pem";
  const std::filesystem::path b_file_ = dir_.Path() / "b.pem";
};

TEST_F(TrustedRootsTextTest, EveryKindOfStoreTrustsWhatThePoolHolds) {
  const std::string a = server_.CACertPEM(), b = other_.CertPEM();
  const std::string missing = (dir_.Path() / "missing.pem").string();
  const auto renamed = dir_.Path() / "same-name.pem";
  vdktest::WriteFile(renamed, vdktest::TestCA().CertPEM());  // the servers' CAs' name
  const struct {
    const char* name;
    std::optional<std::string> file, dirs;
    bool trusted;
  } cases[] = {
      {"the file alone", a_file_.string(), std::nullopt, true},
      {"a folder beside the system store", std::nullopt, Folder("a", {a}), true},
      {"a chain only the folder's CA completes", b_file_.string(), Folder("ab", {b, a}), true},
      {"a folder file the file holds too", a_file_.string(), Folder("a2", {a}), true},
      {"an unusable file beside a folder", missing, Folder("a3", {a}), true},
      {"folders, one that cannot be listed", b_file_.string(),
       (dir_.Path() / "none").string() + ":" + Folder("a4", {a}), true},
      // A CA renewed under its old name: the file's root of that name does
      // not hide the folder's.
      {"a folder's root of a name the file's root has too", renamed.string(),
       Folder("renewed", {a}), true},
      {"neither", b_file_.string(), Folder("b", {b}), false},
      {"a folder not rehashed", b_file_.string(), Folder("loose", {a}, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vdktest::ScopedEnv file(X509_get_default_cert_file_env(), c.file);
    vdktest::ScopedEnv dirs(X509_get_default_cert_dir_env(), c.dirs);
    auto roots = rootcerts::TrustedRootsText(false);
    auto pool = rootcerts::TrustedRoots(false);
    ASSERT_TRUE(roots) << roots.error().Message();
    ASSERT_TRUE(pool) << pool.error().Message();
    EXPECT_EQ(roots->Source, (*pool)->Source());
    const bool pooled = std::any_of((*pool)->Certificates().begin(), (*pool)->Certificates().end(),
                                    [&](const keyutil::Certificate& cert) {
                                      return keyutil::MarshalX509CertificateDER(cert.Raw()) == a;
                                    });
    EXPECT_EQ(pooled, c.trusted);
    auto resp = Get(server_.BaseURL() + "/");
    EXPECT_EQ(resp.has_value(), c.trusted) << (resp ? "answered" : resp.error().Message());
    if (!resp) {
      // The refusal names the roots it was checked against.
      auto refused = errors::As<curlhttp::UnverifiedServerCertificate>(resp.error());
      ASSERT_TRUE(refused) << resp.error().Message();
      EXPECT_EQ(refused->Roots, roots->Source);
    }
  }
}

// The store is parsed when a connection first needs it, once for every
// client of the process, and a long-lived client's next connection sees a
// store changed since: a rewritten file, a folder rehashed.
TEST_F(TrustedRootsTextTest, TheStoreIsParsedOnceAndAChangeIsSeenByTheNextConnection) {
  // What a user's system store holds: the system's roots and the service's.
  vdktest::WriteFile(a_file_,
                     vdktest::ReadFile(rootcerts::SystemStoreFile()) + server_.CACertPEM());
  vdktest::ScopedEnv file(X509_get_default_cert_file_env(), a_file_.string());
  vdktest::ScopedEnv no_dirs(X509_get_default_cert_dir_env(), std::nullopt);
  const int parses = curlhttp::detail::TrustStoreParses();
  const int pool_parses = rootcerts::detail::StoreParses();
  for (int i = 0; i < 20; ++i) {
    auto resp = Get(server_.BaseURL() + "/");
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  EXPECT_EQ(curlhttp::detail::TrustStoreParses() - parses, 1);
  EXPECT_EQ(rootcerts::detail::StoreParses(), pool_parses) << "no pool was parsed";

  // One client, kept: B's server is refused, then trusted through a file
  // rewritten, then through a folder added and rehashed while A's goes.
  vdktest::HttpsTestServer other_server;
  other_server.Get("/", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("ok", "text/plain");
  });
  ASSERT_NO_FATAL_FAILURE(other_server.Start());
  curlhttp::ClientOptions o;
  o.RootCAs = rootcerts::TrustedRootsSource(false);
  auto client = curlhttp::NewClient(std::move(o));
  ASSERT_TRUE(client);
  auto get = [&](const vdktest::HttpsTestServer& s) {
    return (*client)->RoundTrip(ctx::Background(), {"GET", s.BaseURL() + "/", {}, {}});
  };
  EXPECT_FALSE(get(other_server));
  vdktest::WriteFile(a_file_, other_server.CACertPEM());
  EXPECT_TRUE(get(other_server));

  // The file now names another CA than the servers' (whose CAs share one
  // subject name: a store's root of a subject is never looked up again in
  // its folders).
  vdktest::WriteFile(a_file_, other_.CertPEM());
  const std::string folder = Folder("later", {other_.CertPEM()});
  vdktest::ScopedEnv dirs(X509_get_default_cert_dir_env(), folder);
  EXPECT_FALSE(get(server_));
  vdktest::WriteFile(std::filesystem::path(folder) / "a.pem", server_.CACertPEM());
  vdktest::RunTool({"openssl", "rehash", folder});
  EXPECT_TRUE(get(server_));
}

// A client kept between requests trusts a server only while the store it
// reads now does: a TLS session resumed or a connection kept open from an
// earlier request was verified under the store of that request, and counts
// for no other. For a server that closes each connection and issues tickets
// (each request resumes a session) and for one that keeps its connection.
TEST_F(TrustedRootsTextTest, AKeptClientTrustsOnlyTheStoreItHasNow) {
  for (const bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "a kept connection" : "sessions resumed from tickets");
    vdktest::HttpsTestServer::Options so;
    so.keep_alive = keep_alive;
    vdktest::HttpsTestServer server(so);
    server.Get("/", [](const httplib::Request&, httplib::Response& w) {
      w.set_content("ok", "text/plain");
    });
    ASSERT_NO_FATAL_FAILURE(server.Start());
    const std::string a = server.CACertPEM(), b = other_.CertPEM();
    const auto file = dir_.Path() / (keep_alive ? "kept.pem" : "closed.pem");
    const std::string folder = Folder(keep_alive ? "kept" : "closed", {a});
    // The store trusts the server, then no longer, then again.
    const struct {
      const char* name;
      std::optional<std::string> dirs;
      std::function<void()> trust, distrust;
    } cases[] = {
        {"the file rewritten", std::nullopt, [&] { vdktest::WriteFile(file, a); },
         [&] { vdktest::WriteFile(file, b); }},
        {"the folder rehashed", folder,
         [&] {
           vdktest::WriteFile(file, b);
           vdktest::WriteFile(std::filesystem::path(folder) / "ca0.pem", a);
           vdktest::RunTool({"openssl", "rehash", folder});
         },
         [&] {
           std::filesystem::remove(std::filesystem::path(folder) / "ca0.pem");
           vdktest::RunTool({"openssl", "rehash", folder});
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      vdktest::ScopedEnv file_env(X509_get_default_cert_file_env(), file.string());
      vdktest::ScopedEnv dirs_env(X509_get_default_cert_dir_env(), c.dirs);
      curlhttp::ClientOptions o;
      o.RootCAs = rootcerts::TrustedRootsSource(false);
      auto client = curlhttp::NewClient(std::move(o));
      ASSERT_TRUE(client);
      auto get = [&] {
        return (*client)->RoundTrip(ctx::Background(), {"GET", server.BaseURL() + "/", {}, {}});
      };
      c.trust();
      const long handshakes = server.Handshakes(), resumed = server.Resumed();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(get()) << "request " << i;
      // What the fault needs: the later requests came on what the first
      // one verified.
      if (keep_alive) {
        EXPECT_EQ(server.Handshakes() - handshakes, 1);
      } else {
        EXPECT_EQ(server.Handshakes() - handshakes, 3);
        EXPECT_EQ(server.Resumed() - resumed, 2);
      }
      c.distrust();
      for (int i = 0; i < 2; ++i) {
        auto resp = get();
        EXPECT_FALSE(resp) << "request " << i << " after the root went";
        if (resp) continue;
        auto refused = errors::As<curlhttp::UnverifiedServerCertificate>(resp.error());
        ASSERT_TRUE(refused) << resp.error().Message();
        EXPECT_EQ(refused->Roots, rootcerts::TrustedRootsText(false)->Source);
      }
      c.trust();
      EXPECT_TRUE(get());
    }
  }
}

// A handshake that fails on the store itself (a file under the hashed name
// a chain needs holds no certificate: OpenSSL's text names no file) names
// the roots the request used.
TEST_F(TrustedRootsTextTest, AFailureOfTheStoreNamesTheRootsUsed) {
  const std::string folder = Folder("bad", {server_.CACertPEM()});
  vdktest::WriteFile(std::filesystem::path(folder) / "ca0.pem", "not a certificate\n");
  vdktest::ScopedEnv file(X509_get_default_cert_file_env(), b_file_.string());
  vdktest::ScopedEnv dirs(X509_get_default_cert_dir_env(), folder);
  auto resp = Get(server_.BaseURL() + "/");
  ASSERT_FALSE(resp);
  const std::string source = rootcerts::TrustedRootsText(false)->Source;
  EXPECT_NE(source.find(folder), std::string::npos) << source;
  EXPECT_TRUE(resp.error().Message().ends_with(" (checking the server against " + source + ")"))
      << resp.error().Message();
}
