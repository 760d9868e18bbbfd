#pragma once
// The update endpoint and signing key this build was configured with
// (KORVALINDE_UPDATE_ENDPOINT, KORVALINDE_UPDATE_PUBKEY). The key is public:
// it may be logged, but it is never written into the code.
#include <string_view>

namespace korvalinde {

std::string_view configured_update_endpoint();
// Empty when the build was configured without a key.
std::string_view configured_update_public_key();

}  // namespace korvalinde
