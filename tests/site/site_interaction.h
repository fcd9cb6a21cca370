// Pages of the test site that scripts act on as a user would: a login form, a page that
// reports every input event it sees, an upload form, frames of two origins, a search field,
// and a page of many elements. No state; used by the server program only.
#pragma once

#include <functional>
#include <string>

namespace loadprobe::test_site {

// The page at `path`, when it is one of these; `param` gives a query parameter ("" when
// absent).
bool InteractionPage(const std::string& path, const std::function<std::string(const char*)>& param, std::string& body);

// Lower-case hexadecimal of the bytes, for the log.
std::string HexOf(const std::string& bytes);

}  // namespace loadprobe::test_site
