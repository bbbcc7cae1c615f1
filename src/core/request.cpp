/*
 * Finds headers by name in any ASCII case, and recycles a response's header strings: reset() moves
 * them to spareHeaders_, from which setHeader() takes them before it creates new ones.
 */
#include "core/request.hpp"

namespace tarvex {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins; the view points into the stored value and ends with it.
    if (equalsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) {
      v = value;
      return;
    }
  }
  if (spareHeaders_.empty()) {
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  headers.push_back(std::move(spareHeaders_.back()));
  spareHeaders_.pop_back();
  // assign() can reuse the capacity the recycled strings still have.
  headers.back().first.assign(name);
  headers.back().second.assign(value);
}

void Response::reset() {
  status = 0;
  contentType.reset();
  // The pairs must move out before clear(), which would destroy them and their buffers.
  for (auto& h : headers) spareHeaders_.push_back(std::move(h));
  headers.clear();
  body.clear();
}

}  // namespace tarvex
