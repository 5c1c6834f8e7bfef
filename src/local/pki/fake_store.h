// An in-memory LocalStore for tests: buckets of text entries, with a switch
// that makes every call fail with a given error. Used from one thread.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "local/pki/pki.h"

namespace local::pki {

class FakeStore : public LocalStore {
 public:
  // Adds the bucket (empty) when missing.
  void AddBucket(std::string_view bucket) { buckets_[std::string(bucket)]; }
  // Every later call fails with err (nil: calls work again).
  void FailWith(errors::Error err) { fail_ = std::move(err); }
  int Gets() const { return gets_; }

  errors::Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    ++gets_;
    auto b = Find(bucket);
    if (!b) return errors::Fail(b.error());
    auto it = (*b)->find(std::string(key));
    return it == (*b)->end() ? std::string() : it->second;
  }
  errors::Result<bool> IsSet(std::string_view bucket, std::string_view key) override {
    auto b = Find(bucket);
    if (!b) return errors::Fail(b.error());
    return (*b)->contains(std::string(key));
  }
  errors::Result<std::vector<std::string>> ListKeys(std::string_view bucket) override {
    auto b = Find(bucket);
    if (!b) return errors::Fail(b.error());
    std::vector<std::string> keys;
    for (const auto& [k, v] : **b) keys.push_back(k);
    return keys;
  }
  errors::Status Set(std::string_view bucket, std::string_view key,
                     std::string_view value) override {
    if (fail_) return errors::Fail(fail_);
    buckets_[std::string(bucket)][std::string(key)] = std::string(value);
    return {};
  }
  errors::Status Unset(std::string_view bucket, std::string_view key) override {
    auto b = Find(bucket);
    if (!b) return errors::Fail(b.error());
    (*b)->erase(std::string(key));
    return {};
  }
  errors::Status Close() override { return {}; }

 private:
  using Bucket = std::map<std::string, std::string, std::less<>>;
  errors::Result<Bucket*> Find(std::string_view bucket) {
    if (fail_) return errors::Fail(fail_);
    auto it = buckets_.find(bucket);
    if (it == buckets_.end()) return errors::Fail(ErrNoDBBucket());
    return &it->second;
  }

  std::map<std::string, Bucket, std::less<>> buckets_;
  errors::Error fail_;
  int gets_ = 0;
};

}  // namespace local::pki
