#include "curlhttp/client.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "curlhttp/libcurl.h"
#include "curlhttp/proxy.h"
#include "curlhttp/trust_store.h"
#include "text/text.h"
#include "urlparse/redact.h"

namespace curlhttp {
namespace {

// How often the transfer loop looks at the context even when neither the
// sockets nor the context's descriptor woke it (a context whose descriptor
// could not be made).
constexpr int kPollMillis = 200;

using detail::Curl;

// The state that every request of one client shares, under one lock per
// kind of data, as libcurl's share interface asks.
class Shared {
 public:
  Shared() : share_(Curl().share_init()) {
    if (share_ == nullptr) return;
    Curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    Curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    Curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() {
    if (share_ != nullptr) Curl().share_cleanup(share_);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  CURLSH* Handle() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->Mutex(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->Mutex(data).unlock();
  }
  std::mutex& Mutex(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return mu_[i < mu_.size() ? i : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

struct EasyDeleter {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { Curl().multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};

// Copies the cookies of one share into another.
void CarryCookies(const Shared& from, const Shared& to) {
  std::unique_ptr<CURL, EasyDeleter> src(Curl().easy_init());
  std::unique_ptr<CURL, EasyDeleter> dst(Curl().easy_init());
  if (!src || !dst) return;
  Curl().easy_setopt(src.get(), CURLOPT_SHARE, from.Handle());
  Curl().easy_setopt(dst.get(), CURLOPT_SHARE, to.Handle());
  curl_slist* got = nullptr;
  if (Curl().easy_getinfo(src.get(), CURLINFO_COOKIELIST, &got) != CURLE_OK) return;
  std::unique_ptr<curl_slist, SlistDeleter> cookies(got);
  for (const curl_slist* l = cookies.get(); l != nullptr; l = l->next) {
    Curl().easy_setopt(dst.get(), CURLOPT_COOKIELIST, l->data);
  }
}

// Whether a result is a failure of the TLS layer: its handshake, the
// verification of the server, or the roots and files it reads.
bool IsTLSFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// Whether requests trusting a and b may share connections and TLS
// sessions: both trust libcurl's default (or check nothing), or the same
// store.
bool SameTrust(const std::optional<Roots>& a, const std::optional<Roots>& b) {
  if (!a || !b) return !a && !b;
  return SameStore(*a, *b);
}

// What the callbacks of one transfer fill in.
struct Sink {
  Response resp;
  size_t max_body = kMaxBodyBytes;
  size_t header_bytes = 0;
  bool body_too_long = false;
  bool headers_too_long = false;
  bool got_status = false;
  bool header_timeout = false;
  CURLcode result = CURLE_OK;  // the transfer's, once it ended
};

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  size_t len = size * n;
  if (len > s->max_body - s->resp.Body.size()) {
    s->body_too_long = true;
    return 0;  // fails the transfer with a write error
  }
  s->resp.Body.append(data, len);
  return len;
}

// Feeds a streamed request body to libcurl.
struct Upload {
  stream::Reader* reader = nullptr;
  int64_t left = 0;
  errors::Error err;
};

size_t OnUpload(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  const size_t want =
      std::min<size_t>(size * n, static_cast<size_t>(std::max<int64_t>(u->left, 0)));
  if (want == 0) return 0;
  auto got = u->reader->Read({buf, want});
  if (got.n == 0 && got.err) {
    // Ending early would send a body shorter than its Content-Length.
    u->err = got.err == stream::ErrEOF() ? stream::ErrUnexpectedEOF() : got.err;
    return CURL_READFUNC_ABORT;
  }
  u->left -= static_cast<int64_t>(got.n);
  return got.n;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  size_t len = size * n;
  s->header_bytes += len;
  if (s->header_bytes > kMaxHeaderBytes) {
    s->headers_too_long = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    s->got_status = true;
    // A new status line (after 1xx answers or a proxy's CONNECT answer):
    // only the last answer's fields count.
    s->resp.Headers = Header{};
    std::string_view proto = line.substr(0, line.find(' '));
    s->resp.Proto = std::string(proto == "HTTP/2" ? "HTTP/2.0" : proto);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  s->resp.Headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return len;
}

// Called by libcurl for every new TLS connection of a request whose roots
// are built into a shared store; rootsp is that request's Roots. Runs inside
// libcurl, so nothing may escape it.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* rootsp) {
  try {
    const auto& roots = *static_cast<const Roots*>(rootsp);
    if (!detail::ProcessTrustStores()->Install(roots, static_cast<SSL_CTX*>(ssl_ctx))) {
      return CURLE_OUT_OF_MEMORY;
    }
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

std::chrono::nanoseconds Micros(CURL* h, CURLINFO info) {
  curl_off_t v = 0;
  Curl().easy_getinfo(h, info, &v);
  return std::chrono::microseconds(v);
}

class CurlClient final : public Transport {
 public:
  explicit CurlClient(ClientOptions o)
      : opts_(std::move(o)), shared_(std::make_shared<Shared>()) {}

  bool Ok() const { return shared_->Handle() != nullptr; }

  errors::Result<Response> RoundTrip(const ctx::Context& c, const Request& req) override {
    auto fail = [&](const errors::Error& cause) {
      return errors::Fail(
          errors::Errorf("%s %q: %w", req.Method, urlparse::RedactUserInfo(req.URL), cause));
    };
    if (errors::Error e = c.Err()) return fail(e);
    // This request's roots, read now: a store that changed since the last
    // request is the one it verifies with. One that cannot be read leaves
    // libcurl's default in force.
    std::optional<Roots> roots;
    if (opts_.RootCAs && !opts_.InsecureSkipVerify) {
      if (auto r = opts_.RootCAs(); r && r->PEM) roots = std::move(*r);
    }
    // Outlives the transfer's handle, which is attached to it.
    auto shared = ShareFor(roots);
    if (!shared) return fail(shared.error());
    std::unique_ptr<CURL, EasyDeleter> easy(Curl().easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(Curl().multi_init());
    if (!easy || !multi) return fail(errors::New("libcurl: out of memory"));
    CURL* h = easy.get();

    Sink sink;
    sink.max_body = opts_.MaxBodyBytes;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
    Curl().easy_setopt(h, CURLOPT_SHARE, (*shared)->Handle());
    Curl().easy_setopt(h, CURLOPT_URL, req.URL.c_str());
    Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    Curl().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    Curl().easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie jar
    Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(opts_.ConnectTimeout.count()));
    Curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.Timeout.count()));
    Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    Curl().easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    Curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    Curl().easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    if (opts_.InsecureSkipVerify) {
      Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // Always set, so libcurl never reads the environment itself: "" is a
    // direct connection, and the empty exemption list keeps its own reading
    // of no_proxy from overruling the choice (which applied NO_PROXY).
    auto chosen = ChooseProxy(opts_, req);
    if (!chosen) return fail(chosen.error());
    const std::string proxy = chosen->value_or("");
    Curl().easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    Curl().easy_setopt(h, CURLOPT_NOPROXY, "");
    std::string capath;
    if (roots) {
      // Not through an https proxy: libcurl may hand the callback that
      // proxy's own TLS context too, which its default roots verify.
      if (roots->Certificates != nullptr && detail::ProcessTrustStores() != nullptr &&
          !proxy.starts_with("https://")) {
        // libcurl loads nothing itself; each new connection is handed the
        // process's parsed store of these roots (trust_store.h).
        Curl().easy_setopt(h, CURLOPT_CAINFO, nullptr);
        Curl().easy_setopt(h, CURLOPT_CAPATH, nullptr);
        Curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
        Curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*roots);
      } else {
        curl_blob blob{const_cast<char*>(roots->PEM->data()), roots->PEM->size(), CURL_BLOB_NOCOPY};
        Curl().easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        for (const std::string& dir : roots->Folders) capath += (capath.empty() ? "" : ":") + dir;
        Curl().easy_setopt(h, CURLOPT_CAPATH, capath.empty() ? nullptr : capath.c_str());
      }
    }
    if (opts_.KeepAlive.count() > 0) {
      Curl().easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.KeepAlive.count()));
      Curl().easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.KeepAlive.count()));
    }
    if (opts_.MaxIdleConnections > 0) {
      Curl().easy_setopt(h, CURLOPT_MAXCONNECTS, opts_.MaxIdleConnections);
    }
    if (opts_.IdleConnTimeout.count() > 0) {
      Curl().easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.IdleConnTimeout.count()));
    }

    Upload upload;
    if (req.Method == "HEAD") {
      Curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.Method != "GET" || req.Body) {
      Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    const BodyStream* streamed = req.Body ? nullptr : BodyStreamOf(c);
    if (streamed != nullptr && streamed->Reader &&
        (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH")) {
      upload.reader = streamed->Reader.get();
      upload.left = streamed->Length;
      Curl().easy_setopt(h, CURLOPT_POST, 1L);
      Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(streamed->Length));
      Curl().easy_setopt(h, CURLOPT_READFUNCTION, &OnUpload);
      Curl().easy_setopt(h, CURLOPT_READDATA, &upload);
    } else if (req.Body) {
      Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
      Curl().easy_setopt(h, CURLOPT_POSTFIELDS, req.Body->data());
    } else if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      // Without a length the server would wait for a body until it times out.
      Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      Curl().easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    // libcurl adds Accept, Expect and (with a body) a form Content-Type of
    // its own; only the request's own fields are sent.
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto append = [&](const std::string& line) {
      curl_slist* next = Curl().slist_append(list.get(), line.c_str());
      if (next != nullptr) {
        (void)list.release();
        list.reset(next);
      }
      return next != nullptr;
    };
    bool ok = true;
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!req.Headers.Has(name)) ok = ok && append(std::string(name) + ":");
    }
    for (const auto& [name, value] : req.Headers.Entries()) {
      if (name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return fail(errors::Errorf("invalid header field %q", name));
      }
      // "Name;" is libcurl's way of sending a field with an empty value.
      ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!ok) return fail(errors::New("libcurl: out of memory"));
    Curl().easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    std::unique_ptr<curl_slist, SlistDeleter> proxy_list;
    for (const auto& [name, value] : opts_.ProxyHeaders.Entries()) {
      curl_slist* next = Curl().slist_append(proxy_list.get(), (name + ": " + value).c_str());
      if (next == nullptr) return fail(errors::New("libcurl: out of memory"));
      (void)proxy_list.release();
      proxy_list.reset(next);
    }
    if (proxy_list) {
      // Keeps the request's own fields away from the proxy and these away
      // from the server.
      Curl().easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
      Curl().easy_setopt(h, CURLOPT_PROXYHEADER, proxy_list.get());
    }

    if (errors::Status st = Perform(c, multi.get(), h, opts_.ResponseHeaderTimeout, sink); !st) {
      if (sink.header_timeout) return fail(errors::New("timeout awaiting response headers"));
      if (sink.body_too_long) {
        return fail(errors::Errorf("answer body longer than %d bytes", sink.max_body));
      }
      if (sink.headers_too_long) {
        return fail(errors::Errorf("answer header longer than %d bytes", kMaxHeaderBytes));
      }
      if (errors::Error e = c.Err()) return fail(e);
      if (upload.err) return fail(errors::Errorf("reading the request body: %w", upload.err));
      // libcurl's messages may quote the URL or the proxy it was given. The
      // proxy is replaced by what may be shown of it first: one that libcurl
      // cannot read may hold a user part the text masker cannot find (a
      // password holding a blank or "://").
      std::string msg = errbuf[0] != 0 ? std::string(errbuf.data()) : st.error().Message();
      msg = urlparse::MaskProxyValueInText(msg, proxy);
      msg = urlparse::RedactUserInfoInText(msg);
      if (errors::Is(st.error(), ErrServerCertificateNotVerified())) {
        return fail(errors::MakeWithMessage(UnverifiedServerCertificate{roots ? roots->Source : ""},
                                            std::move(msg), {ErrServerCertificateNotVerified()}));
      }
      // OpenSSL's text of a failed handshake (a bad file under a hashed
      // name a chain needed, say) names neither file nor folder: the roots
      // the request used tell the user where to look.
      if (IsTLSFailure(sink.result) && roots && !roots->Source.empty()) {
        msg = text::Sprintf("%s (checking the server against %s)", msg, roots->Source);
      }
      return fail(errors::New(std::move(msg)));
    }
    long status = 0;
    Curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    sink.resp.StatusCode = static_cast<int>(status);
    // libcurl measures these anyway; reading them costs nothing, and every
    // debugging switch above this layer can print them.
    Timing t;
    t.DNSLookup = Micros(h, CURLINFO_NAMELOOKUP_TIME_T);
    t.Connect = Micros(h, CURLINFO_CONNECT_TIME_T);
    t.TLSHandshake = Micros(h, CURLINFO_APPCONNECT_TIME_T);
    t.PreTransfer = Micros(h, CURLINFO_PRETRANSFER_TIME_T);
    t.FirstByte = Micros(h, CURLINFO_STARTTRANSFER_TIME_T);
    t.Total = Micros(h, CURLINFO_TOTAL_TIME_T);
    sink.resp.Trace = t;
    return std::move(sink.resp);
  }

 private:
  // Whether the answer's status line is overdue: more than limit since the
  // request went out (libcurl's pre-transfer mark) with none seen yet.
  static bool HeaderOverdue(CURL* h, std::chrono::milliseconds limit, Sink& sink,
                            std::optional<std::chrono::steady_clock::time_point>& sent) {
    if (limit.count() <= 0 || sink.got_status) return false;
    auto now = std::chrono::steady_clock::now();
    if (!sent) {
      curl_off_t pre = 0;
      Curl().easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre <= 0) return false;
      sent = now;
    }
    if (now - *sent <= limit) return false;
    sink.header_timeout = true;
    return true;
  }

  // Runs the transfer on this thread until it ends or c does, or the status
  // line is overdue.
  static errors::Status Perform(const ctx::Context& c, CURLM* multi, CURL* h,
                                std::chrono::milliseconds header_limit, Sink& sink) {
    std::optional<std::chrono::steady_clock::time_point> sent;
    if (Curl().multi_add_handle(multi, h) != CURLM_OK) {
      return errors::Fail(errors::New("libcurl: cannot start the transfer"));
    }
    auto done_fd = c.DoneFd();
    curl_waitfd extra{};
    int nextra = 0;
    if (done_fd && *done_fd >= 0) {
      extra.fd = *done_fd;
      extra.events = CURL_WAIT_POLLIN;
      nextra = 1;
    }
    int running = 1;
    CURLcode result = CURLE_OK;
    while (true) {
      CURLMcode mc = Curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        Curl().multi_remove_handle(multi, h);
        return errors::Fail(errors::New(Curl().multi_strerror(mc)));
      }
      if (running == 0) break;
      if (c.Done()) {
        Curl().multi_remove_handle(multi, h);
        return errors::Fail(c.Err());
      }
      if (HeaderOverdue(h, header_limit, sink, sent)) {
        Curl().multi_remove_handle(multi, h);
        return errors::Fail(errors::New("timeout awaiting response headers"));
      }
      int wait = kPollMillis;
      if (header_limit.count() > 0 && !sink.got_status) {
        wait = static_cast<int>(std::min<int64_t>(kPollMillis, header_limit.count() / 4 + 1));
      }
      mc = Curl().multi_poll(multi, nextra ? &extra : nullptr, static_cast<unsigned>(nextra), wait,
                             nullptr);
      if (mc != CURLM_OK) {
        Curl().multi_remove_handle(multi, h);
        return errors::Fail(errors::New(Curl().multi_strerror(mc)));
      }
      if (c.Done()) {
        Curl().multi_remove_handle(multi, h);
        return errors::Fail(c.Err());
      }
    }
    int left = 0;
    while (CURLMsg* m = Curl().multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h) result = m->data.result;
    }
    Curl().multi_remove_handle(multi, h);
    sink.result = result;
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
      return errors::Fail(
          errors::Wrap(Curl().easy_strerror(result), {ErrServerCertificateNotVerified()}));
    }
    if (result != CURLE_OK) return errors::Fail(errors::New(Curl().easy_strerror(result)));
    return {};
  }

  // The share of a request trusting roots. A connection or TLS session is
  // reused only under the store it was verified with: libcurl compares the
  // roots it was handed as text, but not the store each new connection is
  // handed (trust_store.h), nor a folder's state. So a request whose store
  // differs from the last one's gets a share of its own, with the cookies
  // carried over, and the old one goes with the last request that holds it.
  errors::Result<std::shared_ptr<Shared>> ShareFor(const std::optional<Roots>& roots) {
    std::lock_guard lock(mu_);
    if (!trusts_) {
      trusts_ = roots;
      return shared_;
    }
    if (SameTrust(*trusts_, roots)) return shared_;
    auto next = std::make_shared<Shared>();
    if (next->Handle() == nullptr) {
      return errors::Fail(errors::New("libcurl: cannot make a share handle"));
    }
    CarryCookies(*shared_, *next);
    shared_ = std::move(next);
    trusts_ = roots;
    return shared_;
  }

  const ClientOptions opts_;
  std::mutex mu_;
  std::shared_ptr<Shared> shared_;
  // The trust of shared_'s connections and sessions, once a request chose it.
  std::optional<std::optional<Roots>> trusts_;
};

}  // namespace

VDK_DEFINE_SENTINEL(ErrServerCertificateNotVerified, "server certificate not verified")

errors::Result<std::shared_ptr<Transport>> NewClient(ClientOptions options) {
  if (auto lib = detail::LoadLibCurl(); !lib) return errors::Fail(lib.error());
  auto c = std::make_shared<CurlClient>(std::move(options));
  if (!c->Ok()) return errors::Fail(errors::New("libcurl: cannot make a share handle"));
  return std::shared_ptr<Transport>(std::move(c));
}

}  // namespace curlhttp
