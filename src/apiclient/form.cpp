#include "apiclient/form.h"

#include "apiclient/server_sync.h"
#include "ossl/ossl.h"
#include "safefile/readfile.h"
#include "text/hex.h"
#include "urlparse/query.h"

namespace apiclient::detail {
namespace {

constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipart = "multipart/form-data";
constexpr size_t kBoundaryBytes = 24;

struct ReadFile {
  std::string field;
  std::string name;  // the path's base name
  std::string bytes;
};

void AppendPartHead(std::string& out, std::string_view boundary, std::string_view field) {
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"";
  out += EscapeFormDataName(field);
  out += '"';
}

}  // namespace

std::string EscapeFormDataName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    switch (ch) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

errors::Status AttachForm(curlhttp::Request& req, const FormParams& values,
                          const FormFiles& files) {
  const std::string given = req.Headers.Get("Content-Type");
  std::string media(files.empty() ? kURLEncoded : kMultipart);
  if (req.Headers.Has("Content-Type")) {
    auto parsed = ParseMediaType(given);
    if (!parsed || (*parsed != kURLEncoded && *parsed != kMultipart)) {
      return errors::Fail(
          errors::Errorf("a form is sent as %s or %s, not as %q", kURLEncoded, kMultipart, given));
    }
    media = std::move(*parsed);
  }
  if (media == kURLEncoded) {
    if (!files.empty()) {
      return errors::Fail(
          errors::Errorf("form files are sent as %s, not as %q", kMultipart, given));
    }
    urlparse::Query q;
    for (const auto& [key, list] : values) {
      for (const std::string& v : list) q.emplace_back(key, v);
    }
    req.Body = urlparse::EncodeQuery(std::move(q));
    if (given.empty()) req.Headers.Set("Content-Type", kURLEncoded);
    return {};
  }

  std::vector<ReadFile> read;
  read.reserve(files.size());
  for (const FormFile& f : files) {
    // The whole body is held in memory, so a file is read under the same
    // cap as an answer's body.
    auto bytes = safefile::ReadFile(f.Path, curlhttp::kMaxBodyBytes);
    if (!bytes) {
      return errors::Fail(errors::Errorf("form file for field %q: %w", f.FieldName, bytes.error()));
    }
    const size_t slash = f.Path.rfind('/');
    read.push_back({f.FieldName, slash == std::string::npos ? f.Path : f.Path.substr(slash + 1),
                    std::move(*bytes)});
  }
  // A boundary is chosen afresh until no part contains it, so no value or
  // file can end its part early.
  std::string boundary;
  for (bool clash = true; clash;) {
    auto random = ossl::RandomBytes(kBoundaryBytes);
    if (!random) return errors::Fail(random.error());
    boundary = text::HexEncode(*random);
    clash = false;
    for (const auto& [key, list] : values) {
      for (const std::string& v : list) clash = clash || v.find(boundary) != std::string::npos;
    }
    for (const ReadFile& f : read) clash = clash || f.bytes.find(boundary) != std::string::npos;
  }

  std::string body;
  for (const auto& [key, list] : values) {
    for (const std::string& v : list) {
      AppendPartHead(body, boundary, key);
      body += "\r\n\r\n";
      body += v;
      body += "\r\n";
    }
  }
  for (const ReadFile& f : read) {
    AppendPartHead(body, boundary, f.field);
    body += "; filename=\"";
    body += EscapeFormDataName(f.name);
    body += "\"\r\nContent-Type: ";
    body += kFormFileContentType;
    body += "\r\n\r\n";
    body += f.bytes;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  req.Body = std::move(body);
  req.Headers.Set("Content-Type", std::string(kMultipart) + "; boundary=" + boundary);
  return {};
}

}  // namespace apiclient::detail
