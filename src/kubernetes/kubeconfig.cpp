#include "kubernetes/kubeconfig.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "kubernetes/yamltext.h"
#include "logfields/logfields.h"
#include "process/process.h"
#include "text/fold.h"
#include "text/sprintf.h"
#include "text/strings.h"
#include "text/text.h"
#include "urlparse/urlparse.h"
#include "version/version.h"

namespace kubernetes {

VDK_DEFINE_SENTINEL(ErrFindingVDK, "could not result absolute path of current VDK client")
VDK_DEFINE_SENTINEL(ErrMissingTeamName, "no team name found in requested kubeconfig change")
VDK_DEFINE_SENTINEL(ErrMissingAccountID, "no account ID found in requested kubeconfig change")
VDK_DEFINE_SENTINEL(ErrAccountIDMissingInValidList,
                    "current account ID is not part of list of valid account IDs")
VDK_DEFINE_SENTINEL(ErrParseExistingKubeconfig, "could not parse existing kubeconfig")
VDK_DEFINE_SENTINEL(ErrAddingClusters, "could not add new clusters")
VDK_DEFINE_SENTINEL(ErrClusterEncodingFailed, "failed to encode new cluster structure")
VDK_DEFINE_SENTINEL(ErrAddingUsers, "could not add new users")
VDK_DEFINE_SENTINEL(ErrDuplicateUser,
                    "user name with a different account exists in kubeconfig file")
VDK_DEFINE_SENTINEL(ErrUnsupportedAuthInfo, "unsupported authentication type")
VDK_DEFINE_SENTINEL(ErrAuthInfoEncodingFailed, "failed to encode new user structure")
VDK_DEFINE_SENTINEL(ErrAddingContexts, "could not add new contexts")
VDK_DEFINE_SENTINEL(ErrContextEncodingFailed, "failed to encode new context structure")
VDK_DEFINE_SENTINEL(ErrMarshalingConfig, "failed to serialize config to YAML")

std::string FormatLastUpdate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return text::Sprintf("%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

using yamltext::Node;
using yamltext::Value;

struct Ext {
  std::string provider, teamID, clusterID;
};

// One entry of a section: either found in the text or written by this update.
struct Entry {
  const Node* node = nullptr;  // null for a new entry
  bool removed = false;
  std::string name;
  std::vector<Ext> exts;  // the decoded metadata items
  Value value;            // new entries only
};

struct Section {
  std::string_view name;
  const Node* key = nullptr;
  const Node* value = nullptr;
  std::vector<Entry> entries;
  bool changed = false;
};

bool Ours(const Ext& e) { return e.provider == kProviderID; }

class Updater final : public KubeconfigUpdater {
 public:
  Updater(slog::Logger l, std::string version, Clock clock, std::string binary)
      : l_(std::move(l)),
        version_(std::move(version)),
        clock_(std::move(clock)),
        binary_(std::move(binary)) {}

  errors::Result<std::string> Update(std::string_view config, const KubeconfigDetails& d) override;

 private:
  std::vector<Ext> DecodeExtensions(std::string_view text, const Node& entry) const;
  Entry Existing(std::string_view text, const Node& n) const;
  Value Metadata(std::string_view itemName, std::string_view account,
                 std::string_view cluster) const;
  size_t PruneByKeep(Section& s, const std::vector<std::string>& keep, bool byCluster) const;

  slog::Logger l_;
  std::string version_;
  Clock clock_;
  std::string binary_;
};

std::vector<Ext> Updater::DecodeExtensions(std::string_view text, const Node& entry) const {
  std::vector<Ext> out;
  if (entry.kind != Node::Kind::kMapping) return out;
  const Node* holder = nullptr;
  for (const auto& [k, v] : entry.pairs) {
    if (v.kind == Node::Kind::kMapping) {
      holder = &v;
      break;
    }
  }
  if (holder == nullptr) return out;
  const Node* list = holder->Get("extensions");
  if (list == nullptr || list->kind != Node::Kind::kSequence) return out;
  for (const auto& item : list->items) {
    const Node* ext = item.Get("extension");
    if (ext == nullptr) continue;
    Ext e;
    bool ok = ext->kind == Node::Kind::kMapping || ext->IsNull();
    for (const auto& [k, v] : ext->pairs) {
      std::string* field = nullptr;
      if (k.value == "provider") field = &e.provider;
      if (k.value == "vdk-account-id") field = &e.teamID;
      if (k.value == "vdk-cluster-id") field = &e.clusterID;
      if (field == nullptr) continue;
      if (v.kind != Node::Kind::kScalar) {
        ok = false;
        break;
      }
      *field = v.IsNull() ? "" : v.value;
    }
    if (!ok) {
      l_.Warn(
          "failed to decode extension node, config file may not be correct",
          slog::String("extension", std::string(text.substr(ext->start, ext->end - ext->start))),
          logfields::Error(errors::New("extension is not a mapping of texts")));
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Entry Updater::Existing(std::string_view text, const Node& n) const {
  Entry e;
  e.node = &n;
  const Node* name = n.Get("name");
  e.name = name != nullptr && name->kind == Node::Kind::kScalar ? name->value : "<unnamed>";
  e.exts = DecodeExtensions(text, n);
  return e;
}

Value Updater::Metadata(std::string_view itemName, std::string_view account,
                        std::string_view cluster) const {
  std::vector<Value::Entry> ext;
  ext.emplace_back("provider", Value::Text(std::string(kProviderID)));
  if (!account.empty()) ext.emplace_back("vdk-account-id", Value::Text(std::string(account)));
  if (!cluster.empty()) ext.emplace_back("vdk-cluster-id", Value::Text(std::string(cluster)));
  ext.emplace_back("version", Value::Text(version_));
  ext.emplace_back("last-update", Value::Text(FormatLastUpdate(clock_())));
  return Value::Seq({Value::Map(
      {{"extension", Value::Map(std::move(ext))}, {"name", Value::Text(std::string(itemName))}})});
}

size_t Updater::PruneByKeep(Section& s, const std::vector<std::string>& keep,
                            bool byCluster) const {
  size_t removed = 0;
  for (auto& e : s.entries) {
    if (e.removed) continue;
    bool hasOurs = false, kept = false;
    for (const auto& x : e.exts) {
      if (!Ours(x)) continue;
      hasOurs = true;
      const std::string& id = byCluster ? x.clusterID : x.teamID;
      if (std::find(keep.begin(), keep.end(), id) != keep.end()) kept = true;
    }
    if (!hasOurs || kept) continue;
    l_.Debug("removing unused node", slog::String("section", std::string(s.name)),
             slog::String("name", e.name));
    e.removed = true;
    s.changed = true;
    ++removed;
  }
  return removed;
}

size_t LineStart(std::string_view t, size_t pos) {
  while (pos > 0 && t[pos - 1] != '\n') --pos;
  return pos;
}
size_t LineEnd(std::string_view t, size_t pos) {
  const size_t nl = t.find('\n', pos);
  return nl == std::string_view::npos ? t.size() : nl;
}
// Just past the line break that ends the line holding pos.
size_t NextLine(std::string_view t, size_t pos) {
  const size_t e = LineEnd(t, pos);
  return e < t.size() ? e + 1 : e;
}
size_t DashOf(std::string_view t, const Node& item) {
  size_t p = item.start;
  while (p > 0 && (t[p - 1] == ' ' || t[p - 1] == '\t' || t[p - 1] == '\n' || t[p - 1] == '\r')) {
    --p;
  }
  return p > 0 && t[p - 1] == '-' ? p - 1 : item.start;
}
size_t ColonAfter(std::string_view t, const Node& key) {
  const size_t c = t.find(':', key.end);
  return c == std::string_view::npos ? key.end : c;
}

struct Edit {
  size_t start, end;
  int order;  // among insertions at one place
  std::string text;
};

std::string Apply(std::string_view t, std::vector<Edit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.start != b.start ? a.start < b.start : a.order < b.order;
  });
  std::string out;
  size_t cur = 0;
  for (const auto& e : edits) {
    out.append(t.substr(cur, e.start - cur));
    out += e.text;
    cur = std::max(cur, e.end);
  }
  out.append(t.substr(cur));
  return out;
}

// A comment found between the entries of a flow collection.
struct GapComment {
  std::string_view text;  // from "#" to the end of its line
  bool sameLine;          // on the line where the text before the gap ends
};

// The comments in t[from, to), a stretch between the parts of a flow
// collection: only blanks, line breaks, commas, colons and comments stand
// there in a document that parsed, so every "#" starts a comment.
std::vector<GapComment> GapComments(std::string_view t, size_t from, size_t to) {
  std::vector<GapComment> out;
  bool sameLine = true;
  to = std::min(to, t.size());
  for (size_t p = from; p < to; ++p) {
    if (t[p] == '\n') {
      sameLine = false;
    } else if (t[p] == '#') {
      const size_t e = LineEnd(t, p);
      std::string_view c = t.substr(p, e - p);
      while (!c.empty() && c.back() == '\r') c.remove_suffix(1);
      out.push_back({c, sameLine});
      p = e - 1;
    }
  }
  return out;
}

// Each comment as a line of its own, after pad.
void AppendCommentLines(std::string& out, const std::vector<GapComment>& comments,
                        std::string_view pad = {}) {
  for (const auto& c : comments) out.append(pad).append(c.text).append("\n");
}

// The block items of a section, new entries last; with keptToo the kept
// entries found in the text too, and, when the section was a flow list, the
// comments among its items: one that ended an item's line ends that item's
// line, the others stand on lines of their own where they stood.
std::string Items(std::string_view t, const Section& s, size_t indent, bool keptToo) {
  std::string out;
  const Node* list = s.value;
  const bool flowList = keptToo && list != nullptr && list->kind == Node::Kind::kSequence &&
                        list->flow && !list->items.empty();
  const std::string pad(indent, ' ');
  if (flowList)
    AppendCommentLines(out, GapComments(t, list->start + 1, list->items.front().start), pad);
  for (const auto& e : s.entries) {
    std::vector<GapComment> after;
    if (flowList && e.node != nullptr) {
      const Node* next = e.node + 1;
      const size_t to =
          next < list->items.data() + list->items.size() ? next->start : list->end - 1;
      after = GapComments(t, e.node->end, to);
    }
    if (e.removed) {
      AppendCommentLines(out, after, pad);
      continue;
    }
    if (e.node == nullptr) {
      out += yamltext::WriteSequenceItem(e.value, indent);
    } else if (keptToo) {
      // A kept entry of a flow list becomes a block item holding its own
      // flow text; continuation lines move inside the item.
      std::string slice(t.substr(e.node->start, e.node->end - e.node->start));
      std::string moved;
      for (char c : slice) {
        moved += c;
        if (c == '\n') moved.append(indent + 4, ' ');
      }
      out += pad + "- " + moved;
      if (!after.empty() && after.front().sameLine) {
        out.append(" ").append(after.front().text);
        after.erase(after.begin());
      }
      out += "\n";
      AppendCommentLines(out, after, pad);
    }
  }
  return out;
}

// The top level of a flow mapping written as a block mapping: each key and
// value as its own text (a flow value is valid YAML under a block key), the
// value's continuation lines indented under its key, and whatever stood
// before and after the mapping (comments, a document marker) kept. Comments
// between the entries stay: one that ended an entry's line ends that
// entry's line, the others stand on lines of their own where they stood.
std::string BlockRoot(std::string_view t, const Node& root) {
  std::string out(t.substr(0, root.start));
  if (!out.empty() && out.back() != '\n') out += '\n';
  const size_t close = root.end > root.start ? root.end - 1 : root.end;  // the "}"
  // Comments after the "{": lines of their own before the first key.
  AppendCommentLines(out, GapComments(t, root.start + 1,
                                      root.pairs.empty() ? close : root.pairs.front().first.start));
  for (size_t i = 0; i < root.pairs.size(); ++i) {
    const auto& [k, v] = root.pairs[i];
    // Between the key and its value: before the key's line.
    if (v.start > k.end) AppendCommentLines(out, GapComments(t, k.end, v.start));
    out.append(t.substr(k.start, k.end - k.start));
    out += ": ";
    for (char c : t.substr(v.start, v.end - v.start)) {
      out += c;
      if (c == '\n') out.append(4, ' ');
    }
    const size_t to = i + 1 < root.pairs.size() ? root.pairs[i + 1].first.start : close;
    std::vector<GapComment> after = GapComments(t, std::max(v.end, k.end), to);
    if (!after.empty() && after.front().sameLine) {
      out.append(" ").append(after.front().text);
      after.erase(after.begin());
    }
    out += '\n';
    AppendCommentLines(out, after);
  }
  const std::string_view rest = text::TrimSpace(t.substr(std::min(root.end, t.size())));
  if (!rest.empty()) out.append(rest).append("\n");
  return out;
}

}  // namespace

errors::Result<std::string> Updater::Update(std::string_view config, const KubeconfigDetails& d) {
  if (d.TeamName.empty()) return errors::Fail(ErrMissingTeamName());
  if (d.AccountID.empty()) return errors::Fail(ErrMissingAccountID());
  auto url = urlparse::Parse(d.TeamURL);
  if (!url) {
    return errors::Fail(errors::Errorf("could not parse team url %q: %w", d.TeamURL, url.error()));
  }
  std::string suffix;
  if (const std::string host = url->Hostname(); host != kDefaultHost) {
    for (char c : host) {
      if (c != '.') suffix += c;
    }
  }
  const auto qualify = [&](std::string n) { return suffix.empty() ? n : n + "." + suffix; };
  const auto userName = [&](const std::string& u) { return qualify(u + "@" + d.TeamName); };
  const auto clusterName = [&](const std::string& k) { return qualify(k + "." + d.TeamName); };
  const auto contextName = [&](const std::string& u, const std::string& k) {
    return qualify(u + "@" + k + "." + d.TeamName);
  };

  std::vector<std::string> keep;
  bool present = false;
  for (const auto& id : d.ValidAccountIDs) {
    if (id == d.AccountID) {
      present = true;
    } else {
      keep.push_back(id);
    }
  }
  if (!present) return errors::Fail(ErrAccountIDMissingInValidList());

  auto doc = yamltext::Parse(config);
  if (!doc)
    return errors::Fail(errors::Errorf("%w: %w", ErrParseExistingKubeconfig(), doc.error()));
  const Node* root = doc->root.get();
  const bool emptyFlowRoot =
      root != nullptr && root->kind == Node::Kind::kMapping && root->flow && root->pairs.empty();
  if (emptyFlowRoot) root = nullptr;
  if (root != nullptr && root->kind != Node::Kind::kMapping) {
    return errors::Fail(errors::Errorf("%w: %w", ErrParseExistingKubeconfig(),
                                       errors::New("the top level is not a mapping")));
  }
  if (root != nullptr && root->flow) {
    // A kubeconfig written as JSON (or as one YAML flow mapping): its
    // top-level entries are laid out as a block mapping first, each value
    // keeping its own text, and that text is edited. Nothing changed means
    // the file stays as it was written.
    const std::string block = BlockRoot(config, *root);
    auto out = Update(block, d);
    if (out && *out == block) return std::string(config);
    return out;
  }

  std::array<Section, 3> sections;
  sections[0].name = "clusters";
  sections[1].name = "users";
  sections[2].name = "contexts";
  Section& clusters = sections[0];
  Section& users = sections[1];
  Section& contexts = sections[2];
  if (root != nullptr) {
    for (auto& s : sections) {
      for (const auto& [k, v] : root->pairs) {
        if (k.kind == Node::Kind::kScalar && k.value == s.name) {
          s.key = &k;
          s.value = &v;
          break;
        }
      }
      if (s.value != nullptr && s.value->kind == Node::Kind::kSequence) {
        for (const auto& item : s.value->items) s.entries.push_back(Existing(config, item));
      }
    }
  }

  size_t changes = PruneByKeep(users, keep, false);
  changes += PruneByKeep(contexts, keep, false);

  // Clusters: replace ours with the same ID (maybe under an old name).
  for (const auto& [key, c] : d.Clusters) {
    for (auto& e : clusters.entries) {
      if (e.removed) continue;
      const bool match = std::any_of(e.exts.begin(), e.exts.end(),
                                     [&](const Ext& x) { return Ours(x) && x.clusterID == c.ID; });
      if (!match) continue;
      l_.Debug("removing node", slog::String("type", "clusters"), slog::String("name", e.name));
      e.removed = true;
      ++changes;
    }
    std::vector<Value::Entry> cluster{{"server", Value::Text(c.ClusterAPIURL)}};
    if (!c.CertificateAuthorityData.empty()) {
      cluster.emplace_back("certificate-authority-data", Value::Text(c.CertificateAuthorityData));
    }
    cluster.emplace_back("extensions", Metadata(kExecExtensionName, "", c.ID));
    Entry e;
    e.name = clusterName(key);
    e.exts = {Ext{std::string(kProviderID), "", c.ID}};
    e.value =
        Value::Map({{"cluster", Value::Map(std::move(cluster))}, {"name", Value::Text(e.name)}});
    clusters.entries.push_back(std::move(e));
    clusters.changed = true;
    ++changes;
  }

  for (const auto& [user, _] : d.AuthInfo) {
    const std::string name = userName(user);
    for (const auto& e : users.entries) {
      if (!e.removed && text::EqualFold(e.name, name)) {
        return errors::Fail(errors::Errorf(
            "%w: %w", ErrAddingUsers(),
            errors::Wrap(text::Sprintf("user name %q with a different account exists in "
                                       "kubeconfig file",
                                       name),
                         {ErrDuplicateUser()})));
      }
    }
  }
  for (const auto& [user, info] : d.AuthInfo) {
    if (info.Type != kAuthInfoTypeVDKToken) {
      return errors::Fail(errors::Errorf(
          "%w: %w", ErrAddingUsers(),
          errors::Wrap(text::Sprintf("unsupported authentication type: %q", info.Type),
                       {ErrUnsupportedAuthInfo()})));
    }
    Value exec = Value::Map({
        {"command", Value::Text(binary_)},
        {"args", Value::Seq({Value::Text("kubernetes"), Value::Text("authenticate"),
                             Value::Text("--team"), Value::Text(d.AccountID)})},
        {"env", Value::Seq({Value::Map(
                    {{"name", Value::Text("VDK_TEAMNAME")}, {"value", Value::Text(d.TeamName)}})})},
        {"apiVersion", Value::Text("client.authentication.k8s.io/v1")},
        {"installHint",
         Value::Text(text::Sprintf("Could not find vdk binary at %q.\nYou may need to "
                                   "re-install it, or login again if it moved.\n",
                                   binary_))},
        {"provideClusterInfo", Value::Bool(true)},
        {"interactiveMode", Value::Text("IfAvailable")},
    });
    Entry e;
    e.name = userName(user);
    e.exts = {Ext{std::string(kProviderID), d.AccountID, ""}};
    e.value = Value::Map(
        {{"user", Value::Map({{"exec", std::move(exec)},
                              {"extensions", Metadata(kMetadataExtensionName, d.AccountID, "")}})},
         {"name", Value::Text(e.name)}});
    users.entries.push_back(std::move(e));
    users.changed = true;
    ++changes;
  }

  for (const auto& [_, c] : d.Contexts) {
    std::vector<Value::Entry> ctx{{"cluster", Value::Text(clusterName(c.ClusterKey))},
                                  {"user", Value::Text(userName(c.AuthInfoKey))}};
    if (!c.Namespace.empty()) ctx.emplace_back("namespace", Value::Text(c.Namespace));
    ctx.emplace_back("extensions", Metadata(kMetadataExtensionName, d.AccountID, c.ClusterID));
    Entry e;
    e.name = contextName(c.AuthInfoKey, c.ClusterKey);
    e.exts = {Ext{std::string(kProviderID), d.AccountID, c.ClusterID}};
    e.value = Value::Map({{"context", Value::Map(std::move(ctx))}, {"name", Value::Text(e.name)}});
    contexts.entries.push_back(std::move(e));
    contexts.changed = true;
    ++changes;
  }

  std::vector<std::string> referenced;
  for (const auto& e : contexts.entries) {
    if (e.removed) continue;
    for (const auto& x : e.exts) {
      if (Ours(x) && !x.clusterID.empty()) {
        referenced.push_back(x.clusterID);
        break;
      }
    }
  }
  changes += PruneByKeep(clusters, referenced, true);

  if (changes == 0) {
    l_.Debug("no changes made to config, returning original contents");
    return std::string(config);
  }
  l_.Debug("marshalling config", slog::Int64("changes", static_cast<int64_t>(changes)));
  for (auto& s : sections) {
    for (const auto& e : s.entries) s.changed = s.changed || e.removed;
  }

  // Rewrite the text.
  const std::string_view t = config;
  std::vector<Edit> edits;
  size_t col = 0;  // indentation of the top-level keys
  if (root != nullptr && !root->pairs.empty()) {
    const size_t first = root->pairs.front().first.start;
    col = first - LineStart(t, first);
  }
  const auto atEnd = [&](size_t p) {
    // Insertions at the very end of a text without a final line break.
    return p == t.size() && !t.empty() && t.back() != '\n' ? std::string("\n") : std::string();
  };
  std::string fresh;  // sections that do not exist yet, appended after the last key
  for (auto& s : sections) {
    if (!s.changed) continue;
    const bool keptExisting =
        std::any_of(s.entries.begin(), s.entries.end(), [](const Entry& e) { return !e.removed; });
    if (s.value == nullptr) {
      if (keptExisting)
        fresh += std::string(col, ' ') + std::string(s.name) + ":\n" + Items(t, s, col + 4, false);
      continue;
    }
    const size_t colon = ColonAfter(t, *s.key);
    const Node& v = *s.value;
    if (v.kind == Node::Kind::kSequence && !v.flow && !v.items.empty()) {
      const size_t last = NextLine(t, v.end);
      if (!keptExisting) {
        edits.push_back({colon + 1, LineEnd(t, v.end), 0, " []"});
        continue;
      }
      const size_t dash = DashOf(t, v.items.front());
      const size_t indent = dash - LineStart(t, dash);
      for (const auto& e : s.entries) {
        if (e.node != nullptr && e.removed) {
          edits.push_back({LineStart(t, DashOf(t, *e.node)), NextLine(t, e.node->end), 0, ""});
        }
      }
      edits.push_back({last, last, 0, atEnd(last) + Items(t, s, indent, false)});
      continue;
    }
    // Flow list, null or any other value: becomes a block list.
    const size_t from = colon + 1;
    const size_t to = v.IsNull() && v.value.empty() ? from : std::max(from, v.end);
    // With no entry kept, only the comments that stood among the gone ones.
    std::string items = Items(t, s, col + 4, true);
    edits.push_back({from, to, 0, keptExisting ? "" : " []"});
    if (items.empty()) continue;
    items.pop_back();
    const size_t eol = LineEnd(t, to);
    edits.push_back({eol, eol, 1, "\n" + items});
  }

  std::string head;
  if (root == nullptr || root->Get("apiVersion") == nullptr) {
    head += std::string(col, ' ') + "apiVersion: v1\n";
  }
  if (root == nullptr || root->Get("kind") == nullptr)
    head += std::string(col, ' ') + "kind: Config\n";

  if (root == nullptr) {
    std::string body = head + fresh;
    if (emptyFlowRoot) {
      const Node& r = *doc->root;
      std::string comments;  // written inside the braces
      AppendCommentLines(comments, GapComments(t, r.start + 1, r.end - 1));
      body = comments + body;
      if (r.end < t.size() && t[r.end] == '\n') body.pop_back();
      edits.push_back({r.start, r.end, 0, body});
    } else {
      edits.push_back({t.size(), t.size(), 0, atEnd(t.size()) + body});
    }
  } else {
    if (!head.empty()) {
      const size_t first = LineStart(t, root->pairs.front().first.start);
      edits.push_back({first, first, -1, head});
    }
    if (!fresh.empty()) {
      const size_t p = NextLine(t, root->end);
      edits.push_back({p, p, 10, atEnd(p) + fresh});
    }
  }
  std::string out = Apply(t, std::move(edits));
  // What was written must read back as one mapping.
  auto check = yamltext::Parse(out);
  if (!check || !check->root || check->root->kind != Node::Kind::kMapping) {
    return errors::Fail(
        errors::Errorf("%w :%w", ErrMarshalingConfig(),
                       check ? errors::New("the rewritten text is not a mapping") : check.error()));
  }
  return out;
}

errors::Result<std::unique_ptr<KubeconfigUpdater>> NewKubeconfigUpdater(slog::Logger logger) {
  auto self = process::Executable();
  if (!self) return errors::Fail(errors::Errorf("%w: %w", ErrFindingVDK(), self.error()));
  return NewKubeconfigUpdaterWith(
      std::move(logger), version::Version(), [] { return std::chrono::system_clock::now(); },
      *self);
}

std::unique_ptr<KubeconfigUpdater> NewKubeconfigUpdaterWith(slog::Logger logger,
                                                            std::string vdkVersion, Clock clock,
                                                            std::string vdkBinary) {
  return std::make_unique<Updater>(std::move(logger), std::move(vdkVersion), std::move(clock),
                                   std::move(vdkBinary));
}

}  // namespace kubernetes
