/*
 * Exercises the disk cache through New, Set and Get on real directories, mostly with a clock held
 * by the test instead of waiting. That clock is a lambda over a variable, so assigning the
 * variable changes what an already open cache takes as the present. Expected paths are built from
 * the minute in Unix seconds and the key's digest, which lets tests plant, inspect or obstruct
 * files behind the cache's back. The last test swaps the global tracer provider to watch the
 * spans.
 */
#include "localstore/dcache/dcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "trace/trace.h"

namespace localstore::dcache {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2026-01-02 12:00:00 UTC.
const TimePoint kNoon =
    TimePoint(std::chrono::sys_days{std::chrono::year(2026) / std::chrono::January / 2}) + 12h;
// The floor drops just the part below a second; nothing is rounded to a minute here, so t must
// already be a whole minute to give a bucket's number.
int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

class DcacheTest : public ::testing::Test {
 protected:
  // The clock captures this and reads now_ at every call, so the options and caches made from them
  // must not outlive the fixture.
  Options Opts(std::chrono::nanoseconds expires) {
    return Options{.Path = (dir_.Path() / "cache").string(), .Expires = expires, .Now = [this] {
                     return now_;
                   }};
  }
  // A failure is recorded with EXPECT and yields null, because ASSERT cannot be used in a function
  // that returns a value.
  std::unique_ptr<Cache> Open(std::chrono::nanoseconds expires = 5min) {
    Options o = Opts(expires);
    auto c = New(ctx::Background(), o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  fs::path Bucket(TimePoint minute) const {
    return dir_.Path() / "cache" / ("dc-" + std::to_string(UnixSeconds(minute)));
  }

  vdktest::TempDir dir_;
  TimePoint now_ = kNoon;
};

// Writes and reads both round to the nearest minute, so five minutes of Expires give a real life
// of four to five: written at 12:00:29 an entry is gone at 12:04:30, after 4:01, while one written
// at 12:00:31 goes at 12:05:30, after 4:59.
TEST_F(DcacheTest, EntriesLiveUntilTheirBucketLeavesTheWindow) {
  struct Case {
    std::chrono::seconds set_at;  // after noon
    std::chrono::seconds get_at;
    bool hit;
  } const cases[] = {
      {29s, 4min + 29s, true},   // bucket 12:00 still active at 12:04:29
      {29s, 4min + 30s, false},  // 12:04:30 rounds to 12:05: window 12:01..12:05
      {31s, 5min + 29s, true},   // 12:00:31 lands in bucket 12:01
      {31s, 5min + 30s, false},
      {30s, 5min + 29s, true},  // half a minute rounds up
      {0s, 0s, true},
      {0s, -31s, false},  // a clock that went back does not see the future bucket
  };
  // Every case has a directory and a clock of its own, so a bucket left by one case cannot answer
  // another.
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.set_at.count() << "s -> " << tc.get_at.count() << "s");
    vdktest::TempDir dir;
    TimePoint now = kNoon + tc.set_at;
    Options o{.Path = dir.Path().string(), .Expires = 5min, .Now = [&] { return now; }};
    auto c = New(ctx::Background(), o);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Set(ctx::Background(), "k", "v"));
    // Get takes its window from the clock at the call, not at opening. At -31s it is 11:59:29,
    // which rounds to 11:59, so bucket 12:00 lies ahead; -30s would round up to 12:00 and hit.
    now = kNoon + tc.get_at;
    auto got = (*c)->Get(ctx::Background(), "k");
    if (tc.hit) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "v");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrNotFound()));
      EXPECT_EQ(got.error().Message(), "dcache: entry not found");
    }
  }
}

TEST_F(DcacheTest, ExpiresMustBeWholeMinutesAndZeroMissesEverything) {
  Options o = Opts(90s);
  auto refused = New(ctx::Background(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dcache: Expires must be a multiple of One Minute");

  // The window has as many buckets as Expires has minutes, ending with the current one. Zero
  // minutes leave none, so Set succeeds and yet the value is missed at once.
  auto c = Open(0min);
  ASSERT_TRUE(c->Set(ctx::Background(), "k", "v"));
  EXPECT_FALSE(c->Get(ctx::Background(), "k"));
}

TEST_F(DcacheTest, NewFillsInTheSystemClock) {
  // Real time runs here, so a minute may turn between Set and Get; a two-minute window still
  // covers the bucket before the current one.
  Options o{.Path = (dir_.Path() / "c").string(), .Expires = 2min, .Now = nullptr};
  auto c = New(ctx::Background(), o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(o.Now) << "the caller's options get the clock";
  ASSERT_TRUE((*c)->Set(ctx::Background(), "k", "v"));
  EXPECT_EQ((*c)->Get(ctx::Background(), "k").value_or(""), "v");
}

TEST_F(DcacheTest, EntriesAreFilesNamedByDigestInMinuteBuckets) {
  auto c = Open();
  // Ten seconds past noon rounds down to the noon bucket. The value has a NUL inside, to show that
  // its bytes are not cut at a terminator.
  now_ = kNoon + 10s;
  ASSERT_TRUE(c->Set(ctx::Background(), "Key", std::string("a\0b", 3)));
  // SHA-256("Key") begins with these 16 bytes.
  const fs::path file = Bucket(kNoon) / detail::EntryName("Key");
  EXPECT_EQ(detail::EntryName("Key").size(), 32u);
  EXPECT_EQ(detail::EntryName("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(vdktest::ReadFile(file), std::string("a\0b", 3));
  struct stat st {};
  ASSERT_EQ(::stat(Bucket(kNoon).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Keys are exact bytes; another cache on another path shares nothing.
  EXPECT_FALSE(c->Get(ctx::Background(), "key"));
  Options other{
      .Path = (dir_.Path() / "other").string(), .Expires = 5min, .Now = [this] { return now_; }};
  auto c2 = New(ctx::Background(), other);
  ASSERT_TRUE(c2);
  EXPECT_FALSE((*c2)->Get(ctx::Background(), "Key"));
}

TEST_F(DcacheTest, TheNewestBucketWins) {
  auto c = Open();
  ASSERT_TRUE(c->Set(ctx::Background(), "k", "old"));
  // At 12:02 the window starts at 11:58, so the noon entry is still live and Get has two
  // candidates.
  now_ = kNoon + 2min;
  ASSERT_TRUE(c->Set(ctx::Background(), "k", "new"));
  EXPECT_EQ(c->Get(ctx::Background(), "k").value_or(""), "new");
  ASSERT_TRUE(c->Set(ctx::Background(), "k", "newer"));  // same minute: replaced
  EXPECT_EQ(c->Get(ctx::Background(), "k").value_or(""), "newer");
  EXPECT_TRUE(fs::exists(Bucket(kNoon) / detail::EntryName("k"))) << "older entries stay";
}

TEST_F(DcacheTest, UnreadableEntriesAreMissesAndOlderOnesShowThrough) {
  auto c = Open();
  ASSERT_TRUE(c->Set(ctx::Background(), "k", "old"));
  now_ = kNoon + 1min;
  fs::create_directories(Bucket(now_) / detail::EntryName("k"));  // a directory, not a file
  EXPECT_EQ(c->Get(ctx::Background(), "k").value_or(""), "old");
}

TEST_F(DcacheTest, OpeningSweepsExpiredBucketsAndSkipsStrayNames) {
  const fs::path root = dir_.Path() / "cache";
  // Planted before Open, since the sweep runs inside New. With now_ at noon the buckets are 11:50,
  // 11:54, 11:55 and 11:59.
  for (TimePoint t : {kNoon - 10min, kNoon - 6min, kNoon - 5min, kNoon - 1min}) {
    vdktest::WriteFile(Bucket(t) / "x", "v");
  }
  vdktest::WriteFile(root / "dc-junk", "stray");
  // The bare prefix has no number after it either; the check for it is that opening still
  // succeeds.
  vdktest::WriteFile(root / "dc-", "stray");
  vdktest::WriteFile(root / "other", "kept");
  auto c = Open(5min);
  ASSERT_NE(c, nullptr);
  // cutoff = 11:55: older buckets go, 11:55 itself stays.
  EXPECT_FALSE(fs::exists(Bucket(kNoon - 10min)));
  EXPECT_FALSE(fs::exists(Bucket(kNoon - 6min)));
  // The sweep keeps one bucket more than Get reads: at noon the five-minute window begins at
  // 11:56.
  EXPECT_TRUE(fs::exists(Bucket(kNoon - 5min)));
  EXPECT_TRUE(fs::exists(Bucket(kNoon - 1min)));
  EXPECT_TRUE(fs::exists(root / "dc-junk"));
  EXPECT_TRUE(fs::exists(root / "other"));
}

TEST_F(DcacheTest, DirectoryFailuresNameThePath) {
  // A regular file in place of a parent directory makes the creation fail even for root, which
  // permission bits would not.
  vdktest::WriteFile(dir_.Path() / "file", "x");
  Options o{.Path = (dir_.Path() / "file" / "cache").string(), .Expires = 5min, .Now = [this] {
              return now_;
            }};
  auto refused = New(ctx::Background(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dcache: Unable to create path '" + o.Path + "': mkdir " +
                                           (dir_.Path() / "file").string() + ": not a directory");

  auto c = Open();
  // Put there after Open, so New has succeeded; the bucket is made by Set, which is where the
  // failure shows.
  vdktest::WriteFile(Bucket(kNoon), "in the way");
  auto failed = c->Set(ctx::Background(), "k", "v");
  ASSERT_FALSE(failed);
  const std::string entry = (Bucket(kNoon) / detail::EntryName("k")).string();
  EXPECT_EQ(failed.error().Message(), "dcache: Unable to create directory for key '" + entry +
                                          "': mkdir " + Bucket(kNoon).string() +
                                          ": not a directory");
}

// Collects finished spans in the order they end. Spans copies the list under the lock, so callers
// can read it without holding mu_.
class RecordingProcessor : public trace::SpanProcessor {
 public:
  void OnEnd(const trace::SpanData& span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(span);
  }
  errors::Status Shutdown(const ctx::Context&) override { return {}; }
  std::vector<trace::SpanData> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  std::vector<trace::SpanData> spans_;
};

TEST_F(DcacheTest, OperationsAreTraced) {
  auto rec = std::make_shared<RecordingProcessor>();
  auto old = trace::GetTracerProvider();
  trace::SetTracerProvider(trace::NewTracerProvider({.sampler = {}, .processors = {rec}}));
  auto c = Open();
  ASSERT_TRUE(c->Set(ctx::Background(), "k", "v"));
  (void)c->Get(ctx::Background(), "k");
  // Put back before the spans are examined, so that a failed check below does not leave later
  // tests recording into rec.
  trace::SetTracerProvider(old);

  const auto spans = rec->Spans();
  ASSERT_EQ(spans.size(), 4u);
  // The sweep nests inside New and ends first, so it comes before its parent.
  EXPECT_EQ(spans[0].name, "dcache.expunge");
  EXPECT_EQ(spans[1].name, "dcache.new");
  EXPECT_EQ(spans[0].parent, spans[1].context) << "the sweep runs inside New's span";
  EXPECT_EQ(spans[2].name, "dcache.Set");
  EXPECT_EQ(spans[3].name, "dcache.Get");
  for (const auto& s : spans) EXPECT_TRUE(s.attributes.empty());
}

}  // namespace
}  // namespace localstore::dcache
