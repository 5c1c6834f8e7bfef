#include "pathutil/pathutil.h"

namespace pathutil {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Where ".." may no longer back up: past the root, or past leading ".."
  // elements of a relative path.
  size_t dotdot = out.size();
  size_t r = 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += p;
  }
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

std::string Dir(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // trailing slashes
  while (end > 0 && path[end - 1] != '/') --end;  // the last element
  if (end == 0) return path.empty() || path[0] != '/' ? "." : "/";
  while (end > 1 && path[end - 1] == '/') --end;  // slashes before it
  return std::string(path.substr(0, end));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  return std::string(path.substr(start, end - start));
}

}  // namespace pathutil
