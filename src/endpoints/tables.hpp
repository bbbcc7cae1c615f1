// The endpoints' fixed option tables. They are built during static
// initialisation, before main runs, and only read afterwards, so any thread
// may read them without a lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tarvex::endpoints {

// Lets the tables be looked up with a string_view, no copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Long options of rrdtool graph that clients may pass: true for the 37 that
// take a value, false for the 18 switches.
extern const StringMap<bool> graphFlagToWantArg;

// The two image formats the graph endpoint serves, with their content types.
extern const StringMap<std::string> imgFormatToContentType;

// The options of rrdtool xport that clients may pass, each with a value.
extern const StringSet xportFlagArgs;

}  // namespace tarvex::endpoints
