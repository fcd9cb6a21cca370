// The pictures of a page as result files: the screenshots, the progress frames with their
// histograms, the filmstrip and the visual figures. The logic is in screenshots,
// progress_frames, filmstrip and visual_metrics; this is the engine's side of it.
#include "platform/imaging.h"
#include "platform/log.h"
#include "report/filmstrip.h"
#include "report/screenshots.h"
#include "report/veltrane_reporting.h"

namespace {

void LogUnwritten(const std::string& path) { platform::Log("[Veltrane] - %s could not be written\n", path.c_str()); }

}  // namespace

void CVeltraneReporting::SaveScreenshots(const std::string& prefix) {
  bool pngWanted = false;
  int32_t quality = 0;
  {
    EngineGuard lock(engineLock);
    pngWanted = pngScreenShot;
    quality = imageQuality;
  }
  for (const report::ScreenshotFile& file : report::kScreenshotFiles) {
    platform::Image image;
    if (!GetCapture(file.kind, image)) continue;
    if (file.kind == kCaptureFullyLoaded) {
      const std::string png = prefix + report::kPngScreenshotName;
      if (pngWanted && !report::SavePngScreenshot(image, png)) LogUnwritten(png);
    }
    const std::string jpeg = prefix + file.name;
    if (!report::SaveJpegScreenshot(image, jpeg, true, quality)) LogUnwritten(jpeg);
    if (file.kind == kCaptureFullyLoaded) {
      viewportHeight = image.height();
      const auto& entries = ReadPagePaintEntriesOnce();
      bodyHeight = entries ? entries->bodyScrollHeight : 0;
    }
  }
}

void CVeltraneReporting::SaveProgressImages(const std::string& prefix) {
  std::vector<CapturedImage> captures;
  {
    // The pictures are shared and never change: the list is copied, not the pixels.
    EngineGuard lock(capturesLock);
    captures = capturedImages;
  }
  int64_t start = 0, perMs = 0;
  int32_t quality = 0;
  {
    EngineGuard lock(engineLock);
    start = startTime;
    perMs = ticksPerMs;
    quality = imageQuality;
  }
  progressFrames = report::MakeProgressFrames(captures, start, perMs);
  for (const report::ProgressFrame& frame : progressFrames.frames) {
    const std::string picture = report::ProgressFrameFileName(prefix, frame.number, "jpg");
    if (!report::SaveJpegScreenshot(frame.image, picture, false, quality)) LogUnwritten(picture);
    const std::string histogram = report::ProgressFrameFileName(prefix, frame.number, "hist");
    if (!report::WriteNewFile(histogram, report::HistogramJson(frame.histogram))) LogUnwritten(histogram);
  }
  visualProgress = report::VisualProgressOf(progressFrames.frames);
  speedFigures = report::SpeedFiguresOf(visualProgress);
  EngineGuard lock(engineLock);
  visuallyCompleteMs = progressFrames.visuallyCompleteMs;
}

void CVeltraneReporting::SaveVisualFiles(const std::string& prefix) {
  if (const auto& entries = ReadPagePaintEntriesOnce()) {
    EngineGuard lock(engineLock);
    browserPaintFigures = report::BrowserPaintFiguresOf(*entries, startTime, ticksPerMs);
  }
  if (!progressFrames.frames.empty()) {
    const std::string path = prefix + "_filmstrip.png";
    const std::vector<uint8_t> png = platform::EncodePng(report::DrawFilmstrip(progressFrames.frames));
    if (png.empty() ||
        !report::WriteNewFile(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()))) {
      LogUnwritten(path);
    }
    // The frames are written; their pixels are not needed any more.
    progressFrames.frames.clear();
  }
  const std::string path = prefix + "_visual.json";
  if (!report::WriteNewFile(path, report::FormatVisualJson(speedFigures, visualProgress, browserPaintFigures))) {
    LogUnwritten(path);
  }
}

const std::optional<browser::PagePaintEntries>& CVeltraneReporting::ReadPagePaintEntriesOnce() {
  if (!pagePaintEntriesRead) {
    pagePaintEntriesRead = true;
    std::shared_ptr<browser::IBrowser> browser;
    {
      EngineGuard lock(engineLock);
      if (!browsers.empty()) browser = browsers.front().browser;
    }
    // Never under the engine lock: the browser's answer comes through the reader thread.
    if (browser) pagePaintEntries = browser->ReadPaintEntries();
  }
  return pagePaintEntries;
}
