#pragma once
// Every result code a measurement can hand back to the controller ("Result", the page
// record's result column). Besides these, a failed page carries its browser's network
// error (browser/error_codes.h) or its base page's HTTP status unchanged.
#include <cstdint>

namespace result_code {

// The page loaded and every condition of the test was met.
inline constexpr int32_t kSuccess = 0;
// The page was measured but its records could not be written (the result folder cannot
// be made or written to); only this code reaches the controller.
inline constexpr int32_t kResultsNotWritten = 99995;
// The browser could not be started (no display, too few file descriptors, the browser
// missing or failing at its start): the handed-over test was not measured.
inline constexpr int32_t kBrowserNotStarted = 99994;
// A script could not run: a command failed, or the script could not be loaded.
inline constexpr int32_t kScriptError = 88888;
// The page loaded but the step's end condition (script done, DOM element, required
// request) never came.
inline constexpr int32_t kEndConditionMissed = 99996;
// The page's renderer ended under it (crashed, killed, out of memory): the page failed at
// that moment.
inline constexpr int32_t kRendererCrashed = 99990;
// The test timed out, or the document never completed.
inline constexpr int32_t kTimedOut = 99997;
// The test timed out and the page had an error response.
inline constexpr int32_t kTimedOutWithErrorResponse = 99998;
// A request of the page (before document complete) answered with a status of 400 or more.
inline constexpr int32_t kErrorResponseOnPage = 99999;

// Whether a page counts as loaded so far: no error of its own, at most error responses.
inline constexpr bool LoadedSoFar(int32_t code) { return code == kSuccess || code == kErrorResponseOnPage; }

}  // namespace result_code
