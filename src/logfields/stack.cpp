#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "logfields/logfields.h"

namespace logfields {
namespace {

constexpr int kMaxFrames = 64;
// Written where a frame's source file and line are unknown.
constexpr std::string_view kUnknownFile = "??";
constexpr int kUnknownLine = 0;

// The function holding the return address pc: its demangled name from the
// dynamic symbol table, else the object and offset so the frame can be
// resolved offline, else "??".
std::string FunctionName(uintptr_t pc) {
  // A return address points after its call; step back into the call so a
  // call that ends a function is not put in the next one.
  const auto* where = reinterpret_cast<const void*>(pc - 1);
  Dl_info info{};
  if (dladdr(where, &info) == 0) return "??";
  if (info.dli_sname != nullptr) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
  }
  if (info.dli_fname != nullptr) {
    return fmt::format("{}+{:#x}", info.dli_fname,
                       pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
  }
  return "??";
}

}  // namespace

slog::Attr Stack() {
  // Frames above the caller's (Stack itself, and a sanitizer's wrapper of
  // backtrace when there is one) are found by the return address into the
  // caller and skipped; a few extra slots leave room for them.
  constexpr int kSlack = 8;
  void* pcs[kMaxFrames + kSlack];
  const int n = backtrace(pcs, kMaxFrames + kSlack);
  const void* into_caller = __builtin_return_address(0);
  int first = 0;
  while (first < n && pcs[first] != into_caller) ++first;
  if (first == n) first = n > 0 ? 1 : 0;  // not found: skip only Stack's own frame
  const int last = std::min(n, first + kMaxFrames);
  std::string out;
  for (int i = first; i < last; ++i) {
    out += fmt::format("{}\n\t{}:{}\n", FunctionName(reinterpret_cast<uintptr_t>(pcs[i])),
                       kUnknownFile, kUnknownLine);
  }
  return slog::String(std::string(kStackKey), std::move(out));
}

}  // namespace logfields
