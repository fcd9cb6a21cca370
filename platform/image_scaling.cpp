/*
 * Moves pixels between the project's bottom-up Image and cairo's top-down 32-bit image surfaces,
 * and resamples by painting one surface, scaled, onto another. Resample chains the steps:
 * SurfaceFromImage, a scaled paint, then ImageFromSurface, with an extra pass back to grey for
 * 8-bit sources.
 */
#include "platform/image_scaling.h"

namespace platform {

CairoSurface SurfaceFromImage(const Image& image) {
  if (image.empty()) return nullptr;
  CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width(), image.height()));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // Cairo needs a flush before its pixel data is written directly and cairo_surface_mark_dirty
  // afterwards, so that it drops any cached copy of the old contents.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < image.height(); ++y) {
    // Surface row y is image row height-1-y, because cairo's top row is the image's highest row.
    const uint8_t* in = image.Row(image.height() - 1 - y);
    auto* out = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride));
    if (image.bitsPerPixel() == 8) {
      // Multiplying by 0x010101 copies the grey level into red, green and blue: 0x80 becomes
      // 0x808080, with the unused top byte set to 0xFF.
      for (int x = 0; x < image.width(); ++x) out[x] = 0xFF000000u | in[x] * 0x010101u;
    } else {
      for (int x = 0; x < image.width(); ++x, in += 3) {
        out[x] = 0xFF000000u | (uint32_t{in[2]} << 16) | (uint32_t{in[1]} << 8) | in[0];
      }
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

Image ImageFromSurface(cairo_surface_t* surface) {
  if (surface == nullptr || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
    return Image();
  }
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) return Image();
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  Image image(width, height, 24);
  for (int y = 0; y < height; ++y) {
    const auto* in = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride));
    uint8_t* out = image.Row(height - 1 - y);
    for (int x = 0; x < width; ++x, out += 3) {
      out[0] = static_cast<uint8_t>(in[x]);
      out[1] = static_cast<uint8_t>(in[x] >> 8);
      out[2] = static_cast<uint8_t>(in[x] >> 16);
    }
  }
  return image;
}

Image Resample(const Image& source, int width, int height) {
  if (source.empty() || width < 1 || height < 1) return Image();
  CairoSurface from = SurfaceFromImage(source);
  CairoSurface to(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  if (!from || cairo_surface_status(to.get()) != CAIRO_STATUS_SUCCESS) return Image();
  cairo_t* cr = cairo_create(to.get());
  // Scales from source pixels to target pixels; shrinking 200 wide to 50 gives a factor of 0.25.
  cairo_scale(cr, static_cast<double>(width) / source.width(), static_cast<double>(height) / source.height());
  cairo_set_source_surface(cr, from.get(), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  // The edge pixels are repeated outward, so the border is not blended with black.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  // SOURCE replaces the target's pixels instead of blending over them.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  Image resampled = ImageFromSurface(to.get());
  // The paint always yields colour, so grey sources are converted back; a grey level g passes
  // through unchanged, since (g*1000+500)/1000 is g.
  if (source.bitsPerPixel() == 8 && !resampled.empty()) {
    Image grey(width, height, 8);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) grey.SetPixel(x, y, resampled.GetPixel(x, y));
    }
    return grey;
  }
  return resampled;
}

}  // namespace platform
