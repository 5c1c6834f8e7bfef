#include "client/sdk/pagination.h"

#include <array>
#include <optional>
#include <utility>

#include "urlparse/query.h"
#include "utils/url.h"

namespace client::sdk {
namespace {

std::string_view TrimSpace(std::string_view v) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

pages pageValues(const curlhttp::Response& resp) {
  pages p;
  if (!resp.Headers.Has("Link")) return p;
  const std::array<std::pair<std::string_view, std::string*>, 4> rels = {{
      {R"(rel="first")", &p.FirstPage},
      {R"(rel="prev")", &p.PrevPage},
      {R"(rel="next")", &p.NextPage},
      {R"(rel="last")", &p.LastPage},
  }};
  std::string value = resp.Headers.Get("Link");
  for (std::string_view piece : Split(value, ',')) {
    std::vector<std::string_view> parts = Split(TrimSpace(piece), ';');
    if (parts.size() < 2) continue;
    std::string_view target = parts[0];
    if (target.size() < 2 || target.front() != '<' || target.back() != '>') continue;
    auto url = utils::CreateSafeURL(target.substr(1, target.size() - 2));
    if (!url) continue;
    std::string text = url->String();
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view param = TrimSpace(parts[i]);
      for (const auto& [rel, field] : rels) {
        if (param == rel) *field = text;
      }
    }
  }
  return p;
}

const curlhttp::Response& AnswerOf(const std::shared_ptr<curlhttp::Response>& resp) {
  static const curlhttp::Response none;
  return resp ? *resp : none;
}

bool pageIsInvalid(std::string_view page) { return page.ends_with('?'); }

const errors::Error& ErrInvalidOffset() {
  static const errors::Error err = errors::New("invalid offset");
  return err;
}

errors::Status paginate(const curlhttp::Response& first, const PageFetcher& fetch) {
  std::optional<curlhttp::Response> current;
  const curlhttp::Response* resp = &first;
  while (true) {
    pages p = pageValues(*resp);
    if (p.NextPage.empty() || pageIsInvalid(p.NextPage)) return {};
    auto next = utils::CreateSafeURL(p.NextPage);
    if (!next) return errors::Fail(next.error());
    auto query = urlparse::ParseQuery(next->RawQuery);
    if (!query) return errors::Fail(ErrInvalidOffset());
    std::vector<std::string> offsets;
    for (const auto& [k, v] : *query) {
      if (k == "offset") offsets.push_back(v);
    }
    if (offsets.size() != 1) return errors::Fail(ErrInvalidOffset());
    auto page = fetch(offsets[0]);
    if (!page) return errors::Fail(page.error());
    current = std::move(*page);
    resp = &*current;
  }
}

}  // namespace client::sdk
