/*
 * Checks how ReadCommandLine fills DriverSettings from a whole command line, tool path included,
 * and which ExitCode it returns when a required option is missing. It then checks how
 * TakeExportFileName names the export file. Each parameterised case carries a name that both
 * PrintTo and the name generator use, so a failure points to its case. Settings hold text in
 * fixed-size character buffers, so the tests read them back through data() and check where long
 * values are cut. TakeExportFileName clears saveFileMode, so the order of two calls matters.
 */
#include "routedrv/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace routedrv {
namespace {

// The trailing space separates the tool path from the options that Line appends.
constexpr std::string_view kTool = "C:\\tools\\trace.exe ";

// When failure is set, ReadCommandLine must return that code and the remaining fields are not
// checked.
struct Expected {
  std::optional<ExitCode> failure;
  std::string outputPath;
  bool saveFileMode;
  std::int32_t runTimeMs;
  bool htmlExport;
  bool showWindow;
  std::string host;
};

struct Case {
  std::string name;
  std::string commandLine;
  Expected expected;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ReadsOptionsInOrder) {
  const Case& c = GetParam();
  DriverSettings settings;
  EXPECT_EQ(ReadCommandLine(c.commandLine, settings), c.expected.failure);
  if (c.expected.failure) return;
  // The buffers are compared up to their first null character.
  EXPECT_EQ(std::string(settings.outputPath.data()), c.expected.outputPath);
  EXPECT_EQ(settings.saveFileMode, c.expected.saveFileMode);
  EXPECT_EQ(settings.runTimeMs, c.expected.runTimeMs);
  EXPECT_EQ(settings.htmlExport, c.expected.htmlExport);
  EXPECT_EQ(settings.showWindow, c.expected.showWindow);
  EXPECT_EQ(std::string(settings.host.data()), c.expected.host);
}

// Most cases put the tool path in front. option_found_in_tool_path instead uses a path containing
// -app and -htm, and that alone sets both showWindow and htmlExport, because the whole line is
// searched.
std::string Line(std::string_view options) { return std::string(kTool) + std::string(options); }

// A missing -saveFile is reported before a missing -timeout, and a missing -timeout before a
// missing -host. The timeout takes leading digits after a skipped tab: 12ab gives 12, abc and -5
// give 0, and values past the int32 range stop at 2147483647. At most 34 characters are read, so
// 33 zeros then 17 give 1. The host keeps 1023 characters and the path 259. -saveFile replaces
// -savePath, the first occurrence of each option wins, and names are case sensitive.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, CommandLineTest,
    ::testing::Values(
        Case{"complete",
             Line("-host=example.org -timeout=5000 -saveFile=\"C:\\out\\r.txt\""),
             {std::nullopt, "C:\\out\\r.txt", true, 5000, false, false, "example.org"}},
        Case{"html_and_shown",
             Line("-app -htm -saveFile=\"C:\\a b\\r.htm\" -timeout=10 -host=10.0.0.1"),
             {std::nullopt, "C:\\a b\\r.htm", true, 10, true, true, "10.0.0.1"}},
        Case{"nothing_given_reports_save_file_first", Line(""), {kNoSaveFile, "", false, 0, false, false, ""}},
        Case{"save_file_missing", Line("-host=a -timeout=1"), {kNoSaveFile, "", false, 0, false, false, ""}},
        Case{"timeout_missing", Line("-host=a -saveFile=\"x\""), {kNoTimeout, "", false, 0, false, false, ""}},
        Case{"host_missing", Line("-timeout=1 -saveFile=\"x\""), {kNoHost, "", false, 0, false, false, ""}},
        Case{"timeout_last_on_line",
             Line("-host=h -saveFile=\"x\" -timeout=250"),
             {std::nullopt, "x", true, 250, false, false, "h"}},
        Case{"host_last_on_line",
             Line("-saveFile=\"x\" -timeout=1 -host=last.example"),
             {std::nullopt, "x", true, 1, false, false, "last.example"}},
        Case{"timeout_digits_up_to_non_digit",
             Line("-timeout=12ab -host=h -saveFile=\"x\""),
             {std::nullopt, "x", true, 12, false, false, "h"}},
        Case{"timeout_without_digits",
             Line("-timeout=abc -host=h -saveFile=\"x\""),
             {std::nullopt, "x", true, 0, false, false, "h"}},
        Case{"timeout_negative_is_zero",
             Line("-timeout=-5 -host=h -saveFile=\"x\""),
             {std::nullopt, "x", true, 0, false, false, "h"}},
        Case{"timeout_leading_tab_skipped",
             Line("-timeout=\t42 -host=h -saveFile=\"x\""),
             {std::nullopt, "x", true, 42, false, false, "h"}},
        Case{"timeout_saturates",
             Line("-timeout=99999999999999 -host=h -saveFile=\"x\""),
             {std::nullopt, "x", true, 2147483647, false, false, "h"}},
        Case{"timeout_cut_at_34_characters",
             Line("-timeout=" + std::string(33, '0') + "17 -host=h -saveFile=\"x\""),
             {std::nullopt, "x", true, 1, false, false, "h"}},
        Case{"save_path_replaced_by_save_file",
             Line("-savePath=\"C:\\dir\\\" -saveFile=\"C:\\f.txt\" -timeout=1 -host=h"),
             {std::nullopt, "C:\\f.txt", true, 1, false, false, "h"}},
        Case{"save_file_unquoted_runs_to_end_of_line",
             Line("-timeout=1 -host=h -saveFile=C:\\f.txt"),
             {std::nullopt, "C:\\f.txt", true, 1, false, false, "h"}},
        Case{"first_occurrence_wins",
             Line("-host=one -host=two -timeout=7 -timeout=8 -saveFile=\"a\" -saveFile=\"b\""),
             {std::nullopt, "a", true, 7, false, false, "one"}},
        Case{"option_found_in_tool_path",
             "C:\\my-app\\trace-htm.exe -host=h -timeout=1 -saveFile=\"x\"",
             {std::nullopt, "x", true, 1, true, true, "h"}},
        Case{"names_are_case_sensitive",
             Line("-HOST=h -timeout=1 -saveFile=\"x\" -APP -HTM"),
             {kNoHost, "", false, 0, false, false, ""}},
        Case{"host_cut_at_1023",
             Line("-saveFile=\"x\" -timeout=1 -host=" + std::string(1500, 'h')),
             {std::nullopt, "x", true, 1, false, false, std::string(1023, 'h')}},
        Case{"path_cut_at_259",
             Line("-timeout=1 -host=h -saveFile=\"" + std::string(400, 'p') + "\""),
             {std::nullopt, std::string(259, 'p'), true, 1, false, false, "h"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// format only matters when no file name was read, where it picks the default extension.
struct ExportCase {
  std::string name;
  std::string outputPath;
  bool saveFileMode;
  ReportFormat format;
  std::string expectedName;
};

void PrintTo(const ExportCase& c, std::ostream* out) { *out << c.name; }

class ExportFileNameTest : public ::testing::TestWithParam<ExportCase> {};

// In save-file mode the stored path is the file name as given. Otherwise mtr.txt or mtr.htm is
// appended, and with nothing read the bare name remains.
TEST_P(ExportFileNameTest, NamesTheFileAndConsumesSaveFileMode) {
  const ExportCase& c = GetParam();
  DriverSettings settings;
  std::copy(c.outputPath.begin(), c.outputPath.end(), settings.outputPath.begin());
  settings.saveFileMode = c.saveFileMode;
  EXPECT_EQ(TakeExportFileName(settings, c.format), c.expectedName);
  // The first call itself clears save-file mode, which is why the second call appends.
  EXPECT_FALSE(settings.saveFileMode);
  // A second export no longer has save-file mode and appends the default name.
  EXPECT_EQ(TakeExportFileName(settings, ReportFormat::Text), c.outputPath + "mtr.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportFileNameTest,
    ::testing::Values(ExportCase{"save_file_text", "C:\\r.txt", true, ReportFormat::Text, "C:\\r.txt"},
                      ExportCase{"save_file_html", "C:\\r.htm", true, ReportFormat::Html, "C:\\r.htm"},
                      ExportCase{"folder_text", "C:\\out\\", false, ReportFormat::Text, "C:\\out\\mtr.txt"},
                      ExportCase{"folder_html", "C:\\out\\", false, ReportFormat::Html, "C:\\out\\mtr.htm"},
                      ExportCase{"nothing_read", "", false, ReportFormat::Text, "mtr.txt"}),
    [](const ::testing::TestParamInfo<ExportCase>& info) { return info.param.name; });

TEST(ExportFileNameTest, AppendedNameIsCutToThePathLength) {
  DriverSettings settings;
  // Filling kPathCapacity - 4 characters leaves room for three more, so the name stops at
  // kPathCapacity - 1 characters and keeps only mtr of mtr.htm.
  std::fill_n(settings.outputPath.begin(), kPathCapacity - 4, 'd');
  EXPECT_EQ(TakeExportFileName(settings, ReportFormat::Html), std::string(kPathCapacity - 4, 'd') + "mtr");
}

}  // namespace
}  // namespace routedrv
