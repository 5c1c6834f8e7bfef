// The structured logger: the front end that the program's code logs through.
// A Logger turns a call such as
//   logger.Error("CLI Action failed", logfields::Error(err), slog::String("action", name));
// into a Record (time, level, message, attributes) and hands it to its
// Handler, which decides where records go (the rotating log files, standard
// error, or memory in tests). Loggers are cheap values; copy them freely.
//
// Every operation here is safe from any thread at once. Handlers must be
// thread-safe too, since one handler serves every copy of a Logger.
//
// The process-wide Default() logger discards everything until the logging
// set-up installs a real one with SetDefault(): a command-line tool prints
// nothing on the terminal unless asked to.
#pragma once

#include <concepts>
#include <memory>
#include <ranges>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "slog/value.h"

namespace slog {

// Severity of a record. Values between the named ones are allowed and
// order as their numbers do.
enum class Level : int {
  kDebug = -4,
  kInfo = 0,
  kWarn = 4,
  kError = 8,
};

// "DEBUG", "INFO", "WARN" or "ERROR"; a level between two names is written
// as the lower name with its distance from it: "INFO+2", "DEBUG-1".
std::string LevelName(Level level);

struct Record {
  TimePoint time;  // the default (epoch) value means "no time"
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;      // never holds the empty attribute
  std::source_location source;  // where the log call was written

  // The first attribute with this key, or null when there is none.
  const Attr* Find(std::string_view key) const;
};

// Receives the records of the Loggers built on it. Handlers are owned by
// std::shared_ptr (make them with std::make_shared): WithAttrs hands out
// handlers that share this one.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;

  // Whether a record at this level would be handled. Loggers skip building
  // records that no one wants.
  virtual bool Enabled(Level level) const = 0;

  // Handles one record. Returns the error of writing it out; loggers drop
  // that error, since there is nowhere left to report it.
  virtual errors::Status Handle(const Record& record) = 0;

  // A handler that adds these attributes before each record's own. The
  // default wraps this handler; handlers that can pre-render attributes
  // override it.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs);
};

// The message of a log call, together with the place it was written. Made
// implicitly from any text at the call site.
template <class S>
concept MessageText = std::convertible_to<const S&, std::string_view>;

struct Message {
  template <MessageText S>
  Message(const S& s,  // NOLINT(google-explicit-constructor): call sites pass plain text
          std::source_location where = std::source_location::current())
      : text(s), source(where) {}

  std::string_view text;
  std::source_location source;
};

// What a log call accepts after the message: attributes, and ranges of them
// (such as the list that logfields::WithProxyEnv returns).
template <class T>
concept AttrRange = std::ranges::input_range<const T> &&
                    std::convertible_to < std::ranges::range_reference_t<const T>,
const Attr& > ;
template <class T>
concept AttrArg = std::convertible_to<const T&, Attr> || AttrRange<T>;

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  // A logger on this handler; a null handler discards everything.
  explicit Logger(std::shared_ptr<Handler> handler);

  const std::shared_ptr<Handler>& handler() const { return handler_; }

  // A logger that adds these attributes to every record it logs.
  template <AttrArg... A>
  Logger With(const A&... attrs) const {
    return WithAttrs(Collect(attrs...));
  }
  Logger WithAttrs(std::vector<Attr> attrs) const;

  bool Enabled(Level level) const { return handler_->Enabled(level); }

  template <AttrArg... A>
  void Debug(Message msg, const A&... attrs) const {
    Log(Level::kDebug, msg, attrs...);
  }
  template <AttrArg... A>
  void Info(Message msg, const A&... attrs) const {
    Log(Level::kInfo, msg, attrs...);
  }
  template <AttrArg... A>
  void Warn(Message msg, const A&... attrs) const {
    Log(Level::kWarn, msg, attrs...);
  }
  template <AttrArg... A>
  void Error(Message msg, const A&... attrs) const {
    Log(Level::kError, msg, attrs...);
  }
  template <AttrArg... A>
  void Log(Level level, Message msg, const A&... attrs) const {
    if (!Enabled(level)) return;
    LogAttrs(level, msg, Collect(attrs...));
  }

  // Logs a record with these attributes; empty attributes are left out.
  void LogAttrs(Level level, Message msg, std::vector<Attr> attrs) const;

 private:
  template <AttrArg... A>
  static std::vector<Attr> Collect(const A&... attrs) {
    std::vector<Attr> out;
    out.reserve(sizeof...(A));
    (Append(out, attrs), ...);
    return out;
  }
  template <AttrArg A>
  static void Append(std::vector<Attr>& out, const A& a) {
    if constexpr (std::convertible_to<const A&, Attr>) {
      out.push_back(a);
    } else {
      for (const Attr& x : a) out.push_back(x);
    }
  }

  std::shared_ptr<Handler> handler_;
};

// The process-wide logger: a copy of the one last given to SetDefault, or a
// logger that discards everything when none was.
Logger Default();
void SetDefault(Logger logger);

}  // namespace slog
