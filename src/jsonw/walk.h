// Writes a document tree through a Writer without recursion, so a deeply
// nested document (nlohmann parses any depth) cannot exhaust the stack.
// Internal to jsonw.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "jsonw/jsonw.h"

namespace jsonw::detail {

template <class Node>
struct Item {
  const std::string* key;  // null for array elements
  const Node* node;
};

// Traits tell the walker about one document type:
//   static bool IsObject(const Node&), IsArray(const Node&);
//   static void Children(const Node&, std::vector<Item<Node>>&);
//   static void Scalar(Writer&, const Node&);
template <class Traits, class Node>
void Walk(Writer& w, const Node& root, KeyOrder order) {
  struct Frame {
    std::vector<Item<Node>> items;
    size_t next = 0;
    bool object = false;
  };
  // Frames are kept when popped, so their item lists keep their capacity
  // and a document of many small objects is walked without allocating for
  // each of them.
  std::vector<Frame> stack;
  size_t depth = 0;
  auto visit = [&](const Node& n) {
    const bool object = Traits::IsObject(n);
    if (!object && !Traits::IsArray(n)) {
      Traits::Scalar(w, n);
      return;
    }
    if (depth == stack.size()) stack.emplace_back();
    Frame& f = stack[depth];
    f.items.clear();
    f.next = 0;
    f.object = object;
    Traits::Children(n, f.items);
    if (object) {
      w.BeginObject();
      if (order == KeyOrder::kSorted) {
        // std::string compares as unsigned bytes, as Go sorts map keys.
        std::stable_sort(f.items.begin(), f.items.end(),
                         [](const Item<Node>& a, const Item<Node>& b) { return *a.key < *b.key; });
      }
    } else {
      w.BeginArray();
    }
    ++depth;
  };
  visit(root);
  while (depth > 0) {
    Frame& f = stack[depth - 1];
    if (f.next == f.items.size()) {
      if (f.object) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      --depth;
      continue;
    }
    const Item<Node> item = f.items[f.next++];
    if (item.key != nullptr) w.Key(*item.key);
    visit(*item.node);  // may grow the stack: f is not used after this
  }
}

}  // namespace jsonw::detail
