// The standard input/output connection: closing once in order, Run tied to
// its context, refused deadlines and empty addresses.
#include "local/proxycommand/stdio_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace local::proxycommand {
namespace {

// A stream that counts its closes, with a close result to give and a log of
// the order of closes shared with its sibling.
class Counted : public stream::ReadCloser, public stream::WriteCloser {
 public:
  Counted(std::string name, std::shared_ptr<std::string> order, errors::Error fail = {})
      : name_(std::move(name)), order_(std::move(order)), fail_(std::move(fail)) {}
  stream::IOResult Read(std::span<char>) override { return {0, stream::ErrEOF()}; }
  stream::IOResult Write(std::span<const char> b) override { return {b.size(), {}}; }
  errors::Status Close() override {
    *order_ += name_;
    if (!fail_.IsNil()) return errors::Fail(fail_);
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<std::string> order_;
  errors::Error fail_;
};

struct Conn {
  std::shared_ptr<std::string> order = std::make_shared<std::string>();
  FakeConn conn;
  Conn(errors::Error in_fail = {}, errors::Error out_fail = {})
      : conn(std::make_shared<Counted>("in ", order, in_fail),
             std::make_shared<Counted>("out ", order, out_fail)) {}
};

TEST(FakeConn, ClosesBothStreamsOnceStandardInputFirst) {
  Conn c;
  EXPECT_TRUE(c.conn.Close());
  EXPECT_TRUE(c.conn.Close());
  EXPECT_EQ(*c.order, "in out ");

  struct Case {
    errors::Error in, out;
    std::string want;
  };
  for (const auto& tc :
       {Case{{}, errors::New("out broke"), "out broke"},
        Case{errors::New("in broke"), errors::New("out broke"), "in broke; out broke"}}) {
    Conn f(tc.in, tc.out);
    auto s = f.conn.Close();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), tc.want);
    EXPECT_EQ(*f.order, "in out ");  // standard output closed even after a failure
    EXPECT_TRUE(f.conn.Close());     // and the connection counts as closed
    EXPECT_EQ(*f.order, "in out ");
  }
}

TEST(FakeConn, RunClosesWhenItsContextEnds) {
  Conn c;
  auto [ctx, cancel] = ctx::WithCancel(ctx::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { c.conn.Run(ctx); });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  run.get();
  EXPECT_EQ(*c.order, "in out ");
  EXPECT_TRUE(c.conn.Close());
  EXPECT_EQ(*c.order, "in out ");

  // A direct Close ends Run, which then finds the connection closed.
  Conn d;
  auto run2 = std::async(std::launch::async, [&] { d.conn.Run(ctx::Background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(d.conn.Close());
  run2.get();
  EXPECT_EQ(*d.order, "in out ");

  // Closed before Run: Run returns at once.
  Conn e;
  ASSERT_TRUE(e.conn.Close());
  e.conn.Run(ctx::Background());
  EXPECT_EQ(*e.order, "in out ");
}

TEST(FakeConn, DeadlinesAreRefusedAndAddressesEmpty) {
  Conn c;
  for (auto t : {ctx::TimePoint(), ctx::Clock::now()}) {
    EXPECT_TRUE(errors::Is(c.conn.SetDeadline(t).error(), ErrDeadlineNotSupported()));
    EXPECT_TRUE(errors::Is(c.conn.SetReadDeadline(t).error(), ErrDeadlineNotSupported()));
    EXPECT_TRUE(errors::Is(c.conn.SetWriteDeadline(t).error(), ErrDeadlineNotSupported()));
  }
  EXPECT_EQ(ErrDeadlineNotSupported().Message(), "proxycommand: bridge io: deadline not supported");
  EXPECT_EQ(c.conn.LocalAddr(), TCPAddr{});
  EXPECT_EQ(c.conn.RemoteAddr(), c.conn.LocalAddr());
  EXPECT_EQ(c.conn.LocalAddr().Port, 0);
}

}  // namespace
}  // namespace local::proxycommand
