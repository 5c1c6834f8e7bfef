// Span attributes in the two forms the writers need: a JSON object and log
// attributes. Internal to this package.
#pragma once

#include <vector>

#include "jsonw/jsonw.h"
#include "slog/value.h"
#include "trace/trace.h"

namespace utils::tracing::detail {

// The attributes as a JSON object sorted by key; a later value of a key
// replaces an earlier one.
jsonw::Value TagsObject(const std::vector<trace::KeyValue>& attrs);

// One attribute as a log attribute of the same kind; lists other than of
// texts become their JSON text.
slog::Attr ToLogAttr(const trace::KeyValue& kv);

}  // namespace utils::tracing::detail
