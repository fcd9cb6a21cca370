#pragma once
// Texts are UTF-8. Bytes read off the wire may be in any encoding; they are made valid
// before they join the texts that reach the result files.
#include <string>
#include <string_view>

// Valid UTF-8 sequences are kept; every other byte stands for itself as a Latin-1
// character, so no byte's value is lost.
std::string Utf8FromRaw(std::string_view bytes);
