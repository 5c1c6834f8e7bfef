#include "local/diag/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "pathutil/pathutil.h"

namespace local::diag {
namespace {

// A pattern element is compared in chunks: a run of "*" followed by the
// literal text (with "?", classes and escapes) up to the next "*".
struct Chunk {
  bool star = false;
  std::string_view text;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view p) {
  Chunk c;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    const char ch = p[i];
    if (ch == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.text = p.substr(0, i);
  c.rest = p.substr(i);
  return c;
}

// One possibly escaped character of a class; false when malformed.
bool ClassChar(std::string_view& chunk, char& out) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  out = chunk[0];
  chunk.remove_prefix(1);
  return !chunk.empty();  // a class must still be closed
}

// Matches chunk against the start of s. Returns the rest of s when it
// matched, nullopt when not; a malformed chunk fails.
errors::Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk,
                                                           std::string_view s) {
  bool failed = false;  // keep scanning to report a malformed pattern
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char r = 0;
        if (!failed) {
          r = s[0];
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && (chunk[0] == '^' || chunk[0] == '!')) {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int n = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && n > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char lo = 0;
          char hi = 0;
          if (!ClassChar(chunk, lo)) return errors::Fail(ErrBadPattern());
          hi = lo;
          if (!chunk.empty() && chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!ClassChar(chunk, hi)) return errors::Fail(ErrBadPattern());
          }
          if (static_cast<unsigned char>(lo) <= static_cast<unsigned char>(r) &&
              static_cast<unsigned char>(r) <= static_cast<unsigned char>(hi)) {
            match = true;
          }
          ++n;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return errors::Fail(ErrBadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sorted names in dir (without "." and ".."); empty when it cannot be read.
std::vector<std::string> ReadNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

errors::Status GlobIn(const std::string& dir, std::string_view pattern,
                      std::vector<std::string>& out) {
  if (!IsDir(dir)) return {};
  for (const std::string& n : ReadNames(dir)) {
    auto m = Match(pattern, n);
    if (!m) return errors::Fail(m.error());
    if (*m) out.push_back(pathutil::Join({dir, n}));
  }
  return {};
}

}  // namespace

const errors::Error& ErrBadPattern() {
  static const errors::Error e = errors::New("syntax error in pattern");
  return e;
}

errors::Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.text.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find('/') == std::string_view::npos;
    }
    auto t = MatchChunk(c.text, name);
    if (!t) return errors::Fail(t.error());
    if (*t && ((*t)->empty() || !pattern.empty())) {
      name = **t;
      continue;
    }
    if (c.star) {
      // Try the chunk after each possible run of the star.
      bool found = false;
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t2 = MatchChunk(c.text, name.substr(i + 1));
        if (!t2) return errors::Fail(t2.error());
        if (*t2 && (pattern.empty() && !(*t2)->empty())) continue;
        if (*t2) {
          name = **t2;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    // Report a malformed rest of the pattern even when this part failed.
    while (!pattern.empty()) {
      Chunk r = ScanChunk(pattern);
      pattern = r.rest;
      auto t3 = MatchChunk(r.text, "");
      if (!t3) return errors::Fail(t3.error());
    }
    return false;
  }
  return name.empty();
}

errors::Result<std::vector<std::string>> Glob(std::string_view pattern) {
  if (auto m = Match(pattern, ""); !m) return errors::Fail(m.error());
  const std::string p(pattern);
  std::vector<std::string> out;
  if (!HasMeta(p)) {
    if (Exists(p)) out.push_back(p);
    return out;
  }
  const size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
  // The directory part without its trailing separator ("/" stays "/").
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!HasMeta(dir)) {
    if (auto s = GlobIn(dir, file, out); !s) return errors::Fail(s.error());
    if (slash == std::string::npos) {
      for (std::string& m : out) m = m.substr(2);  // "./name" was never asked for
    }
    return out;
  }
  if (dir == p) return errors::Fail(ErrBadPattern());
  auto dirs = Glob(dir);
  if (!dirs) return errors::Fail(dirs.error());
  for (const std::string& d : *dirs) {
    if (auto s = GlobIn(d, file, out); !s) return errors::Fail(s.error());
  }
  return out;
}

}  // namespace local::diag
