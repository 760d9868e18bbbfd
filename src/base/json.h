#pragma once
// Every JSON value the backend builds keeps its members in insertion order, so
// records and event payloads reach the pages in their documented member order.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace korvalinde {
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects in JSON text, counted without
// parsing (brackets inside strings do not count), so that text from outside
// can be refused before a recursive parser sees it.
std::size_t json_nesting_depth(std::string_view text);
}  // namespace korvalinde
