#pragma once
// A copy of the browser window taken during a measurement, with when and why it was taken.
#include <cstdint>
#include <memory>

#include "platform/image.h"

enum CaptureKind : int32_t {
  kCaptureProgress = 0,
  kCaptureStartRender = 1,
  kCaptureFirstScreen = 2,
  kCaptureDocumentComplete = 3,
  kCaptureFullyLoaded = 4,
  kCaptureDomElement = 5,
  kCaptureEmpty = 6,
};

struct CapturedImage {
  std::shared_ptr<const platform::Image> image;  // shared when one capture is kept twice
  int64_t time = 0;
  int32_t kind = kCaptureEmpty;
};
