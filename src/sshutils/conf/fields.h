// Generic walks over the fields of a Host in declaration order, by each
// field's declared name: what the writer, the validation, the filter and the
// merge share instead of naming the 98 fields four times.
#pragma once

#include <string_view>

#include "sshutils/conf/host.h"

namespace sshutils::conf {

// Calls f(name, field) for every setting of h, the Host and Match word lists
// included, the two option maps not. H is Host or const Host.
template <class H, class F>
void ForEachField(H& h, F&& f) {
#define VDK_SSH_KEYWORD(Field, keyword, token, Reader) f(std::string_view(#Field), h.Field);
#include "sshutils/conf/keywords.def"
#undef VDK_SSH_KEYWORD
}

// Calls f(name, a.field, b.field) for every setting, as ForEachField.
template <class A, class B, class F>
void ForEachFieldPair(A& a, B& b, F&& f) {
#define VDK_SSH_KEYWORD(Field, keyword, token, Reader) \
  f(std::string_view(#Field), a.Field, b.Field);
#include "sshutils/conf/keywords.def"
#undef VDK_SSH_KEYWORD
}

}  // namespace sshutils::conf
