// PtyProgram runs a program of the tests on a fresh pseudo-terminal that is
// its controlling terminal ("/dev/tty" is the terminal), or in a session of
// its own without any controlling terminal. The test reads what the program
// writes to the terminal, types into it, and reads the "key=value" lines the
// program reports on descriptor 3. The program's standard output and
// standard error go to a file, not the terminal, so the transcript holds
// only what was written to the terminal itself.
//
// The terminal starts with the usual settings of a new one except that
// output is not post-processed (no "\n" to "\r\n"), so the transcript holds
// the written bytes exactly. The test keeps the terminal open beside the
// program, so its settings can be read (stty -g) after the program ended.
// Used from the test's thread; the destructor kills a program still running
// and everything the program started, wherever it went (see
// process_mark.h), and reaps the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/process_mark.h"
#include "testing/temp_dir.h"

namespace vdktest {

// Built with the setters: PtyOptions().Unset("HXV_TOKEN").Set("A=1").
struct PtyOptions {
  // False: a new session without a controlling terminal (setsid alone).
  bool controlling_terminal = true;
  // "KEY=VALUE" entries set in the program's environment, and names removed.
  std::vector<std::string> set_env;
  std::vector<std::string> unset_env;
  // stty arguments applied to the terminal before the program starts (after
  // the byte-exact output setting), e.g. {"igncr"}.
  std::vector<std::string> stty;

  PtyOptions& WithoutTerminal() {
    controlling_terminal = false;
    return *this;
  }
  PtyOptions& Set(std::string key_value) {
    set_env.push_back(std::move(key_value));
    return *this;
  }
  PtyOptions& Stty(std::vector<std::string> args) {
    stty = std::move(args);
    return *this;
  }
  PtyOptions& Unset(std::string key) {
    unset_env.push_back(std::move(key));
    return *this;
  }
};

class PtyProgram {
 public:
  // Starts path with args. A failure to start records a test failure and
  // leaves an object whose reads come back empty.
  PtyProgram(const std::string& path, const std::vector<std::string>& args,
             const PtyOptions& opts = {});
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  // Reads terminal output until the transcript contains want; false when
  // bound passes first.
  bool WaitFor(std::string_view want,
               std::chrono::milliseconds bound = std::chrono::milliseconds(20000));
  // Everything the program wrote to the terminal so far (as read by WaitFor
  // and Finish).
  const std::string& Transcript() const { return transcript_; }
  // Writes bytes as if typed.
  void Type(std::string_view bytes);
  // Sets the terminal's window size; the program's foreground process group
  // gets SIGWINCH, as when the user resizes the window.
  void Resize(unsigned short rows, unsigned short cols);
  // Closes the test's side of the terminal: the program's reads fail and its
  // session gets SIGHUP.
  void HangUp();
  // Sends sig to the program, as another process of the user would.
  void Signal(int sig);

  // Reads report lines until one with key has come whole; false when bound
  // passes or the report ends first. Finish still returns every line.
  bool WaitForReport(std::string_view key,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(20000));
  // Reads the report lines until the program closes descriptor 3, then waits
  // for it to end and reads the rest of the terminal output. Returns the
  // lines in order as (key, value), the value as written (quoted).
  std::vector<std::pair<std::string, std::string>> Finish(
      std::chrono::milliseconds bound = std::chrono::milliseconds(20000));
  // The program's process id, which is also its session's and process
  // group's; -1 when it did not start.
  pid_t Pid() const { return pid_; }
  // The wait status (as waitpid gives it) once Finish or Wait ran.
  int Status() const { return status_; }
  // Waits for the program to end, up to bound; false when it is still
  // running.
  bool Wait(std::chrono::milliseconds bound = std::chrono::milliseconds(20000));

  // The terminal's settings as "stty -g" prints them; empty without a
  // terminal.
  std::string Stty() const;
  // Stty() as it was before the program started.
  const std::string& InitialStty() const { return initial_stty_; }
  // What the program wrote to standard output and standard error.
  std::string Output() const;

 private:
  void Drain(int timeout_ms);
  // Reads what the report holds now or by end_ms; false at its end or then.
  bool ReadReport(int64_t end_ms);

  TempDir dir_;
  ProcessMark mark_;  // in the program's environment; the program a root
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;  // kept open so the terminal outlives the program
  int report_ = -1;
  std::string slave_name_;
  std::string transcript_;
  std::string report_text_;
  std::string initial_stty_;
  int status_ = -1;
};

// The value of the first report line with key; nothing when absent.
std::optional<std::string> Find(const std::vector<std::pair<std::string, std::string>>& lines,
                                std::string_view key);

}  // namespace vdktest
