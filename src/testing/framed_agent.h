// FramedAgent: a fake local agent for tests, on a Unix socket in a temp
// directory, speaking the framed-message format in raw bytes (so it shares
// no code with the client under test). For each connection it reads one
// record (a length-prefixed header and body), keeps it, and answers with
// the scripted bytes, or holds the connection open without a word. One
// connection is served at a time, on the agent's own thread; the other
// members are safe from the test's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sysfd/sysfd.h"

namespace vdktest {

class FramedAgent {
 public:
  // A record as the format writes it: the header carries type_id (empty
  // for 0), body is an encoded message.
  static std::string Record(uint64_t type_id, const std::string& body);

  // Listens on <dir>/<name>.sock; a failure is a test failure.
  FramedAgent(const std::filesystem::path& dir, const std::string& name);
  // Stops serving and joins the agent's thread.
  ~FramedAgent();
  FramedAgent(const FramedAgent&) = delete;
  FramedAgent& operator=(const FramedAgent&) = delete;

  // What later connections are answered with; nullopt: nothing, ever.
  void Answer(std::optional<std::string> bytes);
  const std::string& Path() const { return path_; }
  // How many connections were accepted.
  int Connections() const { return connections_; }
  // The records received, as (header bytes, body bytes), oldest first.
  std::vector<std::pair<std::string, std::string>> Received() const;

 private:
  void Serve();
  // Reads one length-prefixed part; false when the peer left or the agent
  // stops.
  bool ReadPart(int fd, std::string& out);
  bool ReadFull(int fd, char* p, size_t n);

  std::string path_;
  sysfd::Fd listen_;
  sysfd::Fd stop_;  // an eventfd, readable once the agent stops
  mutable std::mutex mu_;
  std::optional<std::string> answer_;
  std::vector<std::pair<std::string, std::string>> received_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace vdktest
