#pragma once
// Every JSON value the backend builds keeps its members in insertion order, so
// records and event payloads reach the pages in their documented member order.
#include <nlohmann/json.hpp>

namespace korvalinde {
using Json = nlohmann::ordered_json;
}
