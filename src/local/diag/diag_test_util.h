// Test support of the diagnostics tests: archives read back (by Python's
// zipfile), a device whose gathering the test decides, and a scoped
// working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "local/device/device.h"
#include "testing/zip_entries.h"

namespace local::diag::testutil {

using Entry = vdktest::ZipEntry;
inline std::vector<Entry> ReadZip(const std::string& path) { return vdktest::ZipEntries(path); }
inline std::vector<std::string> Names(const std::vector<Entry>& e) { return vdktest::ZipNames(e); }
inline const Entry* Find(const std::vector<Entry>& e, std::string_view name) {
  return vdktest::FindZipEntry(e, name);
}

// A device that answers Gather with fail (when set) and JSON with doc.
class FakeDevice final : public local::device::Device {
 public:
  FakeDevice(std::string doc, errors::Error fail) : doc_(std::move(doc)), fail_(std::move(fail)) {}
  bool CanAutoEnroll() const override { return false; }
  std::shared_ptr<local::device::CloudMetadata> CloudMetadata() const override { return nullptr; }
  errors::Status Gather(const ctx::Context&, local::device::GatherMode mode) override {
    gathered_mode = mode;
    if (fail_) return errors::Fail(fail_);
    return {};
  }
  errors::Result<std::string> JSON() const override { return doc_; }
  errors::Result<std::string> JSONStable() override { return doc_; }
  errors::Result<local::device::Object> OSInfo(const ctx::Context&) override {
    return local::device::Object{};
  }
  local::device::GatherMode gathered_mode = local::device::GatherModeUnset;

 private:
  std::string doc_;
  errors::Error fail_;
};

// A factory of FakeDevice; fail set makes every gathering fail.
inline std::function<std::unique_ptr<local::device::Device>(local::device::Options)> FakeDevices(
    std::string doc = R"({"hostname":"h","os":{"type":"linux"}})", errors::Error fail = {}) {
  return [doc, fail](local::device::Options) { return std::make_unique<FakeDevice>(doc, fail); };
}

// Makes dir the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace local::diag::testutil
