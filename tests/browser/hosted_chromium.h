// The real Chromium on a private display with its browser control attached, for the tests
// and benchmarks that drive a page directly (no engine): navigate, then act on the page.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "browser/chromium_browser.h"
#include "browser/chromium_process.h"

namespace browser_test {

class HostedChromium {
  using ChromiumBrowser = browser::ChromiumBrowser;
  using ChromiumProcess = browser::ChromiumProcess;

 public:
  // Starts the browser with a profile in a folder of its own; `error` says why not.
  bool Start(std::string& error) {
    char folderTemplate[] = "/tmp/loadprobe-hosted-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
      error = "no folder";
      return false;
    }
    folder_ = folderTemplate;
    browser::ChromiumOptions options;
    options.profileFolder = (folder_ / "profile").string();
    options.runtimeFolder = folder_.string();
    options.privateDisplay = true;
    process_ = std::make_unique<ChromiumProcess>(options);
    browser::BrowserEventHandlers handlers;
    handlers.documentComplete = [this](const std::string& url, int64_t) {
      std::lock_guard lock(mutex_);
      completed_ = url;
      changed_.notify_all();
    };
    if (!process_->Start(error, [&](browser::DevToolsPipeSession& session) {
          browser_ = std::make_shared<ChromiumBrowser>(session, handlers);
        })) {
      return false;
    }
    return browser_->Attach(std::chrono::seconds(20), error);
  }
  ~HostedChromium() {
    browser_.reset();
    if (process_) process_->Stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // Navigates and waits (bounded) for the page's load event.
  bool Load(const std::string& url, std::chrono::seconds bound = std::chrono::seconds(30)) {
    {
      std::lock_guard lock(mutex_);
      completed_.clear();
    }
    browser_->Navigate(url);
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return completed_ == url; });
  }

  ChromiumBrowser& browser() { return *browser_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<ChromiumProcess> process_;
  std::shared_ptr<ChromiumBrowser> browser_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string completed_;  // guarded by mutex_
};

}  // namespace browser_test
