// PEM blocks: RFC 7468 text with the RFC 1421 headers of the traditional
// encrypted key form.

#include <cstdint>

#include "base64/base64.h"
#include "keyutil/keyutil.h"
#include "text/hex.h"

namespace keyutil {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kProcTypeHeader = "Proc-Type";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The line starting at *pos (without its line feed); advances *pos past it.
std::string_view NextLine(std::string_view data, size_t* pos) {
  size_t eol = data.find('\n', *pos);
  std::string_view line;
  if (eol == std::string_view::npos) {
    line = data.substr(*pos);
    *pos = data.size();
  } else {
    line = data.substr(*pos, eol - *pos);
    *pos = eol + 1;
  }
  return line;
}

// Where the last search for an END line started and what it found, so that
// text with many BEGIN lines is still read in linear time.
struct EndSearch {
  size_t from = 0;
  size_t found = std::string_view::npos;
  bool searched = false;
};

// The first END line at or after pos (a line start), or npos.
size_t FindEnd(std::string_view data, size_t pos, EndSearch& memo) {
  // No END line lies between the memo's start and what it found.
  if (memo.searched && memo.from <= pos &&
      (memo.found == std::string_view::npos || memo.found >= pos)) {
    return memo.found;
  }
  size_t end = pos;
  while (true) {
    end = data.find(kEnd, end);
    if (end == std::string_view::npos || end == pos || data[end - 1] == '\n') break;
    ++end;
  }
  memo = {pos, end, true};
  return end;
}

// The block whose BEGIN line starts at begin, and the offset after its END
// line; nullopt when it is malformed.
std::optional<std::pair<PEMBlock, size_t>> ParseBlockAt(std::string_view data, size_t begin,
                                                        EndSearch& memo) {
  size_t pos = begin + kBegin.size();
  std::string_view type_line = Trim(NextLine(data, &pos));
  if (!type_line.ends_with(kDashes)) return std::nullopt;
  PEMBlock block;
  block.Type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

  // Headers: "Name: value" lines up to the first line without a colon; a
  // blank line ends them and is skipped.
  while (pos < data.size()) {
    size_t line_start = pos;
    std::string_view line = NextLine(data, &pos);
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
      if (block.Headers.empty()) pos = line_start;
      break;
    }
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos || trimmed.starts_with(kDashes)) {
      pos = line_start;
      break;
    }
    block.Headers.emplace_back(std::string(Trim(trimmed.substr(0, colon))),
                               std::string(Trim(trimmed.substr(colon + 1))));
  }

  // The first END line after the body must name the same type.
  size_t end = FindEnd(data, pos, memo);
  if (end == std::string_view::npos) return std::nullopt;
  size_t after = end;
  std::string_view end_line = Trim(NextLine(data, &after));
  std::string expected = std::string(kEnd) + block.Type + std::string(kDashes);
  if (end_line != expected) return std::nullopt;

  std::string body;
  for (char c : data.substr(pos, end - pos)) {
    if (!IsSpace(c)) body += c;
  }
  auto bytes = base64::DecodeStd(body);
  if (!bytes) return std::nullopt;
  block.Bytes = std::move(*bytes);
  return std::make_pair(std::move(block), after);
}

void AppendHeader(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

}  // namespace

const std::string* PEMBlock::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::optional<std::pair<PEMBlock, std::string_view>> DecodePEM(std::string_view data) {
  size_t from = 0;
  EndSearch memo;
  while (true) {
    size_t begin = data.find(kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    from = begin + 1;
    if (begin > 0 && data[begin - 1] != '\n') continue;
    if (auto parsed = ParseBlockAt(data, begin, memo)) {
      return std::make_pair(std::move(parsed->first), data.substr(parsed->second));
    }
    if (memo.searched && memo.found == std::string_view::npos) return std::nullopt;
  }
}

std::string EncodePEM(const PEMBlock& block) {
  std::string out;
  out.reserve(block.Bytes.size() * 4 / 3 + 128);
  out += kBegin;
  out += block.Type;
  out += "-----\n";
  if (!block.Headers.empty()) {
    // Readers of the traditional form expect Proc-Type first.
    for (const auto& [k, v] : block.Headers) {
      if (k == kProcTypeHeader) AppendHeader(out, k, v);
    }
    for (const auto& [k, v] : block.Headers) {
      if (k != kProcTypeHeader) AppendHeader(out, k, v);
    }
    out += '\n';
  }
  std::string body = base64::EncodeStd(block.Bytes);
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += kEnd;
  out += block.Type;
  out += "-----\n";
  return out;
}

std::string GenPEM(std::string_view der, std::string_view type) {
  return EncodePEM(PEMBlock{std::string(type), {}, std::string(der)});
}

std::string BytesToFingerprint(std::string_view bytes) { return text::HexEncode(bytes, ':'); }

}  // namespace keyutil
