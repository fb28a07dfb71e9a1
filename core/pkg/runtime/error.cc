/*
 * Builds and searches immutable error nodes. Wrapping copies the cause's text into the new node
 * and keeps the cause itself beside it, so Text needs no traversal while Is walks the tree depth
 * first, comparing node pointers and never texts.
 */
#include "core/pkg/runtime/error.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel {

void ResultWithoutValue(const Error& err) {
  std::fprintf(stderr, "result read without a value: %s\n", err.Text().c_str());
  std::abort();
}

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), {}})); }

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // An empty cause still yields an error, a leaf with the bare prefix and no ": ".
  if (!cause) return New(std::string(prefix));
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::WithCauses(std::string text, std::initializer_list<Error> causes) {
  Node n{std::move(text), {}};
  for (const Error& c : causes)
    if (c) n.causes.push_back(c);
  return Error(std::make_shared<const Node>(std::move(n)));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

bool Error::Is(const Error& target) const {
  // No error matches only no error; past this line both nodes exist.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

std::vector<Error> Error::Causes() const { return node_ ? node_->causes : std::vector<Error>{}; }

}  // namespace ostrel
