// EditAndSave: one key of a configuration file changed in the tree, the tree
// printed, and the file replaced atomically.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"
#include "safefile/safefile.h"
#include "settings/detail.h"
#include "settings/file.h"
#include "settings/parse.h"
#include "settings/settings.h"
#include "text/text.h"

namespace settings {

namespace {

// Mode of a configuration file that did not exist (the umask applies).
constexpr mode_t kNewFileMode = 0600;
// Mode of directories made for it (the umask applies).
constexpr mode_t kNewDirMode = 0755;

Token MakeToken(TokenKind kind, std::string text, std::string value) {
  Token t;
  t.Kind = kind;
  t.Text = std::move(text);
  t.Value = std::move(value);
  return t;
}

Node StringNode(const std::string& s) {
  return Node{LiteralType{MakeToken(TokenKind::kString, text::Quote(s), s)}, {}, {}};
}

std::optional<Node> NewValueNode(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return StringNode(*s);
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
    ListType list;
    for (const std::string& e : *l) list.List.push_back(StringNode(e));
    return Node{std::move(list), {}, {}};
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    const std::string t = *b ? "true" : "false";
    return Node{LiteralType{MakeToken(TokenKind::kBool, t, t)}, {}, {}};
  }
  std::optional<int64_t> n;
  if (const auto* i = std::get_if<int64_t>(&v)) n = *i;
  if (const auto* i = std::get_if<int32_t>(&v)) n = *i;
  if (const auto* i = std::get_if<Int>(&v)) n = i->V;
  if (!n) return std::nullopt;
  const std::string t = std::to_string(*n);
  return Node{LiteralType{MakeToken(TokenKind::kNumber, t, t)}, {}, {}};
}

// Every comment inside a value, in text order.
void CollectComments(const Node& n, std::vector<Comment>& out) {
  out.insert(out.end(), n.Lead.begin(), n.Lead.end());
  if (const auto* l = std::get_if<ListType>(&n.V)) {
    for (const Node& e : l->List) CollectComments(e, out);
    out.insert(out.end(), l->Trailing.begin(), l->Trailing.end());
  } else if (const auto* o = std::get_if<ObjectType>(&n.V)) {
    out.insert(out.end(), o->BraceComment.begin(), o->BraceComment.end());
    for (const ObjectItem& item : o->List.Items) {
      for (const CommentGroup& g : item.Above) out.insert(out.end(), g.List.begin(), g.List.end());
      CollectComments(item.Val, out);
      out.insert(out.end(), item.LineComment.begin(), item.LineComment.end());
    }
    for (const CommentGroup& g : o->List.Trailing) {
      out.insert(out.end(), g.List.begin(), g.List.end());
    }
  }
  out.insert(out.end(), n.Line.begin(), n.Line.end());
}

// Puts value in place of the item's value; comments that stood inside the
// old value move above the item, so that none is lost.
void Replace(ObjectItem& item, const Node& value) {
  std::vector<Comment> inner;
  CollectComments(item.Val, inner);
  if (!inner.empty()) {
    item.Above.push_back(CommentGroup{std::move(inner), item.BlankBefore});
    item.BlankBefore = false;
  }
  item.Val = value;
}

ObjectItem NewKeyItem(std::string_view key, const Node& value) {
  ObjectItem item;
  item.Keys.push_back(MakeToken(TokenKind::kIdent, std::string(key), std::string(key)));
  item.Assign = true;
  item.Val = value;
  item.BlankBefore = true;
  return item;
}

errors::Status Edit(File& file, std::string_view section, std::string_view key, const Node& value) {
  bool matched = false;
  for (ObjectItem& block : file.Root.Items) {
    if (block.Keys.size() != 2 || block.Keys[0].Text != "section") continue;
    auto name = detail::KeyText(block.Keys[1]);
    if (!name) return errors::Fail(name.error());
    if (*name != section) continue;
    auto* obj = std::get_if<ObjectType>(&block.Val.V);
    if (obj == nullptr) continue;  // the reader gives every block an object
    matched = true;
    bool found = false;
    for (ObjectItem& item : obj->List.Items) {
      if (item.Keys.size() != 1) {
        return errors::Fail(NewPositionedError(
            item.Pos(),
            errors::Errorf("expected flat keys under section %s", std::string(section))));
      }
      auto text = detail::KeyText(item.Keys[0]);
      if (!text) return errors::Fail(text.error());
      if (*text == key) {
        Replace(item, value);
        found = true;
        break;
      }
    }
    if (!found) {
      // Comments at the end of the block stay before the new last item.
      ObjectItem item = NewKeyItem(key, value);
      item.Above = std::exchange(obj->List.Trailing, {});
      obj->List.Items.push_back(std::move(item));
    }
  }
  if (!matched) {
    ObjectType obj;
    obj.List.Items.push_back(NewKeyItem(key, value));
    obj.List.Items.back().BlankBefore = false;
    ObjectItem block;
    block.Keys.push_back(MakeToken(TokenKind::kIdent, "section", "section"));
    block.Keys.push_back(MakeToken(TokenKind::kString, text::Quote(section), std::string(section)));
    block.Val = Node{std::move(obj), {}, {}};
    block.BlankBefore = true;
    block.Above = std::exchange(file.Root.Trailing, {});
    file.Root.Items.push_back(std::move(block));
  }
  return {};
}

// The file a write to path lands in: a symbolic link is followed, so that a
// linked configuration file is updated rather than replaced by a copy.
std::string ResolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// Makes dir and its missing parents; failures show up in the write.
void MakeDirs(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
  const std::string parent = pathutil::Dir(dir);
  if (parent != dir) MakeDirs(parent);
  ::mkdir(dir.c_str(), kNewDirMode);
}

errors::Status Write(const std::string& path, std::string_view data) {
  const std::string target = ResolveTarget(path);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  MakeDirs(pathutil::Dir(target));
  auto f = safefile::Create(target, safefile::WithPerm(exists ? st.st_mode & 07777 : kNewFileMode));
  if (!f) return errors::Fail(f.error());
  if (auto n = f->Write(data); !n) return errors::Fail(n.error());
  if (exists) {
    // The new file takes the old one's mode exactly (the umask narrowed the
    // temporary file's) and, where allowed, its owner.
    if (::chmod(f->TempName().c_str(), st.st_mode & 07777) != 0) {
      return errors::Fail(errors::PathErrno("chmod", f->TempName(), errno));
    }
    auto tst = f->Stat();
    if (tst && (tst->st_uid != st.st_uid || tst->st_gid != st.st_gid) &&
        ::chown(f->TempName().c_str(), st.st_uid, st.st_gid) != 0) {
      return errors::Fail(errors::PathErrno("chown", f->TempName(), errno));
    }
  }
  if (auto st2 = f->Commit(); !st2) return st2;
  return {};
}

errors::Status EditAndSaveImpl(const std::string& path, std::string_view section,
                               std::string_view key, const Value& value) {
  std::string text;
  if (auto r = ReadFile(path); r) {
    text = std::move(*r);
  } else if (!errors::IsErrno(r.error(), ENOENT)) {
    return errors::Fail(r.error());
  }
  auto edited = EditText(text, section, key, value);
  if (!edited) return errors::Fail(edited.error());
  return Write(path, *edited);
}

}  // namespace

errors::Result<std::string> EditText(std::string_view text, std::string_view section,
                                     std::string_view key, const Value& value) {
  auto file = Parse(text);
  if (!file) return errors::Fail(file.error());
  std::optional<Node> node = NewValueNode(value);
  if (!node) {
    return errors::Fail(NewPositionedError(
        file->Pos,
        errors::Errorf("invalid set: unknown type %s trying to set %s.%s = %s", TypeName(value),
                       std::string(key), std::string(section), GoString(value))));
  }
  if (auto st = Edit(*file, section, key, *node); !st) return errors::Fail(st.error());
  return Print(*file);
}

errors::Status SettingsCodec::EditAndSave(std::string_view path, std::string_view section,
                                          std::string_view key, const Value& value) const {
  const std::string p(path);
  if (auto st = EditAndSaveImpl(p, section, key, value); !st) {
    return errors::Fail(WithFilename(st.error(), p));
  }
  return {};
}

}  // namespace settings
