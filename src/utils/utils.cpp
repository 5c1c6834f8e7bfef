#include "utils/utils.h"

#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <random>

#include "ctx/ctx.h"
#include "duration/duration.h"
#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "rpcstatus/rpcstatus.h"
#include "stream/stream.h"
#include "text/text.h"
#include "text/utf8.h"
#include "timestamp/local.h"

namespace utils {

errors::Status CheckAccountStatusDetail(const std::string* status, std::string_view user) {
  if (status == nullptr) {
    return errors::Fail(
        errors::New("unable to reveal password, account status details not available"));
  }
  struct Refusal {
    std::string_view status;
    std::string_view format;
  };
  static constexpr Refusal kRefusals[] = {
      {"PENDING", "unable to reveal password, account %q is in a pending state"},
      {"ROTATING", "unable to reveal password, account %q password rotation in progress"},
      {"CREATION_FAILED", "unable to reveal password, account %q failed to be created"},
      {"ROTATION_FAILED", "unable to reveal password, account %q password rotation failed"},
      {"MISSING_PASSWORD", "unable to reveal password, account %q does not have a password"},
  };
  for (const auto& r : kRefusals) {
    if (*status == r.status) return errors::Fail(errors::Errorf(r.format, user));
  }
  return {};
}

bool IsClosedConnError(const errors::Error& err) {
  if (!err) return false;
  for (const errors::Error* end : {&stream::ErrEOF(), &stream::ErrUnexpectedEOF(),
                                   &stream::ErrClosedPipe(), &ctx::Canceled()}) {
    if (errors::Is(err, *end)) return true;
  }
  if (auto code = rpcstatus::CodeOf(err)) {
    using rpcstatus::Code;
    return *code == Code::kCanceled || *code == Code::kDeadlineExceeded ||
           *code == Code::kAborted || *code == Code::kInternal || *code == Code::kUnavailable;
  }
  return err.Message().find("use of closed network connection") != std::string::npos;
}

bool IsContextCanceledError(const errors::Error& err) {
  if (!err) return false;
  if (errors::Is(err, ctx::Canceled())) return true;
  return rpcstatus::CodeOf(err) == rpcstatus::Code::kCanceled;
}

std::string UnixShellJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += '\'';
    std::string_view rest = args[i];
    while (!rest.empty()) {
      text::DecodedRune r = text::DecodeRune(rest);
      if (!r.valid) {
        text::AppendRune(out, text::kRuneError);
      } else if (r.rune == '\'') {
        out += "'\\''";
      } else {
        out.append(rest.substr(0, r.width));
      }
      rest.remove_prefix(r.width);
    }
    out += '\'';
  }
  return out;
}

namespace {

// Generators not in use. Each call takes one out, so a generator serves one
// call at a time, and makes a new one when none is free.
class GeneratorPool {
 public:
  std::unique_ptr<std::mt19937_64> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto g = std::move(free_.back());
        free_.pop_back();
        return g;
      }
    }
    return std::make_unique<std::mt19937_64>(Seed());
  }
  void Put(std::unique_ptr<std::mt19937_64> g) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(g));
  }

 private:
  static uint64_t Seed() {
    unsigned char b[8];
    size_t got = 0;
    while (got < sizeof b) {
      ssize_t n = getrandom(b + got, sizeof b - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        logfields::Fatal(slog::Default(), "reading the system random source failed",
                         logfields::Error(errors::FromErrno(errno)));
      }
      got += static_cast<size_t>(n);
    }
    uint64_t seed = 0;
    for (int i = 7; i >= 0; --i) seed = (seed << 8) | b[i];  // little-endian
    return seed;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<std::mt19937_64>> free_;
};

GeneratorPool& Pool() {
  static GeneratorPool* pool = new GeneratorPool();  // never destroyed: used during exit
  return *pool;
}

}  // namespace

std::string RandString(size_t n) {
  auto gen = Pool().Get();
  std::uniform_int_distribution<size_t> index(0, kRandAlphabet.size() - 1);
  std::string out(n, '\0');
  for (char& c : out) c = kRandAlphabet[index(*gen)];
  Pool().Put(std::move(gen));
  return out;
}

std::chrono::nanoseconds Random(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  if (max <= min) return min;
  auto gen = Pool().Get();
  std::uniform_int_distribution<int64_t> draw(0, (max - min).count() - 1);
  std::chrono::nanoseconds out = min + std::chrono::nanoseconds(draw(*gen));
  Pool().Put(std::move(gen));
  return out;
}

std::string ConvertUTCToLocalAndFormat(const timestamp::Time& t) {
  timestamp::Time local = timestamp::Local(t);
  auto text = local.FormatRFC3339Seconds();
  return text ? *text : local.String();
}

std::string GetFormattedLocalTimeRemaining(const Clock& now, const timestamp::Time& t) {
  using std::chrono::seconds;
  // One reading of the clock, so the comparison and the span agree.
  const timestamp::Time current = now();
  if (current > t) {
    return "Expired " + text::FormatDuration(duration::Round(current.Sub(t), seconds(1)).count()) +
           " ago";
  }
  return "Valid for " + text::FormatDuration(duration::Round(t.Sub(current), seconds(1)).count());
}

}  // namespace utils
