/*
 * Sets up and clears the reporting layer's per-page state. The constructor stamps the build number
 * and version text. Reset returns the page statistics, timings, pictures, blocked lists and check
 * results to their unmeasured values under the engine lock, after the base engine's own reset.
 */
#include "report/veltrane_reporting.h"

CVeltraneReporting::CVeltraneReporting(const EngineServices& services) : CScriptEngine(services) {
  buildNumber = LOADPROBE_BUILD_NUMBER;
  versionText = LOADPROBE_VERSION;
}

void CVeltraneReporting::Reset() {
  // The base reset runs first, before this layer takes the engine lock.
  CScriptEngine::Reset();
  EngineGuard lock(engineLock);
  pageStatus = PageStatus::kMeasuring;
  counts = {};
  countsDoc = {};
  otherResponseCodes.clear();
  flaggedRequests = 0;
  pageAddress = {};
  basePageResult = -1;
  basePageRtt.clear();
  basePageServerCount = 0;
  basePageBody.clear();
  tcpAtStart = {};
  tcpAtEnd = {};
  // -1 marks the segment counts and packet loss as not measured, in the same way that
  // basePageResult uses -1.
  segmentsSent = segmentsRetransmitted = -1;
  packetLoss = -1.0;
  firstByteSeconds = startRenderSeconds = firstScreenSeconds = domElementSeconds = 0.0;
  basePageCompleteSeconds = documentCompleteSeconds = fullyLoadedSeconds = 0.0;
  visuallyCompleteMs = 0;
  progressFrames = {};
  visualProgress.clear();
  speedFigures.reset();
  browserPaintFigures.reset();
  pagePaintEntries.reset();
  // Cleared so that the next page reads its paint entries from the browser again.
  pagePaintEntriesRead = false;
  blockedRequests.clear();
  blockedAdRequests.clear();
  optimization = {};
  pageUnresponsive = false;
}
