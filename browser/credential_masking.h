#pragma once
// What keeps the credentials a request carries out of what is recorded of it.
#include <string>

namespace browser {

// The header block with the value of each Authorization and Proxy-Authorization line
// masked: the scheme word stays, the secret does not.
std::string HeaderBlockWithoutCredentials(std::string block);

}  // namespace browser
