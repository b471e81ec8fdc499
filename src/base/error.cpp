/*
 * Builds errors as immutable, shared nodes, each pointing to the node it wraps. Copies share a
 * node, and its address is the error's identity, so lookups walk the chain and compare pointers or
 * platform codes, not texts.
 */
#include "base/error.h"

namespace dorv {

Error Error::make(std::string text, long sysCode) {
  return Error(std::make_shared<const Node>(Node{std::move(text), sysCode, nullptr}));
}

Error Error::wrap(std::string_view context, const Error& cause) {
  return withCause(fmt::format("{}: {}", context, cause.message()), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  // The new node carries code 0, so sysCode() looks past it to the cause's code.
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, cause.node_}));
}

const std::string& Error::message() const {
  static const std::string none;
  return node_ ? node_->text : none;
}

std::string Error::code() const {
  const std::string& text = message();
  size_t end = 0;
  while (end < text.size() &&
         ((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= '0' && text[end] <= '9') ||
          text[end] == '_')) {
    ++end;
  }
  // The run must start with a letter and end at a colon or the end of the text: "REFUSED: no"
  // gives "REFUSED", while "Refused: no" stops after "R" and gives nothing.
  bool codeShaped = end > 0 && text[0] >= 'A' && text[0] <= 'Z' &&
                    (end == text.size() || text[end] == ':');
  return codeShaped ? text.substr(0, end) : std::string();
}

long Error::sysCode() const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->sys != 0) return n->sys;
  }
  return 0;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target has no identity to look for, so it matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool Error::isSys(long code) const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->sys == code) return true;
  }
  return false;
}

}  // namespace dorv
