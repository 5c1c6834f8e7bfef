// The credential and known_hosts stores on real directories, with keys and
// certificates made by the real ssh-keygen and ids checked by sha1sum.
#include "pkistore/pkistore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "errors/syserr.h"
#include "filelock/filelock.h"
#include "keyring/keychain/keychain.h"
#include "keyring/keychain_keyring.h"
#include "keyring/keyring.h"
#include "pkistore/sweep.h"
#include "process/process.h"
#include "ssh/keys.h"
#include "sshutils/conf/host.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"
#include "text/hex.h"

namespace pkistore {
namespace {

namespace fs = std::filesystem;
using timestamp::Time;

Time At(std::string_view rfc3339) {
  auto t = timestamp::Parse(rfc3339);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : Time();
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

int Never(int) { return 1; }
int Always(int) { return 0; }

// Sets a file's change time back, as for a file a run wrote that long ago.
void Backdate(const fs::path& p, std::chrono::hours by = std::chrono::hours(24 * 365 * 10)) {
  fs::last_write_time(p, fs::last_write_time(p) - by);
}

sshutils::conf::Config OneBlock(std::string user) {
  auto h = std::make_shared<sshutils::conf::Host>();
  h->Host = {"hop1"};
  h->User = std::move(user);
  h->Port = 2222;
  return {h};
}

// A user key and a certificate for it from a CA, both made by ssh-keygen.
struct Credential {
  ssh::PublicKey Cert;
  keyutil::Key Key;
  std::string CertLine;  // as ssh-keygen wrote it
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed";
  }

  Credential MakeCredential(const std::string& name, const std::string& validity,
                            const std::string& serial) {
    const fs::path dir = keys_.Path();
    if (!fs::exists(dir / "ca")) {
      vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "ca"});
    }
    // ECDSA: OpenSSH reads it back from PKCS#8, which it cannot for Ed25519.
    vdktest::RunTool({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", dir / name});
    vdktest::RunTool({"ssh-keygen", "-q", "-s", dir / "ca", "-I", name, "-n", "alice", "-V",
                      validity, "-z", serial, dir / (name + ".pub")});
    Credential out;
    out.CertLine = vdktest::ReadFile(dir / (name + "-cert.pub"));
    auto cert = ssh::ParseAuthorizedKey(out.CertLine);
    EXPECT_TRUE(cert) << cert.error().Message();
    if (cert) out.Cert = cert->Key;
    auto key =
        keyutil::ParseRawPrivateKeyWithPassphrase(vdktest::ReadFile(dir / name), std::nullopt);
    EXPECT_TRUE(key) << key.error().Message();
    if (key) out.Key = *key;
    return out;
  }

  // Imports mine and shared into run, another run holding shared as runs
  // do, and ends this run: mine's files go, shared's stay. Returns shared's
  // id and the other run's hold.
  std::pair<std::string, filelock::Lock> EndRunBesideAnotherHolding(sshDiskStore& run,
                                                                    const Credential& mine,
                                                                    const Credential& shared) {
    const std::string mine_id = run.SSHImport(ctx::Background(), {mine.Cert, mine.Key}).value();
    const std::string shared_id =
        run.SSHImport(ctx::Background(), {shared.Cert, shared.Key}).value();
    auto other =
        filelock::TryAcquire(run.SSHKeyPathByID(shared_id) + ".lock", filelock::Mode::kShared);
    EXPECT_TRUE(other) << other.error().Message();
    EXPECT_TRUE(RemoveRunFiles());
    for (const std::string& gone :
         {run.SSHCertPathByID(mine_id), run.SSHKeyPathByID(mine_id),
          run.SSHKeyPathByID(mine_id) + "-cert", run.SSHKeyPathByID(mine_id) + ".lock"}) {
      EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    for (const std::string& kept : {run.SSHCertPathByID(shared_id), run.SSHKeyPathByID(shared_id),
                                    run.SSHKeyPathByID(shared_id) + "-cert"}) {
      EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    return {shared_id, other ? std::move(*other) : filelock::Lock()};
  }

  vdktest::TempDir keys_;
  vdktest::TempDir root_;
  fs::path dir_ = root_.Path() / "ssh";
};

TEST_F(StoreTest, ConfigImportWritesStampedBlocksUnderTheStoreID) {
  auto store = NewSSHDiskStore(dir_, Never);
  const std::string uuid = store->ConfigID();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');

  auto id = store->SSHConfigImport(ctx::Background(), OneBlock("alice"), "",
                                   At("2030-05-06T07:08:09.120+02:00"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, uuid);
  const fs::path file = dir_ / (uuid + ".config");
  EXPECT_EQ(vdktest::ReadFile(file),
            "# generated by Vardeko\n"
            "# vdk-expires: 2030-05-06T07:08:09.12+02:00\n"
            "Host hop1\n"
            "    Port 2222\n"
            "    User alice\n");
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);

  // A second import on the same store replaces the same file.
  ASSERT_TRUE(
      store->SSHConfigImport(ctx::Background(), OneBlock("bob"), "", At("2030-05-06T07:08:09Z")));
  EXPECT_NE(vdktest::ReadFile(file).find("User bob"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A given id names the file; another store has another UUID.
  EXPECT_EQ(
      store->SSHConfigImport(ctx::Background(), OneBlock("c"), "hop", At("2030-01-01T00:00:00Z"))
          .value(),
      "hop");
  EXPECT_TRUE(fs::exists(dir_ / "hop.config"));
  EXPECT_NE(NewSSHDiskStore(dir_)->ConfigID(), uuid);
}

TEST_F(StoreTest, ConfigImportRefusesBeforeWritingAnything) {
  auto store = NewSSHDiskStore(dir_, Never);
  auto broken = store->SSHConfigImport(ctx::Background(), OneBlock("alice\nProxyCommand evil"), "",
                                       At("2030-01-01T00:00:00Z"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "ssh_config value for User contains a line break");
  EXPECT_FALSE(fs::exists(dir_));

  // A year the stamp cannot hold.
  auto far = store->SSHConfigImport(ctx::Background(), OneBlock("alice"), "x",
                                    timestamp::Unix(253402300800, 0));
  ASSERT_FALSE(far);
  EXPECT_FALSE(fs::exists(dir_ / "x.config"));
}

TEST(StampTest, ReadsWhatItWritesAndNamesWhatIsMissing) {
  for (const char* t : {"2030-05-06T07:08:09Z", "2030-05-06T07:08:09.000000001-07:30"}) {
    auto header = StampedHeader(At(t));
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, std::string("# generated by Vardeko\n# vdk-expires: ") + t + "\n");
    EXPECT_EQ(ReadStamp(*header).value(), At(t));
  }
  EXPECT_TRUE(ReadStamp("Host x\n").error() == ErrMissingExpiresError());
  EXPECT_TRUE(ReadStamp("# vdk-expires: 2030-05-06T07:08:09Z").error() == ErrExpiresParseError());
  EXPECT_FALSE(ReadStamp("# vdk-expires: tomorrow\n"));
  EXPECT_EQ(ErrMissingExpiresError().Message(), "unable to find `vdk-expires: `");
  EXPECT_EQ(ErrExpiresParseError().Message(), "unable to find newline after vdk-expires");
}

TEST_F(StoreTest, SSHImportWritesCertificateAndKeyUnderTheirID) {
  Credential cred = MakeCredential("user", "+1h", "42");
  auto store = NewSSHDiskStore(dir_, Never);
  auto id = store->SSHImport(ctx::Background(), {cred.Cert, cred.Key});
  ASSERT_TRUE(id) << id.error().Message();

  auto skid = keyutil::ComputeSubjectKeyId(cred.Key);
  ASSERT_TRUE(skid);
  EXPECT_EQ(*id, text::HexEncode(*skid) + "42");

  // ssh-keygen's line ends with the key id as a comment; ours has none.
  const std::string line = cred.CertLine.substr(0, cred.CertLine.rfind(' ')) + "\n";
  EXPECT_EQ(vdktest::ReadFile(store->SSHCertPathByID(*id)), line);
  EXPECT_EQ(vdktest::ReadFile(store->SSHKeyPathByID(*id) + "-cert"), line);
  auto back = keyutil::UnmarshalPrivateKey(vdktest::ReadFile(store->SSHKeyPathByID(*id)));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Equal(cred.Key));
  for (const std::string& p : {store->SSHCertPathByID(*id), store->SSHKeyPathByID(*id),
                               store->SSHKeyPathByID(*id) + "-cert"}) {
    EXPECT_EQ(ModeOf(p), 0600u) << p;
  }
  // ssh-keygen reads the stored pair back as one credential.
  EXPECT_EQ(vdktest::RunTool({"ssh-keygen", "-y", "-f", store->SSHKeyPathByID(*id)}),
            cred.Cert.Cert()->Key.AuthorizedKey() + "\n");
}

TEST_F(StoreTest, SSHImportRefusesAMismatchedPairBeforeWriting) {
  Credential a = MakeCredential("a", "+1h", "1");
  Credential b = MakeCredential("b", "+1h", "2");
  auto store = NewSSHDiskStore(dir_, Never);
  EXPECT_FALSE(store->SSHImport(ctx::Background(), {a.Cert, b.Key}));
  EXPECT_FALSE(store->SSHImport(ctx::Background(), {a.Cert.Cert()->Key, a.Key}));  // a plain key
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StoreTest, CredentialSweepRemovesWhatExpiredAndKeepsTheRest) {
  auto store = NewSSHDiskStore(dir_, Never);
  Credential old = MakeCredential("old", "20200101:20200102", "1");
  Credential forever = MakeCredential("forever", "always:forever", "2");
  Credential fresh = MakeCredential("fresh", "+520w", "3");
  const std::string old_id = store->SSHImport(ctx::Background(), {old.Cert, old.Key}).value();
  const std::string forever_id =
      store->SSHImport(ctx::Background(), {forever.Cert, forever.Key}).value();
  const std::string fresh_id = store->SSHImport(ctx::Background(), {fresh.Cert, fresh.Key}).value();
  // Expired, but other runs still hold them: one by its lock file, as runs
  // do, one by its key, as runs of earlier versions did.
  Credential held = MakeCredential("held", "20200101:20200102", "4");
  Credential legacy = MakeCredential("legacy", "20200101:20200102", "5");
  const std::string held_id = store->SSHImport(ctx::Background(), {held.Cert, held.Key}).value();
  const std::string legacy_id =
      store->SSHImport(ctx::Background(), {legacy.Cert, legacy.Key}).value();
  detail::ForgetRunFilesForTest();  // this run was killed
  auto held_lock =
      filelock::TryAcquire(store->SSHKeyPathByID(held_id) + ".lock", filelock::Mode::kShared);
  auto legacy_lock =
      filelock::TryAcquire(store->SSHKeyPathByID(legacy_id), filelock::Mode::kShared);
  ASSERT_TRUE(held_lock && legacy_lock);
  fs::remove(store->SSHKeyPathByID(legacy_id) + ".lock");  // earlier versions made none
  // Lock files whose credentials are gone: a killed run's, and one a run
  // holds.
  vdktest::WriteFile(dir_ / "stale.lock", "");
  auto orphan_lock = filelock::TryAcquire((dir_ / "orphan.lock").string(), filelock::Mode::kShared);
  ASSERT_TRUE(orphan_lock);
  vdktest::WriteFile(dir_ / ".lock", "");
  // The key of the expired credential is gone already: no reason to stop.
  fs::remove(store->SSHKeyPathByID(old_id));

  const Time stamp = At("2029-01-01T00:00:00Z");
  ASSERT_TRUE(store->SSHConfigImport(ctx::Background(), OneBlock("a"), "due", stamp));
  ASSERT_TRUE(store->SSHConfigImport(ctx::Background(), OneBlock("a"), "later",
                                     At("2031-01-01T00:00:00Z")));
  vdktest::WriteFile(dir_ / "nostamp.config", "Host x\n");
  vdktest::WriteFile(dir_ / "-cert.pub", "junk\n");
  vdktest::WriteFile(dir_ / ".sf-temp.tmp", "# vdk-expires: 2000-01-01T00:00:00Z\n");
  fs::create_directory(dir_ / "sub.config");

  // At the stamp itself nothing is due.
  ASSERT_TRUE(store->RemoveOlderThan(ctx::Background(), stamp));
  EXPECT_TRUE(fs::exists(dir_ / "due.config"));

  ASSERT_TRUE(store->RemoveOlderThan(ctx::Background(), At("2030-01-01T00:00:00Z")));
  EXPECT_FALSE(fs::exists(dir_ / "due.config"));
  EXPECT_FALSE(fs::exists(store->SSHCertPathByID(old_id)));
  EXPECT_FALSE(fs::exists(store->SSHKeyPathByID(old_id) + "-cert"));
  EXPECT_FALSE(fs::exists(store->SSHKeyPathByID(old_id) + ".lock"));
  EXPECT_FALSE(fs::exists(dir_ / "stale.lock"));
  EXPECT_FALSE(fs::exists(store->SSHKeyPathByID(legacy_id) + ".lock"));  // none was made
  for (const fs::path& kept :
       {fs::path(store->SSHCertPathByID(forever_id)), fs::path(store->SSHKeyPathByID(forever_id)),
        fs::path(store->SSHCertPathByID(fresh_id)),
        fs::path(store->SSHKeyPathByID(fresh_id) + ".lock"),
        fs::path(store->SSHCertPathByID(held_id)), fs::path(store->SSHKeyPathByID(held_id)),
        fs::path(store->SSHKeyPathByID(held_id) + "-cert"),
        fs::path(store->SSHKeyPathByID(held_id) + ".lock"),
        fs::path(store->SSHCertPathByID(legacy_id)), fs::path(store->SSHKeyPathByID(legacy_id)),
        dir_ / "orphan.lock", dir_ / ".lock", dir_ / "later.config", dir_ / "nostamp.config",
        dir_ / "-cert.pub", dir_ / ".sf-temp.tmp", dir_ / "sub.config"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }

  // Once their runs end, they go too.
  ASSERT_TRUE(held_lock->Unlock() && legacy_lock->Unlock() && orphan_lock->Unlock());
  ASSERT_TRUE(store->RemoveOlderThan(ctx::Background(), At("2030-01-01T00:00:00Z")));
  for (const fs::path& gone : {fs::path(store->SSHCertPathByID(held_id)),
                               fs::path(store->SSHKeyPathByID(held_id) + ".lock"),
                               fs::path(store->SSHCertPathByID(legacy_id)),
                               fs::path(store->SSHKeyPathByID(legacy_id)), dir_ / "orphan.lock"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

// A second run handed the same certificate renamed new copies over the
// files the first run's ssh was reading.
TEST_F(StoreTest, SSHImportRewritesOnlyFilesThatDoNotHoldTheirContent) {
  Credential cred = MakeCredential("user", "+1h", "5");
  auto store = NewSSHDiskStore(dir_, Never);
  const std::string id = store->SSHImport(ctx::Background(), {cred.Cert, cred.Key}).value();
  const fs::path cert = store->SSHCertPathByID(id), key = store->SSHKeyPathByID(id),
                 extra = key.string() + "-cert";
  std::map<fs::path, std::string> content;
  std::map<fs::path, ino_t> inode;
  for (const fs::path& p : {cert, key, extra}) {
    content[p] = vdktest::ReadFile(p);
    inode[p] = InodeOf(p);
  }
  ASSERT_EQ(store->SSHImport(ctx::Background(), {cred.Cert, cred.Key}).value(), id);
  for (const fs::path& p : {cert, key, extra}) EXPECT_EQ(InodeOf(p), inode[p]) << p;

  vdktest::WriteFile(root_.Path() / "copy", content[extra]);
  const std::vector<std::pair<fs::path, std::function<void()>>> spoiled = {
      {key, [&] { vdktest::WriteFile(key, "junk"); }},
      {cert, [&] { fs::permissions(cert, fs::perms::group_read, fs::perm_options::add); }},
      {extra,
       [&] {
         fs::remove(extra);
         fs::create_symlink(root_.Path() / "copy", extra);
       }},
      {key, [&] { fs::create_hard_link(key, root_.Path() / "second-name"); }},
  };
  for (const auto& [file, spoil] : spoiled) {
    SCOPED_TRACE(file);
    spoil();
    ASSERT_EQ(store->SSHImport(ctx::Background(), {cred.Cert, cred.Key}).value(), id);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(fs::hard_link_count(file), 1u);
    for (const fs::path& p : {cert, key, extra}) EXPECT_EQ(vdktest::ReadFile(p), content[p]) << p;
  }
}

// Killed runs left their keys, certificates and configurations for good:
// only the rare periodic clean-up removed them, and only after two weeks.
TEST_F(StoreTest, TheFirstImportOfARunSweepsWhatExpiredBeforeTheGraceOnTheDraw) {
  Credential old = MakeCredential("old", "20200101:20200102", "1");
  Credential fresh = MakeCredential("fresh", "+520w", "3");
  const Time now = timestamp::Now();
  for (const bool cert_import : {true, false}) {
    SCOPED_TRACE(cert_import ? "certificate import" : "configuration import");
    fs::remove_all(dir_);
    auto killed = NewSSHDiskStore(dir_, Never);
    const std::string old_id = killed->SSHImport(ctx::Background(), {old.Cert, old.Key}).value();
    detail::ForgetRunFilesForTest();
    ASSERT_TRUE(killed->SSHConfigImport(ctx::Background(), OneBlock("a"), "stale",
                                        now.Add(-std::chrono::hours(2))));
    ASSERT_TRUE(killed->SSHConfigImport(ctx::Background(), OneBlock("a"), "recent",
                                        now.Add(-std::chrono::minutes(10))));
    // Written by the killed run before they expired.
    Backdate(killed->SSHCertPathByID(old_id));
    Backdate(dir_ / "stale.config", std::chrono::hours(3));
    Backdate(dir_ / "recent.config", std::chrono::hours(3));
    // A link to an expired certificate elsewhere is not judged through.
    fs::create_symlink(keys_.Path() / "old-cert.pub", dir_ / "link-cert.pub");
    vdktest::WriteFile(dir_ / "link", "key");

    // Off the draw, the first import touches nothing.
    auto unlucky = NewSSHDiskStore(dir_, Never);
    ASSERT_TRUE(unlucky->SSHConfigImport(ctx::Background(), OneBlock("b"), "",
                                         now.Add(std::chrono::seconds(30))));
    EXPECT_TRUE(fs::exists(dir_ / "stale.config"));

    auto next = NewSSHDiskStore(dir_, Always);
    if (cert_import) {
      ASSERT_TRUE(next->SSHImport(ctx::Background(), {fresh.Cert, fresh.Key}));
    } else {
      ASSERT_TRUE(next->SSHConfigImport(ctx::Background(), OneBlock("b"), "",
                                        now.Add(std::chrono::seconds(30))));
    }
    for (const std::string& gone :
         {killed->SSHCertPathByID(old_id), killed->SSHKeyPathByID(old_id),
          killed->SSHKeyPathByID(old_id) + "-cert", killed->SSHKeyPathByID(old_id) + ".lock",
          (dir_ / "stale.config").string()}) {
      EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    for (const fs::path& kept : {dir_ / "recent.config", dir_ / "link", dir_ / "link-cert.pub"}) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    }
    // Later imports of the same run do not sweep again.
    ASSERT_TRUE(next->SSHImport(ctx::Background(), {old.Cert, old.Key}));
    EXPECT_TRUE(fs::exists(next->SSHCertPathByID(old_id)));
  }
}

TEST_F(StoreTest, AnUnparsableCertificateIsReportedAfterTheSweepFinishes) {
  auto store = NewSSHDiskStore(dir_, Never);
  vdktest::WriteFile(dir_ / "aaa-cert.pub", "not a certificate\n");
  ASSERT_TRUE(
      store->SSHConfigImport(ctx::Background(), OneBlock("a"), "zzz", At("2020-01-01T00:00:00Z")));
  auto st = store->RemoveOlderThan(ctx::Background(), At("2021-01-01T00:00:00Z"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("error parsing " + (dir_ / "aaa-cert.pub").string() + ": "))
      << st.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "zzz.config"));
  EXPECT_TRUE(fs::exists(dir_ / "aaa-cert.pub"));
}

// Every run's sweep read every file of the store, so its set-up grew with
// what the store held.
TEST_F(StoreTest, TheSweepOnTheDrawOpensOnlyFilesChangedBeforeItsTime) {
  auto store = NewSSHDiskStore(dir_, Always);
  vdktest::WriteFile(dir_ / "aaa-cert.pub", "not a certificate\n");
  ASSERT_TRUE(
      store->SSHConfigImport(ctx::Background(), OneBlock("a"), "zzz", At("2020-01-01T00:00:00Z")));
  const Time t = At("2021-01-01T00:00:00Z");
  // Changed after t, neither can have expired by then: neither is opened.
  EXPECT_EQ(store->MaybeRemoveOlderThan(ctx::Background(), t),
            std::make_pair(true, errors::Error()));
  EXPECT_TRUE(fs::exists(dir_ / "zzz.config"));

  // Written before they expired, as a killed run's files are.
  Backdate(dir_ / "aaa-cert.pub");
  Backdate(dir_ / "zzz.config");
  auto [ran, err] = store->MaybeRemoveOlderThan(ctx::Background(), t);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(err.Message().starts_with("error parsing ")) << err.Message();
  EXPECT_FALSE(fs::exists(dir_ / "zzz.config"));
}

TEST_F(StoreTest, MaybeRemoveOlderThanSweepsOnlyWhenTheDrawIsZero) {
  // A missing directory shows whether the sweep ran.
  auto quiet = NewSSHDiskStore(dir_, Never);
  EXPECT_EQ(quiet->MaybeRemoveOlderThan(ctx::Background(), Time()),
            std::make_pair(false, errors::Error()));
  auto runs = NewKnownHostsDiskStore(dir_, Always);
  auto [ran, err] = runs->MaybeRemoveOlderThan(ctx::Background(), Time());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(errors::IsErrno(err, ENOENT)) << err.Message();
  fs::create_directories(dir_);
  EXPECT_EQ(runs->MaybeRemoveOlderThan(ctx::Background(), Time()),
            std::make_pair(true, errors::Error()));
  int asked = 0;
  auto counted = NewSSHDiskStore(dir_, [&](int n) {
    EXPECT_EQ(n, 100);
    ++asked;
    return 7;
  });
  counted->MaybeRemoveOlderThan(ctx::Background(), Time());
  EXPECT_EQ(asked, 1);
}

// Every second in which a connection ran added a file kept for 38 hours.
TEST(KnownHostsStoreTest, ImportNamesTheFileByTheSHA1OfItsPinsAndRewritesItsExpiry) {
  vdktest::TempDir root;
  const fs::path dir = root.Path() / "ssh_known_hosts";
  auto store = NewKnownHostsDiskStore(dir, Never);
  EXPECT_EQ(store->Type(), "known_hosts_disk_store");
  const std::vector<std::string> lines = {"hop1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA",
                                          "@cert-authority *.corp ssh-ed25519 AAAA"};
  auto id = store->KnownHostsImport(lines, At("2030-01-01T00:00:00Z"));
  ASSERT_TRUE(id) << id.error().Message();
  const fs::path file = store->PathByID(*id);
  const std::string pins = lines[0] + "\n" + lines[1] + "\n";
  EXPECT_EQ(vdktest::ReadFile(file),
            "# generated by Vardeko\n# vdk-expires: 2030-01-01T00:00:00Z\n" + pins);
  vdktest::WriteFile(root.Path() / "named", "# generated by Vardeko\n" + pins);
  EXPECT_EQ(vdktest::RunTool({"sha1sum", root.Path() / "named"}).substr(0, 40), *id);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);

  // A later run with the same pins rewrites the one file with its expiry;
  // other pins get a file of their own.
  EXPECT_EQ(store->KnownHostsImport(lines, At("2030-01-01T00:00:01Z")).value(), *id);
  EXPECT_EQ(vdktest::ReadFile(file),
            "# generated by Vardeko\n# vdk-expires: 2030-01-01T00:00:01Z\n" + pins);
  const std::string other = store->KnownHostsImport({lines[0]}, At("2030-01-01T00:00:01Z")).value();
  EXPECT_NE(other, *id);
  // The lock files each was written under are gone with their holds.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{*id, other}));

  auto empty = store->KnownHostsImport({}, At("2030-01-01T00:00:00Z"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(vdktest::ReadFile(store->PathByID(*empty)),
            "# generated by Vardeko\n# vdk-expires: 2030-01-01T00:00:00Z\n");
}

TEST(KnownHostsStoreTest, ALineBreakInALineIsRefusedBeforeAnythingIsWritten) {
  vdktest::TempDir root;
  const fs::path dir = root.Path() / "kh";
  auto store = NewKnownHostsDiskStore(dir, Always);
  for (const char* bad : {"hop ssh-ed25519 AAAA\n@cert-authority * ssh-ed25519 BBBB", "a\rb"}) {
    auto id = store->KnownHostsImport({"fine", bad}, At("2030-01-01T00:00:00Z"));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), "known_hosts line 2 contains a line break");
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST(KnownHostsStoreTest, SweepRemovesExpiredFilesWithTheirLocks) {
  vdktest::TempDir root;
  const fs::path dir = root.Path();
  auto store = NewKnownHostsDiskStore(dir, Never);
  const Time stamp = At("2029-06-01T12:00:00+02:00");
  const std::string due = store->KnownHostsImport({"a ssh-ed25519 AAAA"}, stamp).value();
  const std::string later =
      store->KnownHostsImport({"b ssh-ed25519 AAAA"}, At("2031-01-01T00:00:00Z")).value();
  vdktest::WriteFile(dir / (due + ".lock"), "");
  vdktest::WriteFile(dir / "orphan.lock", "");
  vdktest::WriteFile(dir / "unstamped", "host ssh-ed25519 AAAA\n");
  vdktest::WriteFile(dir / ".sf-x.tmp", "# vdk-expires: junk\n");

  ASSERT_TRUE(store->RemoveOlderThan(ctx::Background(), stamp));  // equal is not after
  EXPECT_TRUE(fs::exists(dir / due));

  ASSERT_TRUE(store->RemoveOlderThan(ctx::Background(), At("2030-01-01T00:00:00Z")));
  EXPECT_FALSE(fs::exists(dir / due));
  EXPECT_FALSE(fs::exists(dir / (due + ".lock")));
  for (const std::string& kept :
       {later, std::string("orphan.lock"), std::string("unstamped"), std::string(".sf-x.tmp")}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
}

// An expired file's lock file goes with it only while the sweep holds it: a
// writer holding it now (AddToKnownHosts on that file) keeps both until a
// later sweep. The sweep used to remove the lock file under its holder,
// which let a second writer in beside the first. What is no lock file goes
// only while the sweep holds the directory: a sweep that has it may have
// removed that already, and a writer made a lock file there since.
TEST(KnownHostsStoreTest, AnExpiredFileGoesWithItsLockOnlyWhenNobodyHoldsTheLock) {
  detail::SetStoreLockWaitForTest(std::chrono::milliseconds(50));
  struct RestoreWait {
    ~RestoreWait() { detail::SetStoreLockWaitForTest(detail::kStoreLockWait); }
  } restore;
  struct Case {
    const char* lock;  // what is at "<file>.lock"
    bool gone;         // the file and "<file>.lock" go
  };
  const Case cases[] = {{"none", true},
                        {"a free lock file", true},
                        {"a held lock file", false},
                        {"a link", true},
                        {"a link, the directory held", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.lock);
    vdktest::TempDir root, elsewhere;
    const fs::path dir = root.Path();
    auto store = NewKnownHostsDiskStore(dir, Never);
    const std::string id =
        store->KnownHostsImport({"a ssh-ed25519 AAAA"}, At("2029-06-01T00:00:00Z")).value();
    const fs::path lock = dir / (id + ".lock");
    std::optional<filelock::Lock> held;
    const std::string which = tc.lock;
    if (which == "a free lock file") vdktest::WriteFile(lock, "");
    if (which == "a held lock file") {
      auto l = filelock::TryAcquire(lock.string(), filelock::Mode::kExclusive);
      ASSERT_TRUE(l) << l.error().Message();
      held = std::move(*l);
    }
    if (which.starts_with("a link")) fs::create_symlink(elsewhere.Path() / "target", lock);
    if (which == "a link, the directory held") {
      auto l = filelock::TryAcquire(dir.string(), filelock::Mode::kExclusive);
      ASSERT_TRUE(l) << l.error().Message();
      held = std::move(*l);
    }

    ASSERT_TRUE(store->RemoveOlderThan(ctx::Background(), At("2030-01-01T00:00:00Z")));
    EXPECT_EQ(fs::exists(dir / id), !tc.gone);
    EXPECT_EQ(fs::exists(fs::symlink_status(lock)), !tc.gone && which != "none");
    if (!held) continue;
    // An import writes only under the lock: it waits for the holder, and
    // with no lock file to hold it writes nothing.
    auto rewritten = store->KnownHostsImport({"a ssh-ed25519 AAAA"}, At("2031-01-01T00:00:00Z"));
    ASSERT_FALSE(rewritten);
    EXPECT_TRUE(errors::Is(rewritten.error(), which == "a held lock file"
                                                  ? ctx::DeadlineExceeded()
                                                  : filelock::ErrNotALockFile()))
        << rewritten.error().Message();
    EXPECT_NE(vdktest::ReadFile(dir / id).find("2029-06-01"), std::string::npos);
    if (which == "a held lock file") {
      auto again = filelock::TryAcquireExisting(lock.string(), filelock::Mode::kExclusive);
      EXPECT_TRUE(!again && errors::Is(again.error(), filelock::ErrLocked()))
          << "not the held file";
    }
    // Let go, the next sweep takes both.
    ASSERT_TRUE(held->Unlock());
    ASSERT_TRUE(store->RemoveOlderThan(ctx::Background(), At("2030-01-01T00:00:00Z")));
    EXPECT_FALSE(fs::exists(dir / id));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
  }
}

TEST(KnownHostsStoreTest, ABadStampIsReportedAfterTheSweepAndFailsTheImportThatRanIt) {
  vdktest::TempDir root;
  const fs::path dir = root.Path();
  vdktest::WriteFile(dir / "aaa", "# vdk-expires: not-a-time\n");
  auto store = NewKnownHostsDiskStore(dir, Always);
  const std::string old = NewKnownHostsDiskStore(dir, Never)
                              ->KnownHostsImport({"x"}, At("2000-01-01T00:00:00Z"))
                              .value();

  auto st = store->RemoveOlderThan(ctx::Background(), At("2001-01-01T00:00:00Z"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Failed finding expires time in " +
                                               (dir / "aaa").string() + ": "))
      << st.error().Message();
  EXPECT_FALSE(fs::exists(dir / old));

  auto id = store->KnownHostsImport({"y"}, At("2030-01-01T00:00:00Z"));
  ASSERT_FALSE(id);
}

// The sweep read through links: a link to an expired file elsewhere was
// removed, and a link to a file outside was read.
TEST(KnownHostsStoreTest, TheSweepJudgesRegularFilesOnlyAndOlderRunsFilesAlike) {
  vdktest::TempDir root, elsewhere;
  const fs::path dir = root.Path();
  const std::string expired = "# generated by Vardeko\n# vdk-expires: 2020-01-01T00:00:00Z\nx\n";
  vdktest::WriteFile(elsewhere.Path() / "target", expired);
  fs::create_symlink(elsewhere.Path() / "target", dir / "link");
  fs::create_symlink(elsewhere.Path(), dir / "dirlink");
  // An older run's file, named by the hash of its whole content.
  vdktest::WriteFile(dir / "older", expired);
  vdktest::WriteFile(dir / "older.lock", "");

  auto store = NewKnownHostsDiskStore(dir, Never);
  ASSERT_TRUE(store->RemoveOlderThan(ctx::Background(), At("2030-01-01T00:00:00Z")));
  EXPECT_FALSE(fs::exists(dir / "older"));
  EXPECT_FALSE(fs::exists(dir / "older.lock"));
  for (const fs::path& kept : {dir / "link", dir / "dirlink", elsewhere.Path() / "target"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  EXPECT_EQ(vdktest::ReadFile(elsewhere.Path() / "target"), expired);
}

// The sweeping process of the race test below (this program, run again):
// it sweeps the store the environment names over and over, and between two
// sweeps answers each byte it reads with a line of kSwept. Skipped unless
// that test runs it.
constexpr char kSweepKindEnv[] = "VDKTEST_SWEEP_KIND";  // "known_hosts" or "configuration"
constexpr char kSweepDirEnv[] = "VDKTEST_SWEEP_DIR";
constexpr char kSweepAtEnv[] = "VDKTEST_SWEEP_AT";
constexpr std::string_view kSwept = "SWEEPS-DONE\n";

TEST(StoreRaceChildProcess, SweepsUntilItsInputEnds) {
  const char* kind = std::getenv(kSweepKindEnv);
  const char* dir = std::getenv(kSweepDirEnv);
  const char* at = std::getenv(kSweepAtEnv);
  if (kind == nullptr || dir == nullptr || at == nullptr) {
    GTEST_SKIP() << "run by StoreRaceTest.AFileImportedWhileAnotherProcessSweepsStays";
  }
  std::shared_ptr<StoreRemoveOlderThan> store;
  if (std::string_view(kind) == "known_hosts") {
    store = NewKnownHostsDiskStore(dir, Never);
  } else {
    store = NewSSHDiskStore(dir, Never);
  }
  const Time t = At(at);
  for (;;) {
    auto st = store->RemoveOlderThan(ctx::Background(), t);
    ASSERT_TRUE(st) << st.error().Message();
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) continue;
    char b;
    if (::read(0, &b, 1) != 1) return;  // the test is done
    std::fwrite(kSwept.data(), 1, kSwept.size(), stdout);
    std::fflush(stdout);
  }
}

// A sweeping process beside this one, for the races of the stores' sweeps
// with their imports: StoreRaceChildProcess run by this program. An answer
// to a byte sent means that every sweep begun before it was sent has ended.
// It ends when its input closes; Stop (or the destructor) closes that and
// waits for it.
class SweepingChild {
 public:
  SweepingChild(const char* kind, const fs::path& dir, const std::string& at) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    process::Command cmd;
    cmd.name = fs::read_symlink("/proc/self/exe").string();
    cmd.args = {"--gtest_filter=StoreRaceChildProcess.SweepsUntilItsInputEnds"};
    cmd.SetEnv(kSweepKindEnv, kind);
    cmd.SetEnv(kSweepDirEnv, dir.string());
    cmd.SetEnv(kSweepAtEnv, at);
    cmd.stdin_source = process::Stdin::Fd(in[0]);
    cmd.stdout_sink = process::Sink::Fd(out[1]);
    cmd.stderr_sink = process::Sink::Inherit();
    auto p = process::Start(ctx::Background(), cmd);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    child_.emplace(std::move(*p));
  }
  ~SweepingChild() { EXPECT_TRUE(Stop()); }

  bool Started() const { return child_.has_value(); }

  // Whether every sweep begun before the call has ended.
  bool AwaitSweepsBegunBefore() {
    const char b = 'x';
    if (!child_ || ::write(to_child_, &b, 1) != 1) return false;
    // The child's output holds the test framework's lines too.
    for (;;) {
      if (const size_t at = got_.find(kSwept); at != std::string::npos) {
        got_.erase(0, at + kSwept.size());
        return true;
      }
      char buf[512];
      const ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether the child ended as asked, its every sweep a success.
  bool Stop() {
    if (to_child_ >= 0) ::close(std::exchange(to_child_, -1));
    bool ok = true;
    if (child_) {
      // Its last lines are read meanwhile, so that it never waits on them.
      std::thread drain([fd = from_child_] {
        char buf[512];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      });
      ok = child_->Wait().has_value();
      drain.join();
      child_.reset();
    }
    if (from_child_ >= 0) ::close(std::exchange(from_child_, -1));
    return ok;
  }

 private:
  std::optional<process::Process> child_;
  int to_child_ = -1, from_child_ = -1;
  std::string got_;
};

// An import of the same pins (of the same configuration id) after their
// file expired landed between another process's sweep reading the expired
// file and unlinking it, and the fresh file was gone: ssh then refused the
// host. The window is narrow; on a loaded machine it was hit in about one
// round of a hundred.
TEST(StoreRaceTest, AFileImportedWhileAnotherProcessSweepsStays) {
  const Time expired = At("2000-01-01T00:00:00Z"), fresh = At("2100-01-01T00:00:00Z");
  constexpr int kFiles = 8;
  struct Store {
    const char* name;
    std::function<std::shared_ptr<StoreRemoveOlderThan>(const fs::path&)> open;
    // Imports file k with the expiry given; returns its path.
    std::function<errors::Result<std::string>(StoreRemoveOlderThan&, int, const Time&)> import;
  };
  const Store stores[] = {
      {"known_hosts", [](const fs::path& d) { return NewKnownHostsDiskStore(d, Never); },
       [](StoreRemoveOlderThan& s, int k, const Time& t) -> errors::Result<std::string> {
         auto& kh = static_cast<khDiskStore&>(s);
         auto id = kh.KnownHostsImport({"hop" + std::to_string(k) + " ssh-ed25519 AAAA"}, t);
         if (!id) return errors::Fail(id.error());
         return kh.PathByID(*id);
       }},
      {"configuration", [](const fs::path& d) { return NewSSHDiskStore(d, Never); },
       [](StoreRemoveOlderThan& s, int k, const Time& t) -> errors::Result<std::string> {
         auto& ssh = static_cast<sshDiskStore&>(s);
         auto id =
             ssh.SSHConfigImport(ctx::Background(), OneBlock("a"), "shared" + std::to_string(k), t);
         if (!id) return errors::Fail(id.error());
         return ssh.SSHConfigPathByID(*id);
       }},
  };
  for (const Store& tc : stores) {
    SCOPED_TRACE(tc.name);
    vdktest::TempDir root;
    const fs::path dir = root.Path() / "store";
    auto store = tc.open(dir);
    ASSERT_TRUE(tc.import(*store, 0, fresh));  // the directory is there for the sweeper
    SweepingChild sweeper(tc.name, dir, "2050-01-01T00:00:00Z");
    ASSERT_TRUE(sweeper.Started());
    ASSERT_TRUE(sweeper.AwaitSweepsBegunBefore()) << "the sweeper did not begin";
    const std::string stamp = "# vdk-expires: " + FormatStamp(fresh).value() + "\n";
    int rounds = 0, lost = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until && lost == 0) {
      ++rounds;
      std::vector<std::string> paths;
      for (int k = 0; k < kFiles; ++k) {
        ASSERT_TRUE(tc.import(*store, k, expired));
        auto path = tc.import(*store, k, fresh);
        ASSERT_TRUE(path) << path.error().Message();
        paths.push_back(*path);
      }
      ASSERT_TRUE(sweeper.AwaitSweepsBegunBefore());
      for (const std::string& p : paths) {
        std::ifstream in(p);
        std::string header, line;
        std::getline(in, header);
        std::getline(in, line);
        if (!in || line + "\n" != stamp) ++lost;
      }
    }
    EXPECT_EQ(lost, 0) << "in round " << rounds;
    EXPECT_TRUE(sweeper.Stop());
  }
}

// Every run left its configuration, key and certificates until an hour
// after the certificate expired.
TEST_F(StoreTest, ARunRemovesItsOwnFilesAndKeepsWhatAnotherRunHolds) {
  (void)RemoveRunFiles();  // what earlier tests of this process wrote
  Credential mine = MakeCredential("mine", "+1h", "1");
  Credential shared = MakeCredential("shared", "+1h", "2");
  auto run = NewSSHDiskStore(dir_, Never);
  const std::string own = run->SSHConfigPathByID(run->ConfigID());
  ASSERT_TRUE(
      run->SSHConfigImport(ctx::Background(), OneBlock("a"), "", At("2030-01-01T00:00:00Z")));
  ASSERT_TRUE(
      run->SSHConfigImport(ctx::Background(), OneBlock("a"), "named", At("2030-01-01T00:00:00Z")));
  auto [shared_id, other] = EndRunBesideAnotherHolding(*run, mine, shared);
  EXPECT_FALSE(fs::exists(own)) << own;
  EXPECT_TRUE(fs::exists(dir_ / "named.config"));

  // A run of an earlier version held the key file itself.
  auto last = NewSSHDiskStore(dir_, Never);
  ASSERT_EQ(last->SSHImport(ctx::Background(), {shared.Cert, shared.Key}).value(), shared_id);
  ASSERT_TRUE(other.Unlock());
  auto earlier = filelock::TryAcquire(run->SSHKeyPathByID(shared_id), filelock::Mode::kShared);
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(RemoveRunFiles());
  EXPECT_TRUE(fs::exists(run->SSHKeyPathByID(shared_id)));

  // The last holder's clean-up takes it; nothing is left to remove twice.
  ASSERT_TRUE(last->SSHImport(ctx::Background(), {shared.Cert, shared.Key}));
  ASSERT_TRUE(earlier->Unlock());
  ASSERT_TRUE(RemoveRunFiles());
  for (const std::string& gone :
       {run->SSHCertPathByID(shared_id), run->SSHKeyPathByID(shared_id),
        run->SSHKeyPathByID(shared_id) + "-cert", run->SSHKeyPathByID(shared_id) + ".lock"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(RemoveRunFiles());
}

// A run ended leaving its private key and both certificates when another
// process kept the store's lock past the wait, at the import or at the end.
TEST_F(StoreTest, ARunsOwnCredentialGoesWithItWhileAnotherProcessKeepsTheStoresLock) {
  (void)RemoveRunFiles();  // what earlier tests of this process wrote
  detail::SetStoreLockWaitForTest(std::chrono::milliseconds(100));
  struct RestoreWait {
    ~RestoreWait() { detail::SetStoreLockWaitForTest(detail::kStoreLockWait); }
  } restore;
  Credential mine = MakeCredential("mine", "+1h", "1");
  Credential shared = MakeCredential("shared", "+1h", "2");
  ASSERT_TRUE(detail::MakeStoreDir(dir_));
  // Held for the whole run: every wait of the run for it ends unserved.
  auto keeper = filelock::TryAcquire(dir_, filelock::Mode::kExclusive);
  ASSERT_TRUE(keeper) << keeper.error().Message();

  auto run = NewSSHDiskStore(dir_, Never);
  EndRunBesideAnotherHolding(*run, mine, shared);
}

// A clean-up of another process keeps the store's and a credential's
// locks: an import and a sweep wait for them only as long as the caller's
// context lasts, and fail with its error, leaving the files as they are.
TEST_F(StoreTest, WaitsOnTheStoresLocksEndWithTheCallersContext) {
  (void)RemoveRunFiles();
  // Only the caller's context can end the waits.
  detail::SetStoreLockWaitForTest(std::chrono::hours(1));
  struct RestoreWait {
    ~RestoreWait() { detail::SetStoreLockWaitForTest(detail::kStoreLockWait); }
  } restore;
  Credential old = MakeCredential("old", "20200101:20200102", "5");
  auto killed = NewSSHDiskStore(dir_, Never);
  const std::string id = killed->SSHImport(ctx::Background(), {old.Cert, old.Key}).value();
  detail::ForgetRunFilesForTest();
  auto store_lock = filelock::TryAcquire(dir_, filelock::Mode::kExclusive);
  ASSERT_TRUE(store_lock) << store_lock.error().Message();
  auto credential_lock =
      filelock::TryAcquire(killed->SSHKeyPathByID(id) + ".lock", filelock::Mode::kExclusive);
  ASSERT_TRUE(credential_lock) << credential_lock.error().Message();

  auto run = NewSSHDiskStore(dir_, Never);
  const struct {
    const char* what;
    std::function<errors::Status(const ctx::Context&)> call;
  } calls[] = {
      {"import",
       [&](const ctx::Context& c) -> errors::Status {
         auto r = run->SSHImport(c, {old.Cert, old.Key});
         if (!r) return errors::Fail(r.error());
         return {};
       }},
      {"configuration import",
       [&](const ctx::Context& c) -> errors::Status {
         auto r = run->SSHConfigImport(c, OneBlock("a"), "waited", At("2030-01-01T00:00:00Z"));
         if (!r) return errors::Fail(r.error());
         return {};
       }},
      {"sweep", [&](const ctx::Context& c) { return run->RemoveOlderThan(c, timestamp::Now()); }},
  };
  for (const auto& tc : calls) {
    SCOPED_TRACE(tc.what);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(100));
    const errors::Status st = tc.call(c);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ctx::DeadlineExceeded())) << st.error().Message();
    EXPECT_TRUE(fs::exists(killed->SSHKeyPathByID(id)));
    EXPECT_FALSE(fs::exists(dir_ / "waited.config"));
  }
}

// A pipe at a credential's lock file hung its import and the sweep while
// they held the store's lock.
TEST_F(StoreTest, APipeAtALockFileHangsNeitherTheImportNorTheSweep) {
  (void)RemoveRunFiles();
  Credential piped = MakeCredential("piped", "+1h", "3");
  Credential plain = MakeCredential("plain", "+1h", "4");
  auto killed = NewSSHDiskStore(dir_, Never);
  const std::string piped_id =
      killed->SSHImport(ctx::Background(), {piped.Cert, piped.Key}).value();
  const std::string plain_id =
      killed->SSHImport(ctx::Background(), {plain.Cert, plain.Key}).value();
  detail::ForgetRunFilesForTest();  // as a run killed outright leaves them
  const std::string lock = killed->SSHKeyPathByID(piped_id) + ".lock";
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  // Bounded, and a hung open let go, so the test fails rather than hangs.
  auto bounded = [&](auto call) {
    auto got = std::async(std::launch::async, call);
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ::close(::open(lock.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "blocked on the pipe";
    }
    return got.get();
  };
  const std::string refused = "lock file " + lock + ": not a regular file";

  // The sweep leaves the credential it cannot judge, says so, and goes on.
  auto swept = bounded(
      [&] { return killed->RemoveOlderThan(ctx::Background(), At("2100-01-01T00:00:00Z")); });
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().Message(), refused);
  EXPECT_TRUE(fs::exists(killed->SSHKeyPathByID(piped_id)));
  EXPECT_FALSE(fs::exists(killed->SSHKeyPathByID(plain_id)));

  // Its import is refused at once; another credential's is not held up.
  auto run = NewSSHDiskStore(dir_, Never);
  auto id = bounded([&] { return run->SSHImport(ctx::Background(), {piped.Cert, piped.Key}); });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), refused);
  EXPECT_EQ(bounded([&] {
              return run->SSHImport(ctx::Background(), {plain.Cert, plain.Key});
            }).value(),
            plain_id);
  ASSERT_TRUE(RemoveRunFiles());
  EXPECT_FALSE(fs::exists(run->SSHKeyPathByID(plain_id)));
}

TEST(PassphraseTest, SavedUnderServiceSSHInTheContextsKeyring) {
  auto chain = std::make_shared<keyring::keychain::MemoryKeychain>();
  auto kr = keyring::NewKeychainKeyring("keychain", keyring::NewKeychainWrapper(chain));
  const ctx::Context c = keyring::WithKeyring(ctx::Background(), kr);

  EXPECT_TRUE(errors::Is(GetSSHKeyPassphrase(c, "/k/id_rsa").error(), keyring::ErrItemNotFound()));
  ASSERT_TRUE(SaveSSHKeyPassphrase(c, "/k/id_rsa", "s3cret"));
  EXPECT_EQ(GetSSHKeyPassphrase(c, "/k/id_rsa").value(), "s3cret");
  EXPECT_EQ(kr->GetPassword(ctx::Background(), "SSH", "/k/id_rsa").value(), "s3cret");

  EXPECT_EQ(GetSSHKeyPassphrase(ctx::Background(), "/k/id_rsa").error().Message(),
            "no system keyring defined");
  EXPECT_FALSE(SaveSSHKeyPassphrase(ctx::Background(), "/k/id_rsa", "x"));
}

}  // namespace
}  // namespace pkistore
