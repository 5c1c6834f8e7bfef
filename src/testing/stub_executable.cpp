#include "testing/stub_executable.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/failure.h"
#include "testing/files.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

// Files in a stub's data directory.
constexpr char kLogFile[] = "calls";  // one line per call: the name of its record file
constexpr char kStdoutFile[] = "stdout";
constexpr char kStderrFile[] = "stderr";
constexpr char kStdinSuffix[] = ".stdin";

// Tools the script runs by absolute path, so that it works whatever PATH the
// code under test gives it (printf is a shell builtin).
constexpr char kCat[] = "/bin/cat";
constexpr char kSh[] = "/bin/sh";
constexpr char kMktemp[] = "/bin/mktemp";

// Exit code of a stub that could not record its call; distinct from what
// canned stubs are usually told to return.
constexpr int kRecordFailedExit = 125;

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The script: take the stub's mark into its own environment, then record
// the call (argc, then each argument NUL-terminated, in a file of its own;
// then that file's name appended to the log), then behave. A script runs
// again with the mark exported, so that the mark is in the environment it
// started with, as /proc shows it, and so in every copy of the shell that
// it forks: its calls are all found, whoever ran them, and whatever they
// ran.
std::string Script(const fs::path& data, const ProcessMark& mark, bool record_stdin,
                   std::string_view behaviour) {
  std::string fail = " || exit " + std::to_string(kRecordFailedExit) + "\n";
  std::string s = "#!/bin/sh\n# Test stub written by vdktest: records each call, then answers.\n";
  s += "[ -n \"${" + mark.Name() + "-}\" ] || { " + mark.Entry() + "; export " + mark.Name() +
       "; exec " + kSh + " \"$0\" \"$@\"; }\n";
  s += "vdkstub_data=" + ShellQuote(data.string()) + "\n";
  s += "vdkstub_rec=$(" + std::string(kMktemp) + " \"$vdkstub_data/call.XXXXXX\")" + fail;
  s += "{ printf '%d\\n' \"$#\"; for vdkstub_arg in \"$@\"; do printf '%s\\000' \"$vdkstub_arg\"; "
       "done; } >\"$vdkstub_rec\"" +
       fail;
  if (record_stdin)
    s += std::string(kCat) + " >\"$vdkstub_rec" + std::string(kStdinSuffix) + "\"" + fail;
  s += "printf '%s\\n' \"${vdkstub_rec##*/}\" >>\"$vdkstub_data/" + std::string(kLogFile) + "\"" +
       fail;
  s += "unset vdkstub_data vdkstub_rec vdkstub_arg\n";
  s += behaviour;
  if (!behaviour.empty() && behaviour.back() != '\n') s += "\n";
  return s;
}

// Splits s at its first '\n'; returns false when there is none.
bool TakeLine(std::string_view& s, std::string_view& line) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return false;
  line = s.substr(0, nl);
  s.remove_prefix(nl + 1);
  return true;
}

}  // namespace

StubExecutable::StubExecutable(fs::path path, std::string_view body) : path_(std::move(path)) {
  WriteFile(path_, Script(data_.Path(), mark_, false, body), 0755);
}

StubExecutable::StubExecutable(fs::path path, const CannedStub& canned) : path_(std::move(path)) {
  WriteFile(data_.Path() / kStdoutFile, canned.stdout_text);
  WriteFile(data_.Path() / kStderrFile, canned.stderr_text);
  std::string behaviour = std::string(kCat) + " " +
                          ShellQuote((data_.Path() / kStdoutFile).string()) + "\n" + kCat + " " +
                          ShellQuote((data_.Path() / kStderrFile).string()) + " >&2\n" + "exit " +
                          std::to_string(canned.exit_code) + "\n";
  WriteFile(path_, Script(data_.Path(), mark_, canned.record_stdin, behaviour), 0755);
}

// Every call still running ends, with every program it ran, before the
// script and its folder go: the code under test may start a stub and not
// wait for it (a browser opener), and a call, or a program it left running
// (mktemp making its record, cat taking its stdin, a program started in
// the background or in a session of its own), would write into the data
// folder while the folder goes, and outlive the test. The test is over, so
// nothing reads what such a call would have said.
StubExecutable::~StubExecutable() {
  if (path_.empty()) return;
  mark_.EndAll();
  unlink(path_.c_str());
}

StubExecutable::StubExecutable(StubExecutable&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      data_(std::move(other.data_)),
      mark_(std::move(other.mark_)) {}

StubExecutable& StubExecutable::operator=(StubExecutable&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      mark_.EndAll();
      unlink(path_.c_str());
    }
    path_ = std::exchange(other.path_, {});
    data_ = std::move(other.data_);
    mark_ = std::move(other.mark_);
  }
  return *this;
}

std::vector<StubExecutable::Record> StubExecutable::Records() const {
  std::vector<Record> out;
  std::error_code ec;
  if (!fs::exists(data_.Path() / kLogFile, ec)) return out;  // never called
  std::string log = ReadFile(data_.Path() / kLogFile);
  std::string_view rest = log;
  std::string_view name;
  std::string argv0 = path_.filename().string();
  while (TakeLine(rest, name)) {
    fs::path rec_path = data_.Path() / std::string(name);
    std::string rec = ReadFile(rec_path);
    std::string_view r = rec;
    std::string_view count_text;
    char* end = nullptr;
    std::string count_str;
    if (TakeLine(r, count_text)) count_str = std::string(count_text);
    unsigned long argc = std::strtoul(count_str.c_str(), &end, 10);
    Record record;
    record.argv.push_back(argv0);
    bool ok = !count_str.empty() && end != nullptr && *end == '\0';
    for (unsigned long i = 0; ok && i < argc; ++i) {
      size_t nul = r.find('\0');
      if (nul == std::string_view::npos) {
        ok = false;
        break;
      }
      record.argv.emplace_back(r.substr(0, nul));
      r.remove_prefix(nul + 1);
    }
    if (!ok || !r.empty()) {
      detail::RecordFailure("StubExecutable: malformed call record " + rec_path.string());
      break;
    }
    fs::path stdin_path = rec_path;
    stdin_path += kStdinSuffix;
    if (fs::exists(stdin_path, ec)) record.stdin_data = ReadFile(stdin_path);
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<std::vector<std::string>> StubExecutable::Calls() const {
  std::vector<std::vector<std::string>> out;
  for (Record& r : Records()) out.push_back(std::move(r.argv));
  return out;
}

std::vector<std::vector<std::string>> StubExecutable::WaitForCalls(size_t n) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto calls = Calls();
  while (calls.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    calls = Calls();
  }
  return calls;
}

std::vector<std::string> StubExecutable::Stdins() const {
  std::vector<std::string> out;
  for (Record& r : Records()) out.push_back(std::move(r.stdin_data));
  return out;
}

StubPath::StubPath() {
  fs::path bin = Dir();
  std::error_code ec;
  if (!fs::create_directory(bin, ec)) {
    detail::RecordFailure("StubPath: mkdir " + bin.string() + ": " + ec.message());
  }
  const char* old = std::getenv("PATH");
  // With PATH unset, exec searches a built-in default; keep those directories.
  std::string rest = old != nullptr ? old : "/usr/bin:/bin";
  path_env_.emplace("PATH", rest.empty() ? bin.string() : bin.string() + ":" + rest);
}

fs::path StubPath::StubFile(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    detail::RecordFailure("StubPath: not a plain program name: \"" + std::string(name) + "\"");
    return dir_.Path() / "not-on-path";
  }
  return Dir() / std::string(name);
}

StubExecutable& StubPath::Add(std::string_view name, std::string_view body) {
  fs::path file = StubFile(name);
  stubs_.erase(std::string(name));  // removes the old script before the new one is written
  return stubs_.emplace(std::string(name), StubExecutable(file, body)).first->second;
}

StubExecutable& StubPath::Add(std::string_view name, const CannedStub& canned) {
  fs::path file = StubFile(name);
  stubs_.erase(std::string(name));
  return stubs_.emplace(std::string(name), StubExecutable(file, canned)).first->second;
}

}  // namespace vdktest
