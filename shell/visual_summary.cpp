/*
 * Reads a JSON object from the given file and builds one summary line from up to five numeric
 * figures, in a fixed order. A key that is missing or not a number is skipped. A missing file,
 * unparsable text or a value that is not an object gives an empty string.
 */
#include "shell/visual_summary.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

std::string FormatVisualSummary(const std::string& visualFile) {
  std::ifstream file(visualFile, std::ios::binary);
  if (!file) return "";
  const nlohmann::json visual =
      nlohmann::json::parse(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), nullptr, false);
  if (!visual.is_object()) return "";
  std::string line;
  const auto add = [&](const char* key, const char* label, const char* format) {
    const nlohmann::json value = visual.value(key, nlohmann::json());
    if (!value.is_number()) return;
    char text[80];
    snprintf(text, sizeof(text), format, label, value.get<double>());
    // The first figure added opens the line with "visual: ", and each later one is joined by a
    // comma.
    line += line.empty() ? "visual: " : ", ";
    line += text;
  };
  add("speedIndex", "speed index", "%s %.0f ms");
  add("lastVisualChange", "visually complete", "%s %.0f ms");
  add("firstContentfulPaint", "first contentful paint", "%s %.0f ms");
  add("largestContentfulPaint", "largest contentful paint", "%s %.0f ms");
  add("cumulativeLayoutShift", "layout shift", "%s %.3f");
  return line;
}
