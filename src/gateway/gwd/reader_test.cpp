/*
 * Drives the reader from signed bytes to delivered frames. RecordingBuilder makes a recording, the
 * fixture writes it to a temporary file, and openLogReader followed by processHeaderlessSession
 * reads it back while a second thread drains the queue. Damaged inputs are judged by the error
 * text and by the frames delivered before it. One signer both signs the blocks and answers the key
 * fetcher, so a refusal comes from the damage and not from a missing key. The pipe tests skip
 * openLogReader and call checkHeader on a descriptor.
 */
#include "gateway/gwd/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testing/files.h"
#include "testing/recording.h"
#include "testing/temp_dir.h"

namespace gateway::gwd {
namespace {

using namespace vdktest;  // NOLINT: the recording helpers

struct Outcome {
  std::string err;                  // "" on success
  std::vector<std::string> frames;  // what the consumer received, described
};

std::string Describe(const cl::Frame& f) {
  switch (f.payload_case()) {
    case cl::Frame::kConnectionMetadata:
      return "meta";
    case cl::Frame::kEndOfTransmission:
      return "end";
    case cl::Frame::kLogRequest:
      return f.log_request().has_io() ? "io:" + f.log_request().io().data() : "req";
    default:
      return "none";
  }
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override { signer_.AddKeyID("gw-1", 3); }

  // The closure keeps a pointer to the fixture, so it must not outlive the test. Keys pass through
  // the JSON answer and ParseJWK, in the order the signer lists them, because the verifier picks a
  // key by its position.
  SigningKeyFetcher Fetcher() {
    return [this](const ctx::Context&,
                  std::string_view id) -> errors::Result<std::vector<jose::JSONWebKey>> {
      std::vector<jose::JSONWebKey> out;
      auto j = nlohmann::json::parse(signer_.KeysAnswer(std::string(id)));
      for (const auto& k : j["public_keys"]) out.push_back(*jose::ParseJWK(k.dump()));
      return out;
    };
  }

  // Reads bytes as a recording file, with a consumer on the other side.
  Outcome Read(const std::string& bytes, bool insecure = false) {
    const auto path = dir_.Path() / "rec";
    WriteFile(path, bytes);
    Outcome out;
    auto opened = openLogReader(path.string(), false);
    // Returning here is possible only because the consumer thread has not started yet; after that
    // point every path has to close the queue and join.
    if (!opened) return {opened.error().Message(), {}};
    FrameQueue q;
    // The queue has no buffer, so each send waits for a receiver; without this thread the first
    // frame would block the session for good.
    std::thread consumer([&] {
      while (auto f = q.Recv()) out.frames.push_back(Describe(**f));
    });
    auto st = processHeaderlessSession(ctx::Background(), *opened->input, &q, insecure,
                                       opened->version, Fetcher());
    // processHeaderlessSession leaves the queue open. Closing it is what ends the consumer's Recv
    // loop, and the join then makes out.frames readable without a race.
    q.Close();
    consumer.join();
    if (!st) out.err = st.error().Message();
    return out;
  }

  // Two blocks, with the end frame last in the second. Damage to the second block should therefore
  // still let "meta" and "io:a" through.
  RecordingBuilder Complete(int version) {
    RecordingBuilder b(signer_, version);
    b.Add({SSHMetadataFrame(), IoFrame(1, 1, "a")});
    b.Add({IoFrame(2, 0, "b"), EndFrame(3)});
    return b;
  }

  RecordingSigner signer_;
  TempDir dir_;
};

TEST_F(Reader, CompleteRecordingsPassEveryFrameInOrder) {
  for (int version : {1, 2}) {
    Outcome o = Read(Complete(version).File());
    EXPECT_EQ(o.err, "") << version;
    EXPECT_EQ(o.frames, (std::vector<std::string>{"meta", "io:a", "io:b", "end"}));
  }
  // An end frame inside a block ends nothing.
  RecordingBuilder b(signer_, 2);
  b.Add({EndFrame(1), IoFrame(2, 1, "x")});
  b.Add({EndFrame(3)});
  Outcome o = Read(b.File());
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.frames, (std::vector<std::string>{"end", "io:x", "end"}));
}

TEST_F(Reader, DamagedRecordings) {
  const std::string good = Complete(2).File();
  const std::string header = good.substr(0, 5);
  RecordingBuilder open_end(signer_, 2);
  open_end.Add({SSHMetadataFrame(), IoFrame(1, 1, "a")});
  // A block can be correctly signed and still hold no frames; the reader has to refuse it after
  // the verifier has accepted it.
  RecordingBuilder empty(signer_, 2);
  empty.Add({});
  RecordingBuilder no_payload(signer_, 2);
  cl::Frame bare;
  // An offset alone leaves the payload unset. The valid frame placed before it shows that a block
  // is checked whole: the case expects no frames at all, not "io:a".
  bare.set_offset(5);
  no_payload.Add({IoFrame(1, 1, "a"), bare});
  std::string relabelled = good;
  // Byte 3 of the header is the version. Read as version 1, the first block passes because it
  // carries no hash, while the second is refused for carrying one.
  relabelled[3] = 1;

  // Where frames is left out, nothing may reach the consumer. In "appended byte" the last block is
  // intact, yet its frames are withheld, so the end of the input is confirmed before they are
  // sent. "length past the end" claims 1000 bytes with 3 present. "huge length" is 2^62, far above
  // the cap of 64 * 2^20 = 67108864. In "cut inside length" the byte 0x85 has its continuation bit
  // set, so the varint needs another byte.
  struct Case {
    std::string name, bytes, want;
    std::vector<std::string> frames{};
  } cases[] = {
      {"empty", "", "EOF"},
      {"three bytes", "YBX", "unexpected EOF"},
      {"bad header", "YBX\x09", "unexpected EOF"},
      {"header only", header, "error reading block size: EOF"},
      {"no end", open_end.File(), "error reading block size: EOF", {"meta", "io:a"}},
      {"appended byte",
       good + "x",
       "unexpected data found following end of transmission block, someone may have appended "
       "data at the end of this log",
       {"meta", "io:a"}},
      {"cut inside block",
       good.substr(0, good.size() - 3),
       "error reading block: unexpected EOF",
       {"meta", "io:a"}},
      {"cut inside length", header + "\x85", "error reading block size: unexpected EOF"},
      {"length past the end", header + Varint(1000) + "abc", "error reading block: unexpected EOF"},
      {"huge length", header + Varint(uint64_t{1} << 62),
       "error reading block: block length 4611686018427387904 is above the limit of 67108864 "
       "bytes"},
      {"varint overflow", header + std::string(10, '\xff') + "\x01",
       "error reading block size: binary: varint overflows a 64-bit integer"},
      {"zero length", header + Varint(0),
       "unexpected error trying to parse signed block: tarnwick.Parse: short data"},
      {"not a block", header + Varint(3) + "\x0a\x05x",
       "error decoding block: proto: cannot parse invalid wire-format data"},
      {"empty frames", empty.File(), "malformatted data frames: found empty data frames"},
      {"no payload", no_payload.File(), "unknown data frame type: %!s(<nil>)"},
      {"relabelled",
       relabelled,
       "block 2 contains data that is inconsistent with the log format version. this log file "
       "may have been tampered with!",
       {"meta", "io:a"}},
  };
  for (const auto& c : cases) {
    Outcome o = Read(c.bytes);
    EXPECT_EQ(o.err, c.want) << c.name;
    EXPECT_EQ(o.frames, c.frames) << c.name;
  }
}

TEST_F(Reader, EveryTruncationFailsCleanly) {
  const std::string good = Complete(2).File();
  // Covers every proper prefix, including the one that stops exactly between the two blocks, where
  // only the absent end frame gives the cut away. Even lengths are read with insecure set and odd
  // ones without.
  for (size_t n = 0; n < good.size(); ++n) {
    Outcome o = Read(good.substr(0, n), n % 2 == 0);
    EXPECT_NE(o.err, "") << n;
  }
}

TEST_F(Reader, OpenFailures) {
  const std::string missing = (dir_.Path() / "missing").string();
  auto r = openLogReader(missing, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "log file " + missing + " does not exist");

  WriteFile(dir_.Path() / "file", "x");
  // A path that runs through a regular file fails with "not a directory" rather than "does not
  // exist", so it takes the other lookup error.
  const std::string under_file = (dir_.Path() / "file" / "rec").string();
  r = openLogReader(under_file, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "could not open log file: stat " + under_file + ": not a directory");

  // A directory passes the lookup and can be opened; the failure comes from the first read of the
  // header.
  r = openLogReader(dir_.Path().string(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read: is a directory");
}

TEST_F(Reader, PipeInputInPiecesWithoutAQueue) {
  const std::string good = Complete(1).File();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    // The header in two pieces, then the rest.
    EXPECT_EQ(::write(fds[1], good.data(), 2), 2);
    // The pause lets the first read see only two of the five header bytes, so checkHeader has to
    // go back for more instead of reporting a short header.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(fds[1], good.data() + 2, good.size() - 2), ssize_t(good.size() - 2));
    ::close(fds[1]);
  });
  LogInput in(fds[0], true);
  auto version = checkHeader(in);
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(*version, 1);
  // Blocks are still proved without a queue; their frames just go nowhere. Success also needs the
  // writer to close its end, since a pipe shows its end only then.
  auto st = processHeaderlessSession(ctx::Background(), in, nullptr, false, *version, Fetcher());
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  writer.join();
}

TEST_F(Reader, PipeWithAnUnsuppliedLengthFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 60 * 2^20 is below the length cap, and a pipe cannot tell how much is left, so neither early
  // check applies and only the end of the input exposes the claim. The zero byte is appended
  // separately because a plain C string would stop at it.
  const std::string bytes =
      std::string("YBX\x02", 4) + std::string(1, '\0') + Varint(60 << 20) + "x";
  // These few bytes fit in the pipe's buffer, so writing before anyone reads does not block.
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::close(fds[1]);
  LogInput in(fds[0], true);
  ASSERT_TRUE(checkHeader(in).has_value());
  // A null fetcher will do here because insecure blocks are decoded without keys.
  auto st = processHeaderlessSession(ctx::Background(), in, nullptr, true, 2, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "error reading block: unexpected EOF");
}

}  // namespace
}  // namespace gateway::gwd
