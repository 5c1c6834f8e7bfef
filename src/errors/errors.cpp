#include "errors/errors.h"

#include <algorithm>
#include <string>

namespace errors {
namespace {
// Function-local statics: a nil error may be printed during static
// initialisation, before namespace-scope objects of this file exist.
const std::string& NilMessage() {
  static const std::string s = "<nil>";
  return s;
}
const std::vector<Error>& NoCauses() {
  static const std::vector<Error> v;
  return v;
}

bool IsIn(const detail::Node* n, const detail::Node* target) {
  if (n == nullptr) return false;
  if (n == target) return true;
  for (const Error& c : n->causes) {
    if (IsIn(c.node(), target)) return true;
  }
  return false;
}

const detail::Node* Find(const detail::Node* n, const std::type_info& type) {
  if (n == nullptr) return nullptr;
  if (n->type != nullptr && *n->type == type) return n;
  for (const Error& c : n->causes) {
    if (const detail::Node* hit = Find(c.node(), type)) return hit;
  }
  return nullptr;
}
}  // namespace

const std::string& Error::Message() const { return node_ ? node_->message : NilMessage(); }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : NoCauses(); }

Error New(std::string message) {
  return detail::MakeNode(std::move(message), {}, nullptr, nullptr);
}

Error Wrap(std::string message, std::vector<Error> causes) {
  return detail::MakeNode(std::move(message), std::move(causes), nullptr, nullptr);
}

Error Join(const std::vector<Error>& errs) {
  std::string message;
  std::vector<Error> causes;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!causes.empty()) message += "; ";
    message += e.Message();
    causes.push_back(e);
  }
  if (causes.empty()) return Error();
  return detail::MakeNode(std::move(message), std::move(causes), nullptr, nullptr);
}

bool Is(const Error& err, const Error& target) {
  if (target.IsNil()) return err.IsNil();
  return IsIn(err.node(), target.node());
}

namespace detail {

Error MakeNode(std::string message, std::vector<Error> causes, std::shared_ptr<const void> payload,
               const std::type_info* type) {
  // A nil cause would only be noise in Causes(): Is and As skip it anyway.
  std::erase_if(causes, [](const Error& e) { return e.IsNil(); });
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  n->payload = std::move(payload);
  n->type = type;
  return Error(std::move(n));
}

const Node* FindType(const Error& err, const std::type_info& type) {
  return Find(err.node(), type);
}

Error ErrorfImpl(std::string_view format, std::span<const text::Arg> args,
                 const std::vector<std::optional<Error>>& operands) {
  std::vector<Error> causes;
  text::ArgList patched(args.begin(), args.end());
  std::vector<size_t> seen;
  for (size_t idx : text::OperandsOfVerb(format, 'w', args.size())) {
    if (idx >= operands.size() || idx >= args.size()) continue;  // "%!w(MISSING)"
    // "%[1]w ... %[1]w" wraps the operand once.
    if (std::find(seen.begin(), seen.end(), idx) != seen.end()) continue;
    seen.push_back(idx);
    if (!operands[idx].has_value()) {
      // Not an error: written as Go writes a bad verb, and no cause.
      const text::Arg& a = args[idx];
      if (a.kind == text::Arg::Kind::kNil) continue;  // "%!w(<nil>)" already
      text::Arg note;
      note.kind = text::Arg::Kind::kString;
      note.type_name = "string";
      note.s = "%!w(" + std::string(a.type_name) + "=" + text::Format("%v", {&a, 1}) + ")";
      patched[idx] = std::move(note);
      continue;
    }
    const Error& e = *operands[idx];
    if (e) {
      causes.push_back(e);
    } else {
      // Wrapping nil is a misuse of the format; the text shows it.
      patched[idx].kind = text::Arg::Kind::kNil;
    }
  }
  return detail::MakeNode(text::Format(format, patched), std::move(causes), nullptr, nullptr);
}

}  // namespace detail
}  // namespace errors
