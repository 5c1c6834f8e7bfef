// Reference resolution by RFC 3986, section 5.2: the strict algorithm (a
// reference with a scheme stands on its own even when it equals the base's).
#include <string>
#include <string_view>

#include "urlparse/urlparse.h"

namespace urlparse {

namespace {

// Section 5.2.3: the reference's path appended to the base path's
// directory, or to "/" when the base has an authority and no path.
std::string Merge(const URL& base, std::string_view ref_path) {
  if (base.HasAuthority && base.Path.empty()) return "/" + std::string(ref_path);
  size_t slash = base.Path.rfind('/');
  if (slash == std::string::npos) return std::string(ref_path);
  return base.Path.substr(0, slash + 1) + std::string(ref_path);
}

// Drops the last segment (and its "/") from out, as rule 2C of 5.2.4 asks.
void PopSegment(std::string& out) {
  size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

}  // namespace

std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);  // A
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);  // A
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);  // B: "/./" becomes "/"
    } else if (in == "/.") {
      in = "/";  // B
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);  // C: "/../" becomes "/"
      PopSegment(out);
    } else if (in == "/..") {
      in = "/";  // C
      PopSegment(out);
    } else if (in == "." || in == "..") {
      in = {};  // D
    } else {
      // E: the first segment, with its leading "/" if any, moves over.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.Scheme.empty()) {
    t = ref;
    t.Path = RemoveDotSegments(ref.Path);
    return t;
  }
  t.Scheme = base.Scheme;
  if (ref.HasAuthority) {
    t.HasAuthority = true;
    t.HasUser = ref.HasUser;
    t.User = ref.User;
    t.Host = ref.Host;
    t.Path = RemoveDotSegments(ref.Path);
    t.HasQuery = ref.HasQuery;
    t.RawQuery = ref.RawQuery;
  } else {
    t.HasAuthority = base.HasAuthority;
    t.HasUser = base.HasUser;
    t.User = base.User;
    t.Host = base.Host;
    if (ref.Path.empty()) {
      t.Path = base.Path;
      t.HasQuery = ref.HasQuery || base.HasQuery;
      t.RawQuery = ref.HasQuery ? ref.RawQuery : base.RawQuery;
    } else {
      t.Path = RemoveDotSegments(ref.Path.starts_with('/') ? std::string_view(ref.Path)
                                                           : Merge(base, ref.Path));
      t.HasQuery = ref.HasQuery;
      t.RawQuery = ref.RawQuery;
    }
  }
  t.HasFragment = ref.HasFragment;
  t.Fragment = ref.Fragment;
  return t;
}

}  // namespace urlparse
