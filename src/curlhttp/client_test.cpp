/*
 * Drives the client end to end against local HTTP and HTTPS servers, and checks the header list by
 * itself. The request tests register handlers where they need an answer, start the server, send
 * through a client from NewClient, and assert on what came back and, where it matters, on what the
 * handler saw. Handlers that record do so into the test's locals, which are read only after
 * RoundTrip has returned. Failures are told apart by errors::Is or by a piece of the message, so
 * changing those message texts breaks tests here.
 */
#include "curlhttp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "rootcerts/rootcerts.h"
#include "testing/http_test_server.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"

namespace curlhttp {
namespace {

using namespace std::chrono_literals;

// Roots of these PEM certificates, built into the process's shared store.
std::function<errors::Result<Roots>()> Trusting(std::string pem) {
  return FixedRoots(rootcerts::RootsOfPEM(std::move(pem)));
}

// GoogleTest builds a new fixture for each test, so handlers registered by one test are not met by
// another.
class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Transport> Client(ClientOptions o = {}) {
    // The server's own CA is filled in only when the test chose neither roots nor
    // InsecureSkipVerify, so a test of foreign roots keeps them and the skipping test runs with
    // none. Each call makes a new client: tests about shared connections or cookies must hold on
    // to one.
    if (!o.RootCAs && !o.InsecureSkipVerify) o.RootCAs = Trusting(server_.CACertPEM());
    auto c = NewClient(std::move(o));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // Destroyed only after the test body has returned, so a handler still running then must not use
  // the body's locals.
  vdktest::HttpsTestServer server_;
};

TEST_F(ClientTest, SendsOnlyTheRequestsOwnFieldsAndReadsTheAnswer) {
  // "unset" differs from the "none" the handler writes, so a handler that never ran cannot pass
  // for an absent field.
  std::string seen_accept = "unset", seen_ct, seen_body;
  size_t feature_lines = 0;
  server_.Post("/echo", [&](const httplib::Request& r, httplib::Response& w) {
    // Left alone, libcurl adds an Accept field to requests and a form Content-Type to a POST with
    // a body. "none" for both shows that the client keeps these out.
    seen_accept = r.has_header("Accept") ? r.get_header_value("Accept") : "none";
    seen_ct = r.has_header("Content-Type") ? r.get_header_value("Content-Type") : "none";
    seen_body = r.body;
    feature_lines = r.get_header_value_count("X-Feature");
    w.set_header("X-Reply", "yes");
    w.status = 201;
    w.set_content("{\"a\":1}", "application/json");
  });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  Request req{"POST", server_.BaseURL() + "/echo", {}, "payload"};
  // Two values of one name must arrive as two lines; joined into a single "a, b" line they would
  // count as 1.
  req.Headers.Add("X-Feature", "a");
  req.Headers.Add("X-Feature", "b");
  auto resp = Client()->RoundTrip(ctx::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Body, "{\"a\":1}");
  // Looked up in another letter case than the handler wrote, because names compare without case.
  EXPECT_EQ(resp->Headers.Get("x-reply"), "yes");
  EXPECT_EQ(seen_accept, "none");
  EXPECT_EQ(seen_ct, "none");
  EXPECT_EQ(seen_body, "payload");
  EXPECT_EQ(feature_lines, 2u);
}

// Hands out a body in small pieces, failing after fail_after bytes when set.
class PieceReader final : public stream::Reader {
 public:
  PieceReader(std::string data, size_t fail_after = std::string::npos)
      : data_(std::move(data)), fail_after_(fail_after) {}
  // The failure is tested before the end of the data, and both come with zero bytes on a read of
  // their own, never together with the last piece.
  stream::IOResult Read(std::span<char> buf) override {
    if (at_ >= fail_after_) return {0, errors::New("disk gone")};
    if (at_ == data_.size()) return {0, stream::ErrEOF()};
    // The piece is bounded by the caller's room, by what is left and by 7 bytes: 100000 bytes go
    // out as 14285 pieces of 7 and a last one of 5, given room for 7. size_t{7} gives all three
    // the one type that std::min over a list needs.
    const size_t n = std::min({buf.size(), data_.size() - at_, size_t{7}});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t fail_after_;
  // Only moves forward, so a reader serves one request; the broken upload below needs a new one.
  size_t at_ = 0;
};

TEST_F(ClientTest, StreamsABodyFromTheContextWithItsLength) {
  std::string seen_length, seen_body;
  server_.Post("/up", [&](const httplib::Request& r, httplib::Response& w) {
    seen_length = r.get_header_value("Content-Length");
    seen_body = r.body;
    w.set_content("ok", "text/plain");
  });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  const std::string body(100000, 'z');
  // The body is nullopt, not an empty string: the context's stream is read only for a request
  // without a Body of its own.
  Request req{"POST", server_.BaseURL() + "/up", {}, std::nullopt};
  auto c = WithBodyStream(ctx::Background(),
                          {std::make_shared<PieceReader>(body), static_cast<int64_t>(body.size())});
  auto resp = Client()->RoundTrip(c, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // A chunked upload would carry no Content-Length, so this also shows that the length was
  // announced up front.
  EXPECT_EQ(seen_length, "100000");
  EXPECT_EQ(seen_body, body);

  // A body that breaks off fails the request with the reader's error.
  auto broken = WithBodyStream(ctx::Background(), {std::make_shared<PieceReader>(body, 700),
                                                   static_cast<int64_t>(body.size())});
  // The request still announces 100000 bytes while the reader stops at 700, which is 100 pieces of
  // 7. The message must name the reader's own error, not just a broken transfer.
  auto failed = Client()->RoundTrip(broken, req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("reading the request body: disk gone"), std::string::npos)
      << failed.error().Message();
}

TEST_F(ClientTest, EveryAnswerCarriesItsPhaseTimes) {
  server_.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
    std::this_thread::sleep_for(60ms);
    w.set_content("{}", "application/json");
  });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  auto resp = Client()->RoundTrip(ctx::Background(), {"GET", server_.BaseURL() + "/slow", {}, {}});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_TRUE(resp->Trace);
  const Timing& t = *resp->Trace;
  // A new client has no connection to reuse, so connecting must have taken some time. The phases
  // are all counted from the start of the request, which is why each is compared with the next
  // instead of being added up.
  EXPECT_GT(t.Connect, 0ns);
  EXPECT_LE(t.Connect, t.TLSHandshake);
  EXPECT_LE(t.TLSHandshake, t.PreTransfer);
  // The request goes out before libcurl stamps the pre-transfer time, so a
  // busy machine can put most of the server's wait before that stamp. The
  // handshake ends before the request is sent: from there on the server's
  // time is always inside.
  EXPECT_GE(t.FirstByte - t.TLSHandshake, 60ms) << "the server's time";
  EXPECT_LE(t.FirstByte, t.Total);
}

TEST_F(ClientTest, RefusesAServerNotSignedByTheGivenRoots) {
  server_.Get("/",
              [](const httplib::Request&, httplib::Response& w) { w.set_content("x", "a/b"); });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  // A CA that did not sign the server's certificate: the handshake gets as far as verification and
  // fails there.
  vdktest::TestCA other;
  ClientOptions o;
  o.RootCAs = Trusting(other.CertPEM());
  auto resp = Client(o)->RoundTrip(ctx::Background(), {"GET", server_.BaseURL() + "/", {}, {}});
  ASSERT_FALSE(resp.has_value());
  // Told apart from other failures, with libcurl's own words kept.
  EXPECT_TRUE(errors::Is(resp.error(), ErrServerCertificateNotVerified()));
  EXPECT_NE(resp.error().Message().find("SSL certificate problem"), std::string::npos)
      << resp.error().Message();
  // Nothing is expected to listen on port 1, so this fails before a certificate is seen and must
  // not carry the certificate cause.
  auto refused = Client()->RoundTrip(ctx::Background(), {"GET", "https://127.0.0.1:1/", {}, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(errors::Is(refused.error(), ErrServerCertificateNotVerified()));
  ClientOptions skip;
  skip.InsecureSkipVerify = true;
  EXPECT_TRUE(Client(skip)->RoundTrip(ctx::Background(), {"GET", server_.BaseURL() + "/", {}, {}}));
}

// libcurl's own message quotes a proxy it cannot read, user part and all.
TEST_F(ClientTest, AFailureShowsNoUserPartOfTheURLOrTheProxy) {
  // Each value is malformed in its own way: an unclosed bracket, a space in the host, a "://"
  // within the user part that misleads a split at the scheme, and a space in the password.
  for (const char* proxy : {"http://pr0xy:pr0xy-s3cret@[bad", "pr0xy:pr0xy-s3cret@bad host:3128",
                            "pr0xy:pr0xy://s3cret@127.0.0.1:1", "http://pr0xy:pr0xy s3cret@[bad"}) {
    ClientOptions o;
    o.ForwardProxy = proxy;
    auto resp =
        Client(o)->RoundTrip(ctx::Background(), {"GET", "https://ur1-t0ken@127.0.0.1:1/", {}, {}});
    ASSERT_FALSE(resp.has_value());
    const std::string msg = resp.error().Message();
    // The mask must be there, or a message that left out the addresses altogether would pass too.
    EXPECT_NE(msg.find("xxxxx@"), std::string::npos) << msg;
    // The parts are searched for one by one, so a message that cuts the user part in the middle
    // and shows only the rest still fails.
    for (const char* secret : {"pr0xy", "s3cret", "ur1-t0ken"}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    }
  }
}

// Left to read the environment itself, libcurl quotes the variable's value
// when it cannot read it: the value is not shown either.
TEST_F(ClientTest, AFailureShowsNoPartOfAProxyVariableLibcurlCannotRead) {
  vdktest::ScopedEnv lower("https_proxy", "http://pr0xy:pr0xy s3cret@[bad");
  vdktest::ScopedEnv upper("HTTPS_PROXY", "http://pr0xy:pr0xy s3cret@[bad");
  vdktest::ScopedEnv no("NO_PROXY", std::nullopt);
  vdktest::ScopedEnv no_l("no_proxy", std::nullopt);
  auto resp = Client()->RoundTrip(ctx::Background(), {"GET", "https://127.0.0.1:1/", {}, {}});
  ASSERT_FALSE(resp.has_value());
  const std::string msg = resp.error().Message();
  for (const char* secret : {"pr0xy", "s3cret"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

TEST_F(ClientTest, CancellingTheContextStopsASlowAnswerAtOnce) {
  // The handler may still be waiting when the test returns: the fixture's
  // server stops after that, so the flag it reads is shared, not this frame's.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_.Get("/slow", [release](const httplib::Request&, httplib::Response& w) {
    // Waits at most 100 times 50ms, 5s in all: a request that ignored the cancel would overrun the
    // 3s allowed below, yet the test could not hang.
    for (int i = 0; i < 100 && !*release; ++i) std::this_thread::sleep_for(50ms);
    w.set_content("late", "text/plain");
  });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The jthread joins when it is destroyed, and it is declared after the context, so it has
  // finished before the context goes.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = Client()->RoundTrip(c, {"GET", server_.BaseURL() + "/slow", {}, {}});
  auto took = std::chrono::steady_clock::now() - start;
  *release = true;
  ASSERT_FALSE(resp.has_value());
  // The cause must be the context's own error, so that callers can tell a cancelled request from a
  // failed one.
  EXPECT_TRUE(errors::Is(resp.error(), ctx::Canceled())) << resp.error().Message();
  EXPECT_LT(took, 3s);
}

TEST_F(ClientTest, ABodyPastTheCapFails) {
  server_.Get("/big", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(std::string(4096, 'x'), "text/plain");
  });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  ClientOptions o;
  o.MaxBodyBytes = 1000;
  auto resp = Client(o)->RoundTrip(ctx::Background(), {"GET", server_.BaseURL() + "/big", {}, {}});
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Message().find("longer than 1000 bytes"), std::string::npos);
}

TEST_F(ClientTest, ThreadsShareOneClient) {
  server_.Get("/n", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content(r.get_param_value("i"), "text/plain");
  });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  auto client = Client();
  std::atomic<int> good{0};
  {
    // Leaving this inner block destroys the vector, which joins all the threads, so the count is
    // final when it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Unique to each request, from 0 up to 7 * 100 + 9 = 709, so an answer handed to the
          // wrong thread is noticed.
          std::string id = std::to_string(t * 100 + i);
          auto resp = client->RoundTrip(ctx::Background(),
                                        {"GET", server_.BaseURL() + "/n?i=" + id, {}, {}});
          if (resp && resp->StatusCode == 200 && resp->Body == id) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, 80);
}

// A request whose store differs from the last one's comes on a connection
// of its own, and the client's cookies go on with it; the same store keeps
// the connection.
TEST_F(ClientTest, ANewStoreGetsANewConnectionAndKeepsTheCookies) {
  server_.Get("/set", [](const httplib::Request&, httplib::Response& w) {
    w.set_header("Set-Cookie", "seen=yes; Path=/");
    w.set_content("set", "text/plain");
  });
  server_.Get("/get", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content(r.get_header_value("Cookie"), "text/plain");
  });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  vdktest::TestCA other;
  // Both stores hold the server's CA, so verification passes under either and only the change of
  // store can cause a new handshake.
  const std::string one = server_.CACertPEM(), two = server_.CACertPEM() + other.CertPEM();
  std::atomic<int> calls{0};
  ClientOptions o;
  // The first two requests trust one store, the later ones another.
  o.RootCAs = [&]() -> errors::Result<Roots> {
    // Counts on one call per request: calls 0 and 1 get the first store, 2 and later the second.
    return rootcerts::RootsOfPEM(calls++ < 2 ? one : two);
  };
  auto client = Client(o);
  auto get = [&](const char* path) {
    return client->RoundTrip(ctx::Background(), {"GET", server_.BaseURL() + path, {}, {}});
  };
  // Handshakes are compared with this starting value, so earlier ones do not matter.
  const long handshakes = server_.Handshakes();
  ASSERT_TRUE(get("/set"));
  auto same = get("/get");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Body, "seen=yes");
  EXPECT_EQ(server_.Handshakes() - handshakes, 1);
  auto changed = get("/get");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Body, "seen=yes");
  EXPECT_EQ(server_.Handshakes() - handshakes, 2);
  // The new store's connection is kept in its turn: a fourth request, still two handshakes.
  ASSERT_TRUE(get("/get"));
  EXPECT_EQ(server_.Handshakes() - handshakes, 2);
}

TEST(ResponseHeaderTimeoutTest, AnAnswerSlowToStartFailsWhileAPromptOneWithASlowBodyPasses) {
  // Declared before the server and so destroyed after it, which lets the handler hold it by
  // reference.
  std::atomic<bool> release{false};
  vdktest::HttpTestServer server;
  server.Server().Get("/silent", [&](const httplib::Request&, httplib::Response& w) {
    // Up to 2s of silence, ten times the limit set below.
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(20ms);
    w.set_content("late", "text/plain");
  });
  // The status line comes at once; the body trickles for longer than the
  // limit, which only covers the wait for the status line.
  server.Server().Get("/trickle", [](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // The offset counts the bytes already written: 0 to 3 each send one "x" after 150ms, and 4
      // ends the body. That is about 600ms in all, three times the limit.
      if (offset >= 4) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(150ms);
      return sink.write("x", 1);
    });
  });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  ClientOptions o;
  o.ResponseHeaderTimeout = 200ms;
  auto client = NewClient(o);
  ASSERT_TRUE(client.has_value());

  auto slow = (*client)->RoundTrip(ctx::Background(),
                                   {"GET", "http://" + server.HostPort() + "/silent", {}, {}});
  // Set before the assertions, since a failing ASSERT returns at once and the handler would go on
  // waiting while the server stops.
  release = true;
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().Message().find("timeout awaiting response headers"), std::string::npos)
      << slow.error().Message();

  // Sent through the same client, so it also shows that a timed-out exchange leaves the client
  // usable.
  auto trickle = (*client)->RoundTrip(ctx::Background(),
                                      {"GET", "http://" + server.HostPort() + "/trickle", {}, {}});
  ASSERT_TRUE(trickle.has_value()) << trickle.error().Message();
  EXPECT_EQ(trickle->Body, "xxxx");
}

TEST(HeaderTest, NamesCompareWithoutCaseAndSetReplacesEveryValue) {
  Header h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  EXPECT_EQ(h.Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  // Must remove both values, though they were added under two other spellings.
  h.Set("ACCEPT", "c");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"c"}));
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
}

}  // namespace
}  // namespace curlhttp
