// The update service over a fake release client that serves a signed
// repository in a temporary directory (manifest and signature read and
// checked as a real client must): directly with recording streams, served
// through PeerConn, and from python3-grpcio. Without a client, or with the
// policy refusing, the answers that need none.
#include "local/helper/updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "appdir/appdir.h"
#include "build_paths.h"
#include "conc/chan.h"
#include "conc/event.h"
#include "local/helper/helper.h"
#include "rpcstatus/rpcstatus.h"
#include "slog/capture.h"
#include "testing/files.h"
#include "testing/release_signer.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"
#include "text/hex.h"
#include "utils/ugrpc/client.h"

namespace local::helper {
namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

struct PublishedRelease {
  std::string version;
  std::string installer;  // the installer's bytes
  std::string notes;      // the release notes' bytes
};

// A release client over a repository published into a directory: it reads
// and checks the manifest and its detached signature against the one key
// it pins, checks every file against its digest, and tells its delegates of
// each publication from a thread of its own.
class FakeReleaseClient final : public releases::Client {
 public:
  explicit FakeReleaseClient(const fs::path& dir)
      : dir_(dir), repo_(dir / "repo"), signer_(dir, "release-key") {
    fs::create_directories(repo_);
    fs::create_directories(dir / "downloads");
    pinned_ = {signer_.PublicKey()};
  }

  // Writes the files, signs the manifest that lists them, replaces the manifest on disk and then
  // tells the delegates; it returns only after each of them was told. ASSERT_TRUE leaves just this
  // function, so a failed export tells nobody.
  void Publish(const std::vector<PublishedRelease>& list) {
    releases::Repository r;
    r.ZeltVersion = "v1";
    r.HashTypes = {"sha512", "sha3_512"};
    for (const auto& p : list) {
      releases::Release rel;
      rel.Version = *releases::ParseVersion(p.version);
      // The date is the same for each release, so it can't decide which one is the latest.
      rel.Date = *timestamp::Parse("2024-03-01T10:00:00Z");
      rel.Links = {FileLink("installer", "app-" + p.version + ".pkg", p.installer),
                   FileLink("release_notes_html", "notes/" + p.version + ".html", p.notes)};
      r.Releases.push_back(rel);
    }
    releases::PrivateKeySigner* signers[] = {&signer_};
    auto files = r.ExportSignedJSON(signers);
    ASSERT_TRUE(files) << files.error().Message();
    for (const auto& [name, bytes] : *files) vdktest::WriteFile(repo_ / name, bytes);
    std::vector<std::shared_ptr<releases::UpdatedRepositoryDelegate>> to_tell;
    {
      // Copied under the lock and called outside it, so registering and removing are not held up
      // by a delegate's send, and the shared pointers keep a delegate alive if its call ends
      // meanwhile.
      std::lock_guard lk(mu_);
      to_tell = delegates_;
    }
    // Reports come from another thread than the call's, as the service must expect. Joining at
    // once keeps the captured locals valid and lets a test rely on the sends having been made when
    // Publish returns.
    std::thread([&] {
      for (auto& d : to_tell) d->UpdatedRepository(r);
    }).join();
  }

  void AddUpdatedDelegate(std::shared_ptr<releases::UpdatedRepositoryDelegate> d) override {
    std::lock_guard lk(mu_);
    delegates_.push_back(std::move(d));
  }
  void RemoveUpdatedDelegate(
      const std::shared_ptr<releases::UpdatedRepositoryDelegate>& d) override {
    std::lock_guard lk(mu_);
    std::erase(delegates_, d);
    // Signals tests that look for a call's cleanup; with room for 16 the send does not have to
    // wait while mu_ is held.
    removed.Send(true);
  }
  void WatchForUpdates() override { ++watch_calls; }
  void Close() override {}

  errors::Result<releases::Repository> GetRepository(const ctx::Context&) override {
    // Read from disk on every call, so a new Publish, or files a test puts there itself, take
    // effect without any notice to the client.
    auto repo = releases::ReadRepository(vdktest::ReadFile(repo_ / "zelt.json"), BaseURL());
    if (!repo) return repo;
    // The signature's file name is derived from the repository just read, so the manifest has to
    // be parsed before its signature can be found. The repository is returned only after the check
    // against pinned_ has passed.
    const std::string sig_name =
        "zelt.json." + repo->DetachedSignaturePath(releases::HashAlgorithm::SHA512()) + ".dsig";
    auto sig = releases::ReadDetachedSignature(vdktest::ReadFile(repo_ / sig_name), sig_name);
    if (!sig) return errors::Fail(sig.error());
    if (auto st = releases::CheckTrustedSignature(*repo, *sig, pinned_); !st) {
      return errors::Fail(st.error());
    }
    return repo;
  }

  errors::Result<std::string> GetReleaseNotes(const ctx::Context&, const releases::Repository& repo,
                                              const releases::Release& release) override {
    auto link = release.LinkReleaseNotesHTML();
    if (!link) return errors::Fail(errors::New("fake: no release notes"));
    return Fetch(repo, *link);
  }

  errors::Result<std::string> GetInstaller(const ctx::Context&, const releases::Repository& repo,
                                           const std::optional<releases::Release>& release,
                                           releases::GetInstallerDelegate& d) override {
    ++get_installer_calls;
    // A version that parses but was not published arrives here as an empty optional.
    if (!release) return errors::Fail(errors::New("fake: no release of that version"));
    if (!fail_installer.empty()) return errors::Fail(errors::New(fail_installer));
    auto link = release->LinkInstaller();
    const uint64_t n = link->Length;
    // Three reports; for 6 bytes they are 0, 3 and 6. The results are dropped, so a dead stream
    // does not stop the download and each further report fails on its own.
    for (uint64_t done : {uint64_t{0}, n / 2, n}) (void)d.GetInstallerUpdate("download", done, n);
    EXPECT_TRUE(d.GetInstallerUpdate("unpack", 1, 1)) << "an unknown phase is no error";
    auto bytes = Fetch(repo, *link);
    if (!bytes) return errors::Fail(bytes.error());
    for (uint64_t done : {uint64_t{0}, n}) (void)d.GetInstallerUpdate("verify", done, n);
    const fs::path out = dir_ / "downloads" / fs::path(link->Href).filename();
    vdktest::WriteFile(out, *bytes);
    return out.string();
  }

  std::atomic<int> watch_calls{0}, get_installer_calls{0};
  std::string fail_installer;  // when set, GetInstaller fails with it
  conc::Chan<bool> removed{16};

 private:
  // Links are resolved against the manifest's location, so a link app-1.120.0.pkg leads to that
  // file next to zelt.json in repo.
  std::string BaseURL() const { return "file://" + repo_.string() + "/zelt.json"; }

  releases::ReleaseLink FileLink(std::string rel, std::string href, const std::string& bytes) {
    // Comes before href is moved from. Size and digest are taken from the same bytes, so
    // VerifyBytes in Fetch succeeds unless the file is changed later.
    vdktest::WriteFile(repo_ / href, bytes);
    return {std::move(rel),
            std::move(href),
            bytes.size(),
            {{"sha512", releases::EncodeBytes(releases::HashAlgorithm::SHA512().Sum(bytes))}}};
  }

  errors::Result<std::string> Fetch(const releases::Repository& repo,
                                    const releases::ReleaseLink& link) {
    auto url = link.ToURL(repo.BaseURL);
    if (!url) return errors::Fail(url.error());
    const std::string bytes = vdktest::ReadFile(url->substr(std::string_view("file://").size()));
    if (auto st = link.VerifyBytes(bytes); !st) return errors::Fail(st.error());
    return bytes;
  }

  fs::path dir_, repo_;
  vdktest::OpensslReleaseSigner signer_;
  std::vector<keyutil::Key> pinned_;
  std::mutex mu_;
  std::vector<std::shared_ptr<releases::UpdatedRepositoryDelegate>> delegates_;
};

// Records what a call sends; can be made to fail.
template <class Base, class Message>
class RecordingStream final : public Base {
 public:
  explicit RecordingStream(ctx::Context c = ctx::Background()) : ctx_(std::move(c)) {}
  const ctx::Context& Context() const override { return ctx_; }
  errors::Status Send(const Message& m) override {
    std::lock_guard lk(mu_);
    // A refused message is not recorded, so sent holds just what the app would have received.
    if (!fail.IsNil()) return errors::Fail(fail);
    sent.push_back(m);
    return {};
  }
  std::vector<Message> Sent() {
    std::lock_guard lk(mu_);
    return sent;
  }
  errors::Error fail;

 private:
  ctx::Context ctx_;
  std::mutex mu_;
  std::vector<Message> sent;
};
using PrepareStream = RecordingStream<Update_PrepareServer, ::update::PrepareProgress>;
using WatchStream = RecordingStream<Update_WatchServer, ::update::WatchEvent>;

// "DOWNLOADING 0/6" etc., "DONE <path>": the progress as the app reads it.
std::string Describe(const ::update::PrepareProgress& p) {
  const std::string& url = p.payload().type_url();
  if (p.progress_type() == ::update::DONE) {
    ::update::DoneProgress d;
    EXPECT_EQ(url, "type.googleapis.com/update.DoneProgress");
    EXPECT_TRUE(p.payload().UnpackTo(&d));
    return "DONE " + d.path();
  }
  ::update::DownloadProgress d;  // VerifyProgress has the same fields
  // Parsed from the raw value rather than with UnpackTo, which compares the type name and would
  // refuse a VerifyProgress here. The type URL is checked separately below.
  EXPECT_TRUE(d.ParseFromString(p.payload().value()));
  if (p.progress_type() == ::update::DOWNLOADING) {
    EXPECT_EQ(url, "type.googleapis.com/update.DownloadProgress");
  } else {
    EXPECT_EQ(url, "type.googleapis.com/update.VerifyProgress");
  }
  return ::update::PrepareEventType_Name(p.progress_type()) + " " + std::to_string(d.completed()) +
         "/" + std::to_string(d.total());
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The service looks up slog::Default() when it logs, so replacing the default captures its
  // records without passing a logger in. The default is shared by the whole process, which is why
  // TearDown puts the earlier one back.
  void SetUp() override {
    client_ = std::make_shared<FakeReleaseClient>(tmp_.Path());
    prev_ = slog::Default();
    slog::SetDefault(slog::Logger(capture_));
  }
  void TearDown() override { slog::SetDefault(prev_); }

  // One string per record whose message matches exactly, each attribute written as key=value and a
  // space; that is why expected texts end in a space.
  std::vector<std::string> Logged(std::string_view message) {
    std::vector<std::string> out;
    for (const auto& r : capture_->Records()) {
      if (r.message != message) continue;
      std::string attrs;
      for (const auto& a : r.attrs) attrs += a.key + "=" + a.value.String() + " ";
      out.push_back(attrs);
    }
    return out;
  }

  vdktest::TempDir tmp_;
  std::shared_ptr<FakeReleaseClient> client_;
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  slog::Logger prev_;
};

TEST_F(UpdaterTest, LatestVersionComparesWithTheRunningVersion) {
  // Compared as numbers, 118 is above 2; as text, 1.2.0 would win. Place in the list doesn't
  // decide either: here the latest release comes first, in the next publication it comes second.
  client_->Publish({{"1.118.1", "installer", "<p>notes 1</p>"}, {"1.2.0", "old", "<p>old</p>"}});
  updaterService same("1.118.1", client_);
  auto r = same.LatestVersion(ctx::Background(), {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->version(), "1.118.1");
  EXPECT_FALSE(r->should_upgrade());
  EXPECT_EQ(r->release_notes_html(), "<p>notes 1</p>");

  // Build metadata has no part in semantic version precedence, so 1.118.1+build.9 equals the
  // published 1.118.1 and no upgrade is due.
  updaterService built("1.118.1+build.9", client_);
  EXPECT_FALSE(built.LatestVersion(ctx::Background(), {})->should_upgrade());

  // A pre-release sorts below its own final version, yet 1.120.0-rc.1 is above 1.118.1 because the
  // minor number decides first.
  client_->Publish(
      {{"1.118.1", "installer", "<p>notes 1</p>"}, {"1.120.0-rc.1", "new", "<p>notes rc</p>"}});
  r = same.LatestVersion(ctx::Background(), {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->version(), "1.120.0-rc.1");
  EXPECT_TRUE(r->should_upgrade());
  EXPECT_EQ(r->release_notes_html(), "<p>notes rc</p>");

  // An empty repository is still properly signed, so GetRepository succeeds and the failure comes
  // from LatestRelease.
  client_->Publish({});
  r = same.LatestVersion(ctx::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zelt: Repository contains no releases");
  EXPECT_EQ(Logged("Helper: Failed to get latest version"),
            std::vector<std::string>{"error=zelt: Repository contains no releases "});

  // A repository whose signature is not by the pinned key is refused.
  vdktest::OpensslReleaseSigner stranger(tmp_.Path(), "stranger");
  releases::Repository forged;
  forged.ZeltVersion = "v1";
  forged.HashTypes = {"sha512"};
  releases::PrivateKeySigner* signers[] = {&stranger};
  auto files = forged.ExportSignedJSON(signers);
  ASSERT_TRUE(files);
  // Replaces the manifest with one signed by the other key. client_ still pins its own key, so
  // GetRepository fails and its error passes through unchanged.
  for (const auto& [name, bytes] : *files) vdktest::WriteFile(tmp_.Path() / "repo" / name, bytes);
  r = same.LatestVersion(ctx::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zelt: no trusted signature for repository was found");
  EXPECT_EQ(Logged("Helper: Failed to get update repository").size(), 1u);
}

TEST_F(UpdaterTest, PrepareRelaysProgressInOrderThenOneDone) {
  client_->Publish({{"1.120.0", "abcdef", "<p>n</p>"}});
  updaterService u("1.118.1", client_);
  ::update::PrepareRequest req;
  req.set_version("1.120.0");
  PrepareStream s;
  auto st = u.Prepare(req, s);
  ASSERT_TRUE(st) << st.error().Message();
  const std::string path = (tmp_.Path() / "downloads" / "app-1.120.0.pkg").string();
  // Totals are 6 because the installer is the six bytes abcdef. The unpack report made between the
  // phases leaves no trace.
  std::vector<std::string> got;
  for (const auto& p : s.Sent()) got.push_back(Describe(p));
  EXPECT_EQ(got, (std::vector<std::string>{"DOWNLOADING 0/6", "DOWNLOADING 3/6", "DOWNLOADING 6/6",
                                           "VERIFYING 0/6", "VERIFYING 6/6", "DONE " + path}));
  EXPECT_EQ(vdktest::ReadFile(path), "abcdef");
  // DONE travels with no type on the wire: only its payload.
  ::update::PrepareProgress done = s.Sent().back();
  done.clear_payload();
  // DONE is the enum's zero value, which proto3 does not write, so without the payload the message
  // encodes to nothing.
  EXPECT_EQ(done.ByteSizeLong(), 0u);
}

TEST_F(UpdaterTest, PrepareFailuresEndTheCallWithoutDone) {
  client_->Publish({{"1.120.0", "abcdef", "<p>n</p>"}});
  updaterService u("1.118.1", client_);
  struct Case {
    std::string version, fail_installer, want;
    // Tells how far the call got: 0 when ReleaseByVersion rejected the text, 1 when GetInstaller
    // was reached and failed there.
    int installer_calls;
    std::string logged;
  };
  const Case cases[] = {
      {"v1.2.3", "", "invalid semantic version \"v1.2.3\": invalid character in major number", 0,
       "Helper: Failed to get release by version"},
      {"", "", "invalid semantic version \"\": expected major.minor.patch", 0,
       "Helper: Failed to get release by version"},
      {"9.9.9", "", "fake: no release of that version", 1, "Helper: Failed to download installer"},
      {"1.120.0", "fake: disk full", "fake: disk full", 1, "Helper: Failed to download installer"},
  };
  for (const auto& c : cases) {
    client_->get_installer_calls = 0;
    client_->fail_installer = c.fail_installer;
    ::update::PrepareRequest req;
    req.set_version(c.version);
    PrepareStream s;
    auto st = u.Prepare(req, s);
    ASSERT_FALSE(st) << c.version;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(client_->get_installer_calls, c.installer_calls) << c.version;
    for (const auto& p : s.Sent()) EXPECT_NE(p.progress_type(), ::update::DONE) << c.version;
    // The capture keeps the records of earlier cases, and cases share messages, so only the newest
    // one is compared.
    EXPECT_EQ(Logged(c.logged).back(), "error=" + c.want + " version=" + c.version + " ");
  }
  // The final send fails: logged, and the call ends with its error.
  client_->fail_installer.clear();
  ::update::PrepareRequest req;
  req.set_version("1.120.0");
  PrepareStream gone;
  gone.fail = errors::New("stream closed");
  auto st = u.Prepare(req, gone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stream closed");
  // Three download and two verify reports each fail and are logged; the fake goes on regardless,
  // and DONE then fails once under its own message.
  EXPECT_EQ(Logged("Helper: Installer Download notification failed").size(), 5u);
  EXPECT_EQ(Logged("Helper: Installer Download done notification failed"),
            std::vector<std::string>{"error=stream closed "});
}

TEST_F(UpdaterTest, LateReportsFailCleanlyAndNeverReachTheStream) {
  PrepareStream s;
  installerDelegate d(s);
  ASSERT_TRUE(d.GetInstallerUpdate("download", 1, 2));
  EXPECT_TRUE(d.GetInstallerUpdate("other", 1, 2));
  d.Close();
  auto late = d.GetInstallerUpdate("verify", 2, 2);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), stream::ErrEOF()));
  EXPECT_EQ(s.Sent().size(), 1u);

  WatchStream w;
  auto ud = std::make_shared<updateDelegate>([] { return true; }, w);
  ud->UpdatedRepository({});
  ud->Close();
  // Each of these fails on the closed sink and offers its error to the queue, which holds two. A
  // send that waited for room would hang at the third.
  for (int i = 0; i < 5; ++i) ud->UpdatedRepository({});  // never blocks on a full queue
  EXPECT_EQ(w.Sent().size(), 1u);
  auto first = ud->Watch(ctx::Background());
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), stream::ErrEOF()));
}

TEST_F(UpdaterTest, WatchEndsWithAFailedNotificationAndUnregisters) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  WatchStream w(c);
  w.fail = errors::New("transport is closing");
  updaterService u("1.118.1", client_);
  auto call = std::async(std::launch::async, [&] { return u.Watch({}, w); });
  // Polls for up to 10 seconds, 2000 times 5 ms. The service registers its delegate before calling
  // WatchForUpdates, so once the counter moves Publish will find the delegate.
  for (int i = 0; i < 2000 && client_->watch_calls == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(client_->watch_calls, 1);
  client_->Publish({{"1.0.0", "a", "n"}});
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  auto st = call.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "transport is closing");
  // No wait is needed: the delegate is removed before Watch returns, and call.get() has returned.
  EXPECT_TRUE(client_->removed.TryRecv()) << "unregistered when the call ends";
  EXPECT_EQ(Logged("Helper: Update notification failed"),
            std::vector<std::string>{"error=transport is closing "});
  client_->Publish({{"1.0.1", "a", "n"}});  // told to nobody
  // A delegate still registered would fail on its closed sink and log a second record.
  EXPECT_EQ(Logged("Helper: Update notification failed").size(), 1u);
  cancel();
}

TEST(UpdaterPolicyTest, WithoutAReleaseClientEveryMethodAnswersInternal) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  const slog::Logger prev = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  updaterService u("1.118.1", nullptr);
  EXPECT_EQ(u.RequiredCommonName(), "vardeko-gui");
  WatchStream w;
  PrepareStream p;
  std::vector<errors::Error> errs;
  // The missing client is noticed before anything waits or sends, so an empty request and a
  // background context will do; with a client, this Watch would block.
  errs.push_back(u.Watch({}, w).error());
  errs.push_back(u.LatestVersion(ctx::Background(), {}).error());
  errs.push_back(u.Prepare({}, p).error());
  slog::SetDefault(prev);
  for (const auto& e : errs) {
    EXPECT_EQ(rpcstatus::CodeOf(e), rpcstatus::Code::kInternal);
    EXPECT_EQ(e.Message(), "rpc error: code = Internal desc = Internal Error");
  }
  int logged = 0;
  for (const auto& r : capture->Records()) {
    logged += r.message == "Helper: no release client installed";
  }
  EXPECT_EQ(logged, 3);
}

TEST(UpdaterPolicyTest, APolicyThatRefusesNeedsNoClient) {
  updaterService u("1.118.1", nullptr);
  // Refuses before release_client_ is looked at, so the null client is not needed in the three
  // methods.
  u.autoUpdateEnabled = [] { return false; };
  auto latest = u.LatestVersion(ctx::Background(), {});
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version(), "1.118.1");
  EXPECT_FALSE(latest->should_upgrade());
  EXPECT_TRUE(latest->release_notes_html().empty());
  PrepareStream p;
  auto prepared = u.Prepare({}, p);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(), "automatic updates are disabled by administrator");
  // With a refusing policy Watch ends only with its context, so the timeout is what makes it
  // return.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 100ms);
  WatchStream w(c);
  EXPECT_TRUE(u.Watch({}, w)) << "waits for the call's end, then ends without error";
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(w.Sent().empty());
  cancel();
}

TEST(UpdateURLMapTest, HasTheFourChannelsWithTestAndTestingAlike) {
  const auto& m = updateURLMap();
  // A std::map iterates in key order, so the names are expected sorted, not in the order of the
  // table.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"preview", "stable", "test", "testing"}));
  EXPECT_EQ(m.at("test"), m.at("testing"));
}

// The helper served with the fake client: its announced credentials reach
// update.Update through PeerConn and from python3-grpcio.
class ServedUpdaterTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    appdir::Appdir dirs;
    dirs.Data = (tmp_.Path() / "Data").string();
    dirs.Config = dirs.Data;
    appdir::SetCurrent(dirs);
    std::filesystem::create_directories(dirs.Data);
    svc_ = HelperService::New(ctx::Background(), (tmp_.Path() / "Data").string(),
                              DefaultClientFactory(), nullptr, nullptr, client_);
    // The read end serves as the helper's standard input; the write end stays open here, and
    // closing it in TearDown gives the server end of input.
    ASSERT_EQ(::pipe(stdin_), 0);
    serving_ = std::async(std::launch::async,
                          [this] { return svc_->ListenNotifyAndServe(out_, stdin_[0]); });
    ASSERT_TRUE(out_.line.AsContext().WaitFor(60s));
    // The same common name as updaterService::RequiredCommonName returns, so the calls are let
    // through to the service.
    auto pair = svc_->PeerCA()->ClientKeyPair("vardeko-gui");
    ASSERT_TRUE(pair);
    info_ = {svc_->ListenAddress(), svc_->PeerCA()->CACertificatePEM(), pair->second, pair->first,
             ""};
    auto conn = local::peersvc::PeerConn(info_, {});
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    auto ch = conn_->Channel(ctx::Background());
    ASSERT_TRUE(ch);
    stub_ = ::update::Update::NewStub(*ch);
  }
  void TearDown() override {
    // The client side goes first. Closing the write end then ends the serving, which is waited for
    // before the service is destroyed and before the read end it uses is closed. The checks for -1
    // and valid() allow for a SetUp that stopped halfway.
    stub_.reset();
    conn_.reset();
    if (stdin_[1] >= 0) ::close(stdin_[1]);
    if (serving_.valid()) serving_.wait();
    svc_.reset();
    if (stdin_[0] >= 0) ::close(stdin_[0]);
    UpdaterTest::TearDown();
  }

  // python3-grpcio's answers to one call: each message's bytes, then "end ...".
  std::vector<std::string> PyCall(const std::string& method, const std::string& request) {
    vdktest::WriteFile(tmp_.Path() / "ca.pem", info_.CA);
    vdktest::WriteFile(tmp_.Path() / "cert.pem", info_.Certificate);
    vdktest::WriteFile(tmp_.Path() / "key.pem", info_.PrivateKey);
    // The request goes on the command line as hex, because its encoded bytes may include zeros,
    // which an argument can't carry.
    const std::string out = vdktest::RunTool(
        {"/usr/bin/python3", VDK_UPDATE_CLIENT, info_.Address, (tmp_.Path() / "ca.pem").string(),
         (tmp_.Path() / "cert.pem").string(), (tmp_.Path() / "key.pem").string(),
         "/update.Update/" + method, text::HexEncode(request)});
    std::vector<std::string> lines;
    size_t start = 0;
    // Takes only lines closed by a newline. A line msg 6162 becomes the raw bytes ab, while end OK
    // is kept as it is.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = out.substr(start, nl - start);
      if (line.starts_with("msg ")) {
        auto bytes = text::HexDecode(line.substr(4));
        line = bytes ? *bytes : "bad hex";
      }
      lines.push_back(line);
    }
    return lines;
  }

  // Signals the announcement line.
  class Announce final : public stream::Writer {
   public:
    stream::IOResult Write(std::span<const char> buf) override {
      // Fires on a write of exactly one newline, so it relies on the server ending its
      // announcement with a separate write. The text itself is dropped; each write is reported as
      // complete.
      if (std::string_view(buf.data(), buf.size()) == "\n") line.Fire();
      return {buf.size(), {}};
    }
    conc::Event line;
  };

  std::unique_ptr<HelperService> svc_;
  int stdin_[2] = {-1, -1};
  Announce out_;
  std::future<errors::Status> serving_;
  local::peersvc::Info info_;
  std::unique_ptr<utils::ugrpc::ClientConn> conn_;
  std::unique_ptr<::update::Update::Stub> stub_;
};

TEST_F(ServedUpdaterTest, WatchSendsOneEventPerChangeAndNothingAtStart) {
  grpc::ClientContext cc;
  auto reader = stub_->Watch(&cc, {});
  conc::Chan<::update::WatchEvent> events(16);
  // Read blocks, so a thread moves the events into a channel from which the test can receive with
  // a time limit.
  std::thread read([&] {
    ::update::WatchEvent ev;
    while (reader->Read(&ev)) events.Send(ev);
    events.Close();
  });
  auto next = [&](std::chrono::milliseconds limit) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), limit);
    auto r = events.Recv(c);
    cancel();
    return r.has_value();
  };
  for (int i = 0; i < 2000 && client_->watch_calls == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(client_->watch_calls, 1);
  EXPECT_FALSE(next(300ms)) << "nothing when the call starts";
  client_->Publish({{"1.0.0", "a", "n"}});
  EXPECT_TRUE(next(10s));
  // The service compares nothing between publications. Two in a row give two events, which wait in
  // the channel until read.
  client_->Publish({{"1.0.0", "a", "n"}});  // the same versions: still a change
  client_->Publish({{"1.0.1", "a", "n"}});
  EXPECT_TRUE(next(10s));
  EXPECT_TRUE(next(10s));
  EXPECT_FALSE(next(300ms));

  // Cancelling makes the blocked Read return false, so the thread ends and can be joined; Finish
  // comes after reading has stopped.
  cc.TryCancel();
  read.join();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10s);
  // The server notices the cancellation in its own time, hence a wait of up to 10 seconds instead
  // of a single try.
  EXPECT_TRUE(client_->removed.Recv(c)) << "the delegate is unregistered";
  cancel();
  client_->Publish({{"1.0.2", "a", "n"}});  // told to nobody
}

TEST_F(ServedUpdaterTest, LatestVersionAndPrepareReachPythonAndOurClient) {
  client_->Publish({{"1.118.1", "same", "<p>same</p>"}, {"1.119.0", "newer!", "<p>&new</p>"}});

  auto latest = PyCall("LatestVersion", "");
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[1], "end OK");
  ::update::LatestVersionResponse r;
  ASSERT_TRUE(r.ParseFromString(latest[0]));
  EXPECT_EQ(r.version(), "1.119.0");
  EXPECT_TRUE(r.should_upgrade());
  EXPECT_EQ(r.release_notes_html(), "<p>&new</p>");

  ::update::PrepareRequest req;
  req.set_version("1.119.0");
  auto progress = PyCall("Prepare", req.SerializeAsString());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "end OK");
  std::vector<std::string> got;
  // The last line is the end of the call, not a message; the bound i + 1 leaves it out.
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    ::update::PrepareProgress p;
    ASSERT_TRUE(p.ParseFromString(progress[i]));
    got.push_back(Describe(p));
  }
  const std::string path = (tmp_.Path() / "downloads" / "app-1.119.0.pkg").string();
  EXPECT_EQ(got, (std::vector<std::string>{"DOWNLOADING 0/6", "DOWNLOADING 3/6", "DOWNLOADING 6/6",
                                           "VERIFYING 0/6", "VERIFYING 6/6", "DONE " + path}));

  req.set_version("v1.119.0");
  // The leading v is rejected before any progress is sent, so the answer has no messages. The
  // parse error carries no RPC code of its own and reaches the client as UNKNOWN with its text
  // kept.
  EXPECT_EQ(PyCall("Prepare", req.SerializeAsString()),
            std::vector<std::string>{
                "end UNKNOWN invalid semantic version \"v1.119.0\": invalid character in major "
                "number"});

  // Our own client sees the same, and an empty repository's error.
  client_->Publish({});
  grpc::ClientContext cc;
  ::update::LatestVersionResponse resp;
  // The empty list was published as a valid manifest, so this error is LatestRelease's, arriving
  // with its text intact.
  grpc::Status st = stub_->LatestVersion(&cc, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "zelt: Repository contains no releases");
}

}  // namespace
}  // namespace local::helper
