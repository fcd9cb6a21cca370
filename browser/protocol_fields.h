#pragma once
// Reading the fields of protocol messages: a field of the wrong type or a message that is
// not an object reads as absent, never as an error.
#include <string>

#include "browser/devtools_session.h"

namespace browser {

inline const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

inline std::string TextOf(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

inline double NumberOf(const Json& object, const char* key, double fallback) {
  const Json* value = Member(object, key);
  return value != nullptr && value->is_number() ? value->get<double>() : fallback;
}

inline bool FlagOf(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace browser
