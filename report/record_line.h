#pragma once
// One line of a tab-separated record file: fields joined by TAB, ended by CR LF.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace report {

class RecordLine {
 public:
  // A TAB, CR or LF inside a text would split the record; each becomes a space.
  void Text(std::string_view value);
  void Int(int32_t value);
  // "%0.3f"
  void Fixed3(double value);
  void Empty() { Text({}); }
  size_t FieldCount() const { return fields_; }
  std::string Finish() &&;

 private:
  void Separate();
  std::string line_;
  size_t fields_ = 0;
};

// The column names joined by TAB and ended by CR LF.
std::string HeaderLine(std::span<const char* const> names);

}  // namespace report
