#pragma once
#include <string>

namespace korvalinde {

// "HTTP Error: 404 Not Found": the code and its standard reason phrase.
std::string http_error_text(long status_code);

}  // namespace korvalinde
