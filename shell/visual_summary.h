#pragma once
// The visual figures of one view in the summary `loadprobe measure` prints.
#include <string>

// One line ("visual: speed index 1012 ms, ...") from a "_visual.json" file, naming only
// the figures it holds; empty when the file is missing, unreadable or holds none.
std::string FormatVisualSummary(const std::string& visualFile);
