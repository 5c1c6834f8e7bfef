// The server agent's or gateway's configuration as the device facts read it:
// values looked up by key name, a missing key (or one holding another type)
// reading as the empty value of the type asked for. Where the values come
// from is the agent's business; MapAgentConfig holds them in memory.
// Implementations must be safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace local::device {

class AgentConfigSource {
 public:
  virtual ~AgentConfigSource() = default;
  virtual std::string GetString(std::string_view key) const = 0;
  virtual int64_t GetInt(std::string_view key) const = 0;
  virtual bool GetBool(std::string_view key) const = 0;
  virtual std::vector<std::string> GetStringSlice(std::string_view key) const = 0;
  virtual std::map<std::string, std::string> GetStringMapString(std::string_view key) const = 0;
};

// A configuration held in memory, set up before it is shared.
class MapAgentConfig final : public AgentConfigSource {
 public:
  using Value = std::variant<std::string, int64_t, bool, std::vector<std::string>,
                             std::map<std::string, std::string>>;

  MapAgentConfig& Set(std::string key, Value v) {
    values_[std::move(key)] = std::move(v);
    return *this;
  }

  std::string GetString(std::string_view key) const override { return Get<std::string>(key); }
  int64_t GetInt(std::string_view key) const override { return Get<int64_t>(key); }
  bool GetBool(std::string_view key) const override { return Get<bool>(key); }
  std::vector<std::string> GetStringSlice(std::string_view key) const override {
    return Get<std::vector<std::string>>(key);
  }
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const override {
    return Get<std::map<std::string, std::string>>(key);
  }

 private:
  template <class T>
  T Get(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return T{};
    const T* v = std::get_if<T>(&it->second);
    return v != nullptr ? *v : T{};
  }

  std::map<std::string, Value, std::less<>> values_;
};

}  // namespace local::device
