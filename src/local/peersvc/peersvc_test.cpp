// The helper's authority: the certificates as the app and OpenSSL see them,
// the announcement record, and a real RPC round trip through PeerConn to a
// server set up with TLSConfig, which reads the caller's verified
// certificate.
#include "local/peersvc/peersvc.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "helper.grpc.pb.h"
#include "ossl/ossl.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"
#include "utils/ugrpc/creds.h"
#include "utils/ugrpc/server.h"

namespace local::peersvc {
namespace {

namespace ug = utils::ugrpc;

std::string Text(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p) << s;
  return p.string();
}

std::string NameEntry(X509_NAME* n, int nid) {
  int i = X509_NAME_get_index_by_NID(n, nid, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     ASN1_STRING_length(s));
}

std::string Octets(const ASN1_OCTET_STRING* s) {
  return s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         ASN1_STRING_length(s))
           : "";
}

// notAfter - notBefore in seconds, and notBefore relative to now.
std::pair<long, long> Validity(X509* x) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  int bd = 0, bs = 0;
  ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
  ASN1_TIME_diff(&bd, &bs, now, X509_get0_notBefore(x));
  ASN1_TIME_free(now);
  return {days * 86400L + secs, bd * 86400L + bs};
}

TEST(CATest, CertificatesAsTheAppExpects) {
  const std::time_t before = std::time(nullptr);
  auto ca = CA::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto pair = ca->ClientKeyPair("vardeko-gui");
  ASSERT_TRUE(pair) << pair.error().Message();
  const auto& [key_pem, cert_pem] = *pair;
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto client = keyutil::UnmarshalX509Certificate(cert_pem);
  ASSERT_TRUE(client);
  X509* cx = client->get();
  X509* ax = ca->Certificate().get();

  EXPECT_EQ(NameEntry(X509_get_subject_name(ax), NID_organizationName), kCAOrganization);
  EXPECT_EQ(NameEntry(X509_get_subject_name(ax), NID_commonName), "vardeko-helper-ca");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ax), X509_get_issuer_name(ax)), 0);
  EXPECT_EQ(NameEntry(X509_get_subject_name(cx), NID_organizationName), kClientOrganization);
  EXPECT_EQ(NameEntry(X509_get_subject_name(cx), NID_commonName), "vardeko-gui");

  // The client's AKI is the authority's SKI, which is method 1 over its key.
  auto ski = keyutil::ComputeSubjectKeyId(keyutil::Key::Share(X509_get0_pubkey(ax)));
  ASSERT_TRUE(ski);
  EXPECT_EQ(Octets(X509_get0_subject_key_id(ax)), *ski);
  EXPECT_EQ(Octets(X509_get0_authority_key_id(cx)), *ski);

  for (X509* x : {ax, cx}) {
    EXPECT_EQ(X509_get_key_usage(x),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT |
                                    KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN));
    EXPECT_EQ(X509_get_extended_key_usage(x),
              static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    auto [life, start] = Validity(x);
    EXPECT_EQ(life, 3650L * 86400);
    // Key generation can take seconds on a loaded machine: notBefore is a
    // minute before the moment the certificate was made, not before now.
    EXPECT_GE(start, -62 - (std::time(nullptr) - before));
    EXPECT_LE(start, -58);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
  }
  EXPECT_EQ(X509_check_ca(ax), 1);
  EXPECT_EQ(X509_get_pathlen(ax), 1);
  EXPECT_EQ(X509_check_ca(cx), 0);
  EXPECT_EQ(X509_check_ip_asc(cx, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cx, "localhost", 0, 0, nullptr), 1);

  // OpenSSL's own verifier: client for sslclient, authority for 127.0.0.1.
  vdktest::TempDir dir;
  std::string ca_file = Text(dir.Path() / "ca.pem", ca->CACertificatePEM());
  std::string c_file = Text(dir.Path() / "client.pem", cert_pem);
  EXPECT_NE(
      vdktest::RunTool({"openssl", "verify", "-purpose", "sslclient", "-CAfile", ca_file, c_file})
          .find(": OK"),
      std::string::npos);
  EXPECT_NE(vdktest::RunTool({"openssl", "verify", "-purpose", "sslserver", "-verify_ip",
                              "127.0.0.1", "-CAfile", ca_file, ca_file})
                .find(": OK"),
            std::string::npos);

  // A second authority shares nothing and does not accept the first's client.
  auto other = CA::New();
  ASSERT_TRUE(other);
  EXPECT_NE(Octets(X509_get0_subject_key_id(other->Certificate().get())), *ski);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ax),
                             X509_get0_serialNumber(other->Certificate().get())),
            0);
  ossl::X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), other->Certificate().get());
  std::unique_ptr<X509_STORE_CTX, ossl::Deleter<X509_STORE_CTX_free>> vctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(vctx.get(), store.get(), cx, nullptr);
  EXPECT_NE(X509_verify_cert(vctx.get()), 1);
  ossl::ClearErrors();
}

TEST(CATest, AlternativeNamesAndExtensions) {
  auto ca = CA::NewWithSAN({"::1", "localhost", "helper.test", "10.0.0.1"});
  ASSERT_TRUE(ca) << ca.error().Message();
  X509* x = ca->Certificate().get();
  EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "10.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(x, "helper.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 0);

  auto pair = ca->ClientKeyPairWithExtensions(
      "app", {{"1.3.6.1.4.1.99999.1", true, std::string("\x04\x02hi", 4)}});
  ASSERT_TRUE(pair) << pair.error().Message();
  auto c = keyutil::UnmarshalX509Certificate(pair->second);
  ASSERT_TRUE(c);
  std::unique_ptr<ASN1_OBJECT, ossl::Deleter<ASN1_OBJECT_free>> oid(
      OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1));
  int i = X509_get_ext_by_OBJ(c->get(), oid.get(), -1);
  ASSERT_GE(i, 0);
  X509_EXTENSION* e = X509_get_ext(c->get(), i);
  EXPECT_EQ(X509_EXTENSION_get_critical(e), 1);
  EXPECT_EQ(Octets(X509_EXTENSION_get_data(e)), std::string("\x04\x02hi", 4));
}

TEST(InfoTest, JSONAndValid) {
  Info info{"127.0.0.1:5", "-----BEGIN CERTIFICATE-----\nAA==\n", "c", "k", ""};
  EXPECT_EQ(info.JSON(),
            "{\"address\":\"127.0.0.1:5\",\"ca\":\"-----BEGIN CERTIFICATE-----\\nAA==\\n\","
            "\"certificate\":\"c\",\"private_key\":\"k\",\"server_id\":\"\"}");
  EXPECT_EQ(Info{}.JSON(),
            R"({"address":"","ca":"","certificate":"","private_key":"","server_id":""})");
  EXPECT_TRUE(Valid(info));

  struct Case {
    Info info;
    const char* want;
  };
  const Case cases[] = {
      {{}, "PeerInfo: .address is empty"},
      {{"a", "", "c", "k", ""}, "PeerInfo: .ca is empty"},
      {{"a", "ca", "", "", ""}, "PeerInfo: .certificate is empty"},
      {{"a", "ca", "c", "", "id"}, "PeerInfo: .private_key is empty"},
  };
  for (const auto& c : cases) {
    auto st = Valid(c.info);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }

  auto conn = PeerConn({"127.0.0.1:1", "not pem", "c", "k", ""}, {});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "Failed to parse client CA certificate: not pem");
}

// Answers GetTasks with one task whose id is the caller's common name.
class EchoAgent : public ::helper::Agent::Service {
 public:
  ug::Server* server = nullptr;
  grpc::Status GetTasks(grpc::ServerContext* rpc, const ::helper::GetTasksRequest*,
                        ::helper::GetTasksResponse* resp) override {
    auto info = server->AuthInfoOf(*rpc);
    if (!info || info->State.PeerCertificates.empty())
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no certificate");
    resp->add_tasks()->set_id(
        NameEntry(X509_get_subject_name(info->State.PeerCertificates[0].get()), NID_commonName));
    return grpc::Status::OK;
  }
};

TEST(PeerConnTest, RoundTripWithTheAnnouncedCredentials) {
  auto ca = CA::New();
  ASSERT_TRUE(ca);
  auto cfg = ca->TLSConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EchoAgent agent;
  auto server = ug::Server::New({&agent}, {ug::NewTLSWithALPNDisabled(&*cfg)});
  ASSERT_TRUE(server) << server.error().Message();
  agent.server = server->get();
  auto l = ug::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  std::thread serving([&] { (void)(*server)->Serve(ctx::Background(), **l); });

  auto call = [&](const Info& info) -> errors::Result<std::string> {
    auto conn = PeerConn(info, {});
    if (!conn) return errors::Fail(conn.error());
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
    auto r = ug::Unary<::helper::GetTasksResponse>(
        **conn, c, [&](auto& ch, grpc::ClientContext* rpc, ::helper::GetTasksResponse* resp) {
          return ::helper::Agent::NewStub(ch)->GetTasks(rpc, {}, resp);
        });
    cancel();
    if (!r) return errors::Fail(r.error());
    return r->tasks_size() ? r->tasks(0).id() : "";
  };

  auto pair = ca->ClientKeyPair("vardeko-gui");
  ASSERT_TRUE(pair);
  Info info{addr, ca->CACertificatePEM(), pair->second, pair->first, ""};
  auto got = call(info);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "vardeko-gui");

  // Another authority's client is refused at the handshake.
  auto other = CA::New();
  ASSERT_TRUE(other);
  auto foreign = other->ClientKeyPair("vardeko-gui");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(call({addr, ca->CACertificatePEM(), foreign->second, foreign->first, ""}));
  // Trusting another authority, the client refuses this server.
  EXPECT_FALSE(call({addr, other->CACertificatePEM(), pair->second, pair->first, ""}));

  (*server)->Shutdown();
  serving.join();
}

}  // namespace
}  // namespace local::peersvc
