// The session-logs commands as a user runs them: the real program, a
// temporary home with one enrolled account of a fake service that serves
// the team's gateway signing keys, and recordings made by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/vdk/server_commands_fixture.h"
#include "gateway/gwd/verifier.h"
#include "testing/files.h"
#include "testing/recording.h"
#include "testing/run_tool.h"
#include "text/hex.h"

namespace vdktest {
namespace {

// Compared with the whole of stdout, so one extra byte of output from a successful verify fails
// the tests.
constexpr char kValidated[] = "Session file signatures were successfully validated\n";

// Each test starts the real program as a child process against a key service running inside the
// test process. The service counts requests per key ID, which is how tests tell a verified run
// from one that never asked for keys.
class SessionLogs : public ServerCommandsTest {
 protected:
  void SetUp() override {
    ServerCommandsTest::SetUp();
    // The counts match the highest period that Recording() uses under each ID: 2 for gw-1 and 1
    // for gw-2.
    signer_.AddKeyID("gw-1", 2);
    signer_.AddKeyID("gw-2", 1);
    // Registered before Start(), because httplib does not guard its handler table once the server
    // is listening.
    https_.Get("/v1/teams/acme/gateway_signing_keys",
               [this](const httplib::Request& req, httplib::Response& res) {
                 const std::string id = req.get_param_value("key_id");
                 {
                   // Handlers run on server threads, so the counter needs the lock. It is released
                   // before the answer is built.
                   std::lock_guard lock(mu_);
                   // A request without key_id is counted under the empty string, so it would still
                   // upset a comparison of the whole map.
                   ++fetches_[id];
                 }
                 res.set_content(signer_.KeysAnswer(id), "application/json");
               });
    Start();
    Seed();
  }

  // Metadata, a pty request and output under gw-1 (periods 1 then 2), then
  // the end under gw-2.
  RecordingBuilder Recording(int version) {
    RecordingBuilder b(signer_, version);
    b.Add({SSHMetadataFrame(), PtyReqFrame(1000, "xterm", 80, 24)});
    // key_id and period apply to the blocks added after they are set, so they must change between
    // the Add calls. Each Add yields one block, which is why Blocks() has the indexes 0 to 2.
    b.period = 2;
    // Offsets are nanoseconds and deliberately run backwards here, from 2.25 s to 100 ns, so
    // exporters have to keep file order. The byte 0xff is not valid UTF-8 and exercises the
    // replacement character in the text export.
    b.Add({IoFrame(2250000000, 1, "ab"), IoFrame(100, 1, "\x1b[1m\xff")});
    b.key_id = "gw-2";
    b.period = 1;
    b.Add({IoFrame(3000000000, 0, "q"), EndFrame(4000000000)});
    return b;
  }

  std::filesystem::path Put(const std::string& name, const std::string& bytes) {
    const auto p = home_.Path() / name;
    WriteFile(p, bytes);
    return p;
  }

  // SSL_CERT_FILE makes the child accept the test server's certificate. Without an input argument
  // the child is given none, which suits all cases except a successful --stdin run.
  Ran RunIn(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    return RunVdk(
        args, {.home = home_.Path().string(),
               .vars = {{"SSL_CERT_FILE", https_.CACertFile().string()}, {"VDK_KEYRING", "system"}},
               .detached = true,
               .input = std::move(input)});
  }

  static mode_t Mode(const std::filesystem::path& p) {
    // Zero-initialised, so a failed stat records a failure and then yields mode 0 instead of stray
    // memory.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  RecordingSigner signer_;
  std::mutex mu_;
  std::map<std::string, int> fetches_;
};

TEST_F(SessionLogs, VerifiesCompleteRecordingsWithOneFetchPerKeyId) {
  for (int version : {1, 2}) {
    // The counts would otherwise add up over the two versions, and the second round would see 2
    // where 1 is expected.
    fetches_.clear();
    const auto rec = Put("rec" + std::to_string(version), Recording(version).File());
    Ran r = RunIn({"session-logs", "verify", rec.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kValidated);
    EXPECT_EQ(r.err, "");
    // gw-1 signs two blocks with different periods and is still fetched once: one answer has to
    // serve all periods of an ID.
    EXPECT_EQ(fetches_, (std::map<std::string, int>{{"gw-1", 1}, {"gw-2", 1}}));
  }
  Ran r = RunIn({"session-logs", "verify", "--stdin"}, Recording(2).File());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kValidated);
}

TEST_F(SessionLogs, VerifyRefusesDamagedRecordings) {
  RecordingBuilder v2 = Recording(2);
  RecordingBuilder v1 = Recording(1);
  const std::string good = v2.File();
  std::string flipped = good;
  // Changes one bit in the last block while leaving the length prefixes alone, so the fault
  // surfaces as a bad signature and not as a framing error.
  flipped[good.size() - 40] ^= 0x01;
  // The header is the three letters, a version byte and a zero byte. The zero is appended
  // separately because a string literal converted to std::string stops at its first NUL.
  std::string dropped = "YBX\x02" + std::string(1, '\0');
  // Without the middle block the counters read 1, 3, so the reader expects 2 and finds 3.
  dropped += FrameBlock(v2.Blocks()[0]) + FrameBlock(v2.Blocks()[2]);
  std::string no_end = "YBX\x02" + std::string(1, '\0');
  // Leaves out the block with the end frame. The reader then looks for another block size and
  // meets the end of the file.
  no_end += FrameBlock(v2.Blocks()[0]) + FrameBlock(v2.Blocks()[1]);
  const std::string tampered = "this log file may have been tampered with!";
  // In the relabelled cases the blocks stay as they were and the version they are read as changes.
  // A version 1 block carries no hash of its predecessor, so the text after "expected" is empty,
  // while "got" is the SHA-512/256 of block 1. The huge length is 1 << 62, or 4611686018427387904,
  // with no block data after it; the limit of 67108864 (64 MiB) must be checked before reading, or
  // the error would be about missing data.
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"flipped byte", flipped, "validation with signing key failed: tarnwick: invalid signature"},
      {"dropped block", dropped,
       "unexpected block counter '3' does not match expected counter '2'. data may have been "
       "removed from the session log"},
      {"appended byte", good + "!",
       "unexpected data found following end of transmission block, someone may have appended "
       "data at the end of this log"},
      {"missing end", no_end, "error reading block size: EOF"},
      {"2 relabelled 1", v2.FileAs(1),
       "block 2 contains data that is inconsistent with the log format version. " + tampered},
      {"1 relabelled 2", v1.FileAs(2),
       "block 2 hash does not match expected hash: expected , got " +
           text::HexEncode(gateway::gwd::Sha512_256(v1.Blocks()[0])) + ". " + tampered},
      {"huge length", std::string("YBX\x02", 4) + std::string(1, '\0') + Varint(uint64_t{1} << 62),
       "error reading block: block length 4611686018427387904 is above the limit of 67108864 "
       "bytes"},
  };
  for (const auto& c : cases) {
    const auto rec = Put("bad", c.bytes);
    Ran r = RunIn({"session-logs", "verify", rec.string()});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "error: " + c.err + "\n") << c.name;
  }
}

TEST_F(SessionLogs, ArgumentTexts) {
  const auto rec = Put("rec", Recording(2).File());
  const std::string both = "error: you must specify --stdin or a file name to export, not both\n";
  const std::string none = "error: you must specify a session log file to export or --stdin\n";
  // The "missing" recording does not exist, yet those cases expect the output flag error: the
  // flags are checked before the recording is opened. Two file names give the same text as none,
  // and format names are case-sensitive, so "JSON" is refused.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"session-logs", "verify", "--stdin", rec.string()}, both},
      {{"session-logs", "verify"}, none},
      {{"session-logs", "verify", rec.string(), rec.string()}, none},
      {{"session-logs", "export", "--insecure", "--stdin", rec.string()}, both},
      {{"session-logs", "export", "--insecure"}, none},
      {{"session-logs", "export", "--format", "mkv", "missing"},
       "error: output flag is required for mkv format\n"},
      {{"session-logs", "export", "--format", "pdu", "missing"},
       "error: output flag is required for pdu format\n"},
      {{"session-logs", "export", "--insecure", "--format", "mkv", "--output", "dir", rec.string()},
       "error: mkv format is only supported on select versions of Linux\n"},
      {{"session-logs", "export", "--insecure", "--format", "JSON", rec.string()},
       "error: unsupported export format: 'JSON'\n"},
  };
  for (const auto& c : cases) {
    Ran r = RunIn(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "dir"));
}

TEST_F(SessionLogs, ExportsJSONWithoutAnAccount) {
  // With the account gone, the export can succeed only if --insecure needs neither a login nor
  // signing keys.
  std::filesystem::remove(Data() / "state.json");
  RecordingBuilder b(signer_, 2);
  b.Add({SSHMetadataFrame(), IoFrame(2250000000, 1, "ab")});
  b.Add({EndFrame(3)});
  const auto rec = Put("rec", b.File());
  const auto out = home_.Path() / "out.json";
  // Longer than the JSON that replaces it, so an export that failed to truncate would leave
  // trailing x's. Mode 0644 differs from the 0600 given to new files, which makes a changed mode
  // visible.
  WriteFile(out, std::string(10000, 'x'), 0644);
  Ran r = RunIn({"session-logs", "export", "--insecure", "--output", out.string(), rec.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The layout follows the protobuf JSON mapping: 64-bit offsets are strings and bytes are base64,
  // so "ab" becomes "YWI=". Unset fields are printed too. Frames of both blocks land in one array,
  // and the previous block hash stays empty.
  EXPECT_EQ(ReadFile(out), R"({
  "frames": [
    {
      "offset": "0",
      "connectionMetadata": {
        "connectionId": "conn-1",
        "userId": "",
        "startTime": null,
        "traceId": "",
        "userName": "ann",
        "teamId": "",
        "teamName": "acme",
        "sshConnectionInfo": {
          "sshUsername": "root",
          "targets": [
            "db1"
          ]
        },
        "disconnectedMode": false,
        "targetProjectName": "",
        "targetServerName": "",
        "protocol": ""
      }
    },
    {
      "offset": "2250000000",
      "logRequest": {
        "connectionId": "",
        "io": {
          "channelId": "0",
          "direction": "OUTGOING",
          "data": "YWI="
        }
      }
    },
    {
      "offset": "3",
      "endOfTransmission": {
        "time": "2023-11-14T22:13:20Z"
      }
    }
  ],
  "previousBlockSha512256": ""
}
)");
  EXPECT_EQ(Mode(out), 0644u);  // an existing file keeps its mode
  EXPECT_EQ(fetches_.size(), 0u);

  // An RDP recording is refused after the whole file was read.
  RecordingBuilder rdp(signer_, 2);
  rdp.Add({RDPMetadataFrame(), RDPStreamFrame(1, "AB")});
  rdp.Add({EndFrame(2)});
  const auto rdp_rec = Put("rdp", rdp.File());
  r = RunIn({"session-logs", "export", "--insecure", rdp_rec.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: error writing output: unexpected session recording data, JSON format only "
            "supports exporting ssh connection logs\n");
}

TEST_F(SessionLogs, AsciicastPlaysInAsciinema) {
  const auto rec = Put("rec", Recording(2).File());
  const auto cast = home_.Path() / "out.cast";
  Ran r = RunIn(
      {"session-logs", "export", "--format", "asciinema", "--output", cast.string(), rec.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Mode(cast), 0600u);
  // The pty request supplies the header, and the metadata and end frames produce no line. Offsets
  // turn into seconds: 2250000000 gives 2.25 and 100 gives 1e-7. Direction 1 is written as "o" and
  // 0 as "i".
  EXPECT_EQ(ReadFile(cast),
            "{\"version\":2,\"width\":80,\"height\":24,\"env\":{\"TERM\":\"xterm\"}}\n"
            "[2.25,\"o\",\"ab\"]\n"
            "[1e-7,\"o\",\"\\u001b[1m\\ufffd\"]\n"
            "[3,\"i\",\"q\"]\n");
  // asciinema cat writes the output events' data; it wants a terminal.
  EXPECT_EQ(RunTool({"script", "-qec", "asciinema cat " + cast.string(), "/dev/null"}),
            "ab\x1b[1m\xef\xbf\xbd");
}

TEST_F(SessionLogs, PduExportConcatenatesPayloads) {
  RecordingBuilder b(signer_, 1);
  b.Add({RDPMetadataFrame(), RDPStreamFrame(1, "AB"), RDPStreamFrame(2, "")});
  b.Add({RDPStreamFrame(3, "CD"), EndFrame(4)});
  const auto rec = Put("rec", b.File());
  const auto pdu = home_.Path() / "out.pdu";
  Ran r = RunIn({"session-logs", "export", "--insecure", "--format", "pdu", "--output",
                 pdu.string(), rec.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // "AB", the empty payload and "CD" are joined across the block boundary, with nothing added for
  // the metadata or end frames.
  EXPECT_EQ(ReadFile(pdu), "ABCD");
  EXPECT_EQ(Mode(pdu), 0600u);

  // Verified against the service's keys as well.
  r = RunIn({"session-logs", "export", "--format", "pdu", "--output", pdu.string(), rec.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The count covers both runs, so the single fetch belongs to the verified one.
  EXPECT_EQ(fetches_["gw-1"], 1);
}

TEST_F(SessionLogs, OutputFilesAndTheRecordingItself) {
  // A missing recording leaves a new, empty, private output file.
  const auto out = home_.Path() / "new.json";
  const std::string missing = (home_.Path() / "missing").string();
  Ran r = RunIn({"session-logs", "export", "--insecure", "--output", out.string(), missing});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: log file " + missing + " does not exist\n");
  // The output is created before the recording is looked up, hence the empty file after a failure.
  EXPECT_EQ(ReadFile(out), "");
  EXPECT_EQ(Mode(out), 0600u);

  // Writing the export over the recording is refused before anything is
  // opened for writing, also through a link.
  const std::string bytes = Recording(2).File();
  const auto rec = Put("rec", bytes);
  std::filesystem::create_symlink(rec, home_.Path() / "link");
  for (const auto& format : {"json", "pdu"}) {
    for (const auto& target : {rec, home_.Path() / "link"}) {
      r = RunIn({"session-logs", "export", "--insecure", "--format", format, "--output",
                 target.string(), rec.string()});
      EXPECT_EQ(r.code, 1);
      // The message repeats the path as given, so the link's own name appears and not the file it
      // points to.
      EXPECT_EQ(r.err, "error: refusing to write the export to " + target.string() +
                           ": it is the session log file being read\n");
      EXPECT_EQ(ReadFile(rec), bytes);
    }
  }

  // Without --insecure an altered file fails with the verifier's message.
  std::string altered = bytes;
  // The altered byte breaks the signature but leaves the frames readable, which lets the same file
  // fail with verification and export with --insecure below.
  altered[altered.size() - 10] ^= 0x40;
  const auto bad = Put("bad", altered);
  r = RunIn({"session-logs", "export", bad.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: validation with signing key failed: tarnwick: invalid signature\n");
  r = RunIn({"session-logs", "export", "--insecure", "--format", "asciinema", bad.string()});
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace vdktest
