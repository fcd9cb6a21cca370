#pragma once
// What the watch page may ask of the dialog. The page server calls these on its own
// threads; the dialog carries each one out on the user-interface thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/watch_state.h"
#include "shell/waterfall_drawing.h"

namespace watch {

struct CommandResult {
  bool ok = true;
  std::string message;  // shown to the person when not empty
};

class IWatchCommands {
 public:
  virtual ~IWatchCommands() = default;
  virtual const WatchState& State() const = 0;
  virtual CommandResult Navigate(const std::string& url) = 0;
  // "Run Script...": a script path, resolved as the script language resolves it.
  virtual CommandResult RunScriptFile(const std::string& path) = 0;
  virtual CommandResult StopMeasurement() = 0;
  // Resets the engine and makes it available (the result commands' "clear").
  virtual CommandResult ResetMeasurement() = 0;
  virtual CommandResult SetSmallFont(bool small) = 0;
  virtual CommandResult SetViewWarnings(bool on) = 0;
  virtual CommandResult ExportPicture(View view, const std::string& path) = 0;
  virtual CommandResult SaveLoadDetails(const std::string& path) = 0;
  // The texts of a row's details view, copied now; nothing for a row that is no request.
  virtual std::optional<RequestTexts> RequestDetails(int32_t rowNumber) = 0;
  // The browser window's latest picture as PNG; empty when there is none.
  virtual std::vector<uint8_t> LatestScreen() = 0;
  // Whether the browser runs on a private display that only the page's picture shows.
  virtual bool PrivateDisplay() const = 0;
};

}  // namespace watch
