/*
 * Builds one record line field by field: every adder first calls Separate, which puts a TAB before
 * each field but the first, and Finish appends CR LF and hands over the text.
 */
#include "report/record_line.h"

#include <cstdio>

namespace report {

void RecordLine::Separate() {
  // The post-increment tests the count before it grows, so the first field gets no TAB.
  if (fields_++ != 0) line_ += '\t';
}

void RecordLine::Text(std::string_view value) {
  Separate();
  for (char c : value) line_ += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
}

void RecordLine::Int(int32_t value) {
  Separate();
  line_ += std::to_string(value);
}

void RecordLine::Fixed3(double value) {
  Separate();
  char text[400];  // room for any double in fixed notation
  snprintf(text, sizeof text, "%0.3f", value);
  line_ += text;
}

std::string RecordLine::Finish() && {
  line_ += "\r\n";
  return std::move(line_);
}

std::string HeaderLine(std::span<const char* const> names) {
  std::string line;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) line += '\t';
    line += names[i];
  }
  return line + "\r\n";
}

}  // namespace report
