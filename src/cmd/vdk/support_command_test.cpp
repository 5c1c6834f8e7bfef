// `vdk support collect` and `vdk support submit` run as a user would,
// without a terminal, with their own HOME, TMPDIR and working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "run_vdk.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"
#include "testing/zip_entries.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vdktest::FindZipEntry;

// Matches by prefix because the rest of the name is not known beforehand. The order is whatever
// the directory yields, so callers use an element only after checking that there is exactly one.
std::vector<fs::path> Archives(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().filename().string().starts_with("vemo-ybx-diagnostics-")) out.push_back(f.path());
  }
  return out;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask also keeps the setuid, setgid and sticky bits, so comparing with 0600 shows that none
  // of them is set.
  return st.st_mode & 07777;
}

// The temporary directory and the working directory are separate folders under one private home.
// That lets a test tell the archive first written under TMPDIR from the copy left where the user
// ran the command.
class SupportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither folder is made by the TempDir itself, and both have to exist before the child is
    // started in one with TMPDIR naming the other.
    fs::create_directories(tmp_);
    fs::create_directories(work_);
    const fs::path data = home_.Path() / "Library/Application Support/Vardeko";
    fs::create_directories(data);
    // Plants two recognisable secrets that the collect test later searches for in the archive.
    vdktest::WriteFile(data / "state.json",
                       R"({"version":"v1","teams":[{"id":"a1","name":"acme","user":"ann",
      "url":"https://acme.example/v1","token":"device-secret","client_token":"client-secret"}],
      "default_team":"a1"})");
  }
  vdktest::VdkEnv Env(std::string dir) const {
    vdktest::VdkEnv env;
    env.home = home_.Path().string();
    env.vars["TMPDIR"] = tmp_.string();
    env.dir = std::move(dir);
    env.detached = true;
    return env;
  }

  // Must stay declared before tmp_ and work_, whose initialisers read its path.
  vdktest::TempDir home_;
  fs::path tmp_ = home_.Path() / "tmp";
  fs::path work_ = home_.Path() / "work";
};

TEST_F(SupportCommand, CollectLeavesTwoIdenticalArchivesAndPrintsOnlyTheAttachLine) {
  auto r = vdktest::RunVdk({"support", "collect"}, Env(work_.string()));
  ASSERT_EQ(r.code, 0) << r.err;
  auto tmp = Archives(tmp_);
  ASSERT_EQ(tmp.size(), 1u);
  const fs::path copy = work_ / tmp[0].filename();
  // Only the bare file name goes to stdout; the progress line with the full path goes to stderr.
  EXPECT_EQ(r.out,
            "Please attach " + tmp[0].filename().string() + " when contacting Vemo support.\n");
  EXPECT_NE(r.err.find("Gathering diagnostics: [tmp] " + tmp[0].string() + "\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(vdktest::ReadFile(copy), vdktest::ReadFile(tmp[0]));
  EXPECT_EQ(ModeOf(copy), 0600u);
  EXPECT_EQ(ModeOf(tmp[0]), 0600u);

  auto entries = vdktest::ZipEntries(copy.string());
  auto names = vdktest::ZipNames(entries);
  // The five named entries checked below are the minimum. Stopping here also keeps size() - 2 from
  // wrapping around on a short list.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names[0], "macos/vardeko.app/console.log");
  EXPECT_EQ(names.back(), "meta/metadata.json");
  EXPECT_EQ(names[names.size() - 2], "meta/errors.json");
  auto state_at = std::find(names.begin(), names.end(), "client/state.json");
  auto device_at = std::find(names.begin(), names.end(), "device/info.json");
  // Fatal, since state_at + 1 would step past the end if the entry were absent.
  ASSERT_NE(state_at, names.end());
  EXPECT_EQ(device_at, state_at + 1);
  for (const auto& e : entries) {
    // Method 8 is deflate in the ZIP format.
    EXPECT_EQ(e.compress_type, 8) << e.name;
    // Entries under logs/ are exempt from the fixed mode; the others are regular files with
    // permissions 0644.
    if (!e.name.starts_with("logs/")) {
      EXPECT_EQ(e.mode, 0100644u) << e.name;
    }
  }
  const json st = json::parse(FindZipEntry(entries, "client/state.json")->content);
  // The token fields remain but are blanked, while harmless fields such as the team name keep
  // their value.
  EXPECT_EQ(st["teams"][0]["token"], "");
  EXPECT_EQ(st["teams"][0]["client_token"], "");
  EXPECT_EQ(st["teams"][0]["name"], "acme");
  const json errs = json::parse(FindZipEntry(entries, "meta/errors.json")->content);
  bool console = false;
  // The console log's entry exists even though its command failed, and the failure is listed here
  // under the entry name with "exec:" in front.
  for (const auto& e : errs) console = console || e["name"] == "exec:macos/vardeko.app/console.log";
  EXPECT_TRUE(console) << errs.dump();
  // Looks through every entry, as a secret could also leak through a log or the metadata, not just
  // the state file.
  for (const auto& e : entries) {
    EXPECT_EQ(e.content.find("client-secret"), std::string::npos) << e.name;
    EXPECT_EQ(e.content.find("device-secret"), std::string::npos) << e.name;
  }
}

TEST_F(SupportCommand, CollectInTheTemporaryDirectoryFailsAndKeepsTheArchive) {
  // With the working directory equal to TMPDIR, the copy's destination is the archive itself,
  // which is why the error names one path twice.
  auto r = vdktest::RunVdk({"support", "collect"}, Env(tmp_.string()));
  EXPECT_EQ(r.code, 1);
  auto tmp = Archives(tmp_);
  ASSERT_EQ(tmp.size(), 1u);
  EXPECT_NE(
      r.err.find("error: " + tmp[0].string() + " and " + tmp[0].string() + " are the same file\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  // A readable entry list shows that the refused copy did not truncate the archive.
  EXPECT_FALSE(vdktest::ZipNames(vdktest::ZipEntries(tmp[0].string())).empty());
}

TEST_F(SupportCommand, SubmitUploadsPrintsTheCodeAndRemovesTheArchive) {
  vdktest::HttpsTestServer server;
  std::string body, length;
  int status = 200;
  // The handler reads status by reference, so changing the variable later switches the answer
  // without registering the route again.
  server.Post("/v1/submit-client-diag", [&](const httplib::Request& req, httplib::Response& w) {
    body = req.body;
    length = req.get_header_value("Content-Length");
    w.status = status;
    w.set_content(status == 200 ? R"({"support_code":"ABC-123"})" : "broken", "application/json");
  });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto env = Env(work_.string());
  // Filled in after Start(), when the port is known.
  env.vars["VDK_DIAG_HOST"] = "127.0.0.1:" + std::to_string(server.Port());
  env.vars["SSL_CERT_FILE"] = server.CACertFile().string();

  auto r = vdktest::RunVdk({"support", "submit"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  // The upload announces its exact size up front, and "PK" below is how a ZIP file begins.
  EXPECT_EQ(length, std::to_string(body.size()));
  EXPECT_TRUE(body.starts_with("PK"));
  EXPECT_NE(r.err.find("Submitting diagnostics to Vemo Support...\n\nYour Support Code: \n"
                       "    ABC-123\n\nPlease include the support code above when contacting "
                       "Vemo support.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Archives(tmp_).empty());
  EXPECT_TRUE(Archives(work_).empty());

  status = 500;
  auto failed = vdktest::RunVdk({"support", "submit"}, env);
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find(
                "error: submission error: (url=https://127.0.0.1:" + std::to_string(server.Port()) +
                "/v1/submit-client-diag status=500) broken\n"),
            std::string::npos)
      << failed.err;
  // A failed submission keeps its archive. The count is 1 because the successful run removed its
  // own.
  EXPECT_EQ(Archives(tmp_).size(), 1u);
}

}  // namespace
