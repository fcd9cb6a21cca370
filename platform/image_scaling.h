#pragma once
// The project's images on cairo surfaces: resampling through cairo's (pixman's) filters,
// and the conversions that drawing code needs to paint images with cairo.
#include <cairo.h>

#include <memory>

#include "platform/image.h"

namespace platform {

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

// An RGB24 surface holding the image's pixels (top row first, as cairo has them); null
// for an empty image or when cairo cannot allocate it.
CairoSurface SurfaceFromImage(const Image& image);
// A 24-bit image of an RGB24 or ARGB32 surface (alpha dropped); empty on failure.
Image ImageFromSurface(cairo_surface_t* surface);

// A copy of `source` resampled to exactly width x height (aspect ratio not kept), with
// cairo's good filter (a box filter when shrinking). The copy has the source's depth. An
// empty image when either size is below 1 or the source is empty.
Image Resample(const Image& source, int width, int height);

}  // namespace platform
