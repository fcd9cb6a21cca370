#pragma once
// Where the controller and loadprobe meet in the value store: the key paths and the
// values more than one part of the program reads or writes. The test configuration's
// own values are named where they are read (engine/test_configuration.cpp).
namespace store {

// Current user: the test configuration the controller writes before each test.
inline constexpr char kConfigurationKey[] = "Software\\Talvorline\\QRM";
// Current user: the hand-off (URL, time-out) and what is written back (result, cpu).
// Machine-wide: "Include Header".
inline constexpr char kHandOffKey[] = "SOFTWARE\\Talvor\\Orbisk";
// Machine-wide: the override of "Check Optimizations".
inline constexpr char kMachineOverrideKey[] = "Software\\Talvorline\\Veltrane";
// Machine-wide: the last start of each named script interval.
inline constexpr char kIntervalKey[] = "SOFTWARE\\Talvor\\Veltrane\\Interval";
// Current user: the watch dialog's settings.
inline constexpr char kWatchDialogKey[] = "Software\\Talvor\\Veltrane";
inline constexpr char kFontSizeValue[] = "Font Size";
inline constexpr char kViewWarningsValue[] = "View Warnings";

// Values of the hand-off key.
inline constexpr char kUrlValue[] = "url";
inline constexpr char kFileDownloadValue[] = "File Download";
inline constexpr char kTimeoutValue[] = "Timeout";
// Bounds a scripted test's whole run, in seconds; 0: no bound.
inline constexpr char kScriptTimeoutValue[] = "Script Timeout";
inline constexpr char kResultValue[] = "Result";
inline constexpr char kCpuValue[] = "cpu";
inline constexpr char kScriptStepsValue[] = "Script Steps";
inline constexpr char kIncludeHeaderValue[] = "Include Header";

// Of the configuration, read when the browser starts: a PEM file of the authorities the
// browser trusts for the test besides its own roots.
inline constexpr char kTrustedAuthoritiesValue[] = "Trusted Authorities";
// Of the configuration, read when the browser starts: 1 lets it use HTTP/3 (QUIC).
inline constexpr char kAllowHttp3Value[] = "Allow HTTP3";

// Read from the configuration and from the machine-wide override key.
inline constexpr char kCheckOptimizationsValue[] = "Check Optimizations";

}  // namespace store
