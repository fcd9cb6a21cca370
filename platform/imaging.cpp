/*
 * Decodes JPEG, PNG and GIF data from memory into bottom-up 24-bit Images, and encodes Images as
 * JPEG or PNG, each through its library's in-memory interface. DecodeImage picks a decoder from
 * the signature that DetectImageFormat finds, and each decoder checks the pixel count against
 * kMaxDecodedPixels before it allocates the image. The JPEG paths share JpegErrors, which turns
 * libjpeg's fatal errors into a longjmp back to the calling function; there the libjpeg objects
 * are destroyed and false is returned. RecompressJpeg changes quality by re-quantising the stored
 * coefficients rather than decoding to pixels.
 */
#include "platform/imaging.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace platform {
namespace {

// Background that libpng lays transparent pixels on when it drops the alpha channel for the BGR
// output.
constexpr png_color kWhite = {255, 255, 255};

bool PixelCountAllowed(int64_t width, int64_t height) {
  // The product is taken in 64 bits so it cannot overflow; 8000 by 8000 is exactly the limit and
  // passes, while 8001 by 8000 fails.
  return width > 0 && height > 0 && width * height <= kMaxDecodedPixels;
}

// libjpeg reports fatal errors through error_exit, which must not return.
struct JpegErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// The cast works only because manager is the first member of JpegErrors and info->err points at
// it.
void JpegErrorExit(j_common_ptr info) { longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void JpegSilence(j_common_ptr) {}

JpegErrors* InstallJpegErrors(JpegErrors& errors) {
  jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegErrorExit;
  errors.manager.output_message = JpegSilence;  // warnings about damaged data are not news
  return &errors;
}

// Adobe writes CMYK inverted; others write it plain.
void CmykRowToBgr(const JSAMPLE* cmyk, uint8_t* bgr, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    // Without the Adobe marker the values are inverted first, so the formula below always works on
    // inverted ink. Plain c=0, m=255, y=255, k=0 becomes 255, 0, 0, 255, giving blue 0, green 0
    // and red 255*255/255 = 255: red.
    int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    bgr[0] = static_cast<uint8_t>(y * k / 255);
    bgr[1] = static_cast<uint8_t>(m * k / 255);
    bgr[2] = static_cast<uint8_t>(c * k / 255);
  }
}

// No object with a destructor lives in this frame between setjmp and a possible longjmp.
bool DecodeJpeg(std::span<const uint8_t> data, Image& out) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = &InstallJpegErrors(errors)->manager;
  jpeg_create_decompress(&info);
  // Any later libjpeg error lands here with a nonzero return, so the decompressor is destroyed
  // once and the call fails.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  if (!PixelCountAllowed(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // BGR output matches the image's byte order, so those scanlines are read straight into the image
  // rows; CMYK needs a separate row that is then converted.
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  const int width = static_cast<int>(info.output_width);
  const int height = static_cast<int>(info.output_height);
  out = Image(width, height, 24);
  JSAMPARRAY cmykRow =
      cmyk ? (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, info.output_width * 4, 1)
           : nullptr;
  while (info.output_scanline < info.output_height) {
    // Scanline 0 is the top of the picture and goes to the image's highest row, height-1.
    uint8_t* row = out.Row(height - 1 - static_cast<int>(info.output_scanline));
    if (cmyk) {
      jpeg_read_scanlines(&info, cmykRow, 1);
      CmykRowToBgr(cmykRow[0], row, info.output_width, info.saw_Adobe_marker);
    } else {
      JSAMPROW rows[1] = {row};
      jpeg_read_scanlines(&info, rows, 1);
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

bool DecodePng(std::span<const uint8_t> data, Image& out) {
  png_image png;
  // The simplified libpng interface needs a zeroed struct with only version set before the first
  // call.
  std::memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return false;
  if (!PixelCountAllowed(png.width, png.height)) {
    png_image_free(&png);
    return false;
  }
  // Set after the header is read, it asks for 3-byte BGR output whatever the file holds, which
  // matches the image's pixel layout.
  png.format = PNG_FORMAT_BGR;
  out = Image(static_cast<int>(png.width), static_cast<int>(png.height), 24);
  // A negative stride means the bottom row comes first, as the image stores it.
  if (!png_image_finish_read(&png, &kWhite, out.Row(0), -out.stride(), nullptr)) {
    png_image_free(&png);
    return false;
  }
  return true;
}

struct GifSource {
  std::span<const uint8_t> data;
  size_t position = 0;
};

int ReadGif(GifFileType* gif, GifByteType* buffer, int wanted) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  // Reads never pass the end of the data: near the end a short count comes back, and 0 once the
  // data is used up.
  const size_t count = std::min(static_cast<size_t>(wanted), source->data.size() - source->position);
  std::memcpy(buffer, source->data.data() + source->position, count);
  source->position += count;
  return static_cast<int>(count);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The first frame laid on a white canvas of the logical screen's size.
bool DecodeGif(std::span<const uint8_t> data, Image& out) {
  GifSource source{data};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, ReadGif, &error));
  if (!gif) return false;
  // Transparency comes from the graphics control extension; when several precede the frame, the
  // last one read wins.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return false;
    if (record == TERMINATE_RECORD_TYPE) return false;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return false;
      // block[0] is the sub-block's length, and the control block needs four data bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          transparent = control.TransparentColor;
        }
      }
      // The remaining sub-blocks must be read out before the next record type can be read.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return false;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return false;
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colors == nullptr || !PixelCountAllowed(frame.Width, frame.Height)) return false;
    // A zero logical screen size falls back to the frame's own extent, measured from the origin.
    const int canvasWidth = gif->SWidth > 0 ? gif->SWidth : frame.Left + frame.Width;
    const int canvasHeight = gif->SHeight > 0 ? gif->SHeight : frame.Top + frame.Height;
    if (!PixelCountAllowed(canvasWidth, canvasHeight)) return false;
    std::vector<GifPixelType> pixels(static_cast<size_t>(frame.Width) * frame.Height);
    // Interlaced frames send rows in four passes.
    static constexpr int kPassStart[] = {0, 4, 2, 1};
    static constexpr int kPassStep[] = {8, 8, 4, 2};
    // For a 10-row frame the passes fill rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and
    // 9, so each line lands in its own row of pixels.
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int first = frame.Interlace ? kPassStart[pass] : 0;
      const int step = frame.Interlace ? kPassStep[pass] : 1;
      for (int y = first; y < frame.Height; y += step) {
        if (DGifGetLine(gif.get(), &pixels[static_cast<size_t>(y) * frame.Width], frame.Width) == GIF_ERROR) {
          return false;
        }
      }
    }
    out = Image(canvasWidth, canvasHeight, 24);
    out.Fill({255, 255, 255});
    // Parts of the frame beyond the canvas's right or bottom edge are cut off, transparent pixels
    // keep the white fill, and indices beyond the colour map paint black.
    for (int y = 0; y < frame.Height; ++y) {
      const int canvasY = frame.Top + y;
      if (canvasY >= canvasHeight) break;
      uint8_t* row = out.Row(canvasHeight - 1 - canvasY);
      for (int x = 0; x < frame.Width; ++x) {
        const int canvasX = frame.Left + x;
        if (canvasX >= canvasWidth) break;
        const int index = pixels[static_cast<size_t>(y) * frame.Width + x];
        if (index == transparent) continue;
        GifColorType color{0, 0, 0};
        if (index < colors->ColorCount) color = colors->Colors[index];
        uint8_t* pixel = row + 3 * canvasX;
        pixel[0] = color.Blue;
        pixel[1] = color.Green;
        pixel[2] = color.Red;
      }
    }
    return true;
  }
}

}  // namespace

ImageFormat DetectImageFormat(std::span<const uint8_t> data) {
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Only leading bytes are compared and no decoder runs, so a match says nothing about whether the
  // rest of the data is valid.
  if (data.size() > 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    return ImageFormat::kJpeg;
  }
  if (data.size() > 8 && std::memcmp(data.data(), kPng, sizeof(kPng)) == 0) return ImageFormat::kPng;
  if (data.size() > 6 && std::memcmp(data.data(), "GIF8", 4) == 0 && data[5] == 'a') {
    return ImageFormat::kGif;
  }
  return ImageFormat::kUnknown;
}

std::optional<DecodedImage> DecodeImage(std::span<const uint8_t> data) {
  DecodedImage decoded;
  decoded.format = DetectImageFormat(data);
  bool ok = false;
  switch (decoded.format) {
    case ImageFormat::kJpeg: ok = DecodeJpeg(data, decoded.image); break;
    case ImageFormat::kPng: ok = DecodePng(data, decoded.image); break;
    case ImageFormat::kGif: ok = DecodeGif(data, decoded.image); break;
    case ImageFormat::kUnknown: break;
  }
  if (!ok) return std::nullopt;
  return decoded;
}

namespace {

// jpeg_mem_dest allocates the output with malloc and stores its address and size here; the caller
// frees bytes with std::free.
struct JpegBuffer {
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
};

bool CompressJpeg(const Image& image, int quality, bool progressive, JpegBuffer& buffer) {
  jpeg_compress_struct info;
  JpegErrors errors;
  info.err = &InstallJpegErrors(errors)->manager;
  jpeg_create_compress(&info);
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_mem_dest(&info, &buffer.bytes, &buffer.size);
  info.image_width = static_cast<JDIMENSION>(image.width());
  info.image_height = static_cast<JDIMENSION>(image.height());
  const bool grey = image.bitsPerPixel() == 8;
  info.input_components = grey ? 1 : 3;
  info.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
  // jpeg_set_defaults reads in_color_space, so the colour fields must be set before it; the
  // quality and progression calls must follow it, since it resets them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // Rows are stored bottom-up; JPEG wants the top row first. libjpeg only reads them.
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(image.Row(image.height() - 1 - static_cast<int>(info.next_scanline)))};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeJpeg(const Image& image, int quality, bool progressive) {
  if (image.empty() || quality < 1 || quality > 100) return {};
  JpegBuffer buffer;
  std::vector<uint8_t> file;
  if (CompressJpeg(image, quality, progressive, buffer)) file.assign(buffer.bytes, buffer.bytes + buffer.size);
  // Freed on both outcomes: libjpeg may have allocated the buffer before an error, and free
  // ignores a null pointer.
  std::free(buffer.bytes);
  return file;
}

namespace {

// Coefficients quantised with `from` re-quantised with `to`, rounding to nearest.
void Requantize(j_decompress_ptr source, jvirt_barray_ptr* coefficients, j_compress_ptr target) {
  for (int c = 0; c < source->num_components; ++c) {
    const JQUANT_TBL* from = source->comp_info[c].quant_table;
    // The target's table numbers were copied from the source, while the tables themselves now come
    // from the chosen quality.
    const JQUANT_TBL* to = target->quant_tbl_ptrs[target->comp_info[c].quant_tbl_no];
    if (from == nullptr || to == nullptr) continue;
    const jpeg_component_info& component = source->comp_info[c];
    for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
      JBLOCKARRAY blocks =
          (*source->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(source), coefficients[c], row, 1, TRUE);
      for (JDIMENSION column = 0; column < component.width_in_blocks; ++column) {
        JCOEF* block = blocks[0][column];
        for (int k = 0; k < DCTSIZE2; ++k) {
          // The stored coefficient times its old step gives the dequantised value, which is
          // divided by the new step with rounding symmetric about zero: 5 at step 10 is 50, and at
          // step 16 that gives (50+8)/16 = 3, while -5 gives -3.
          const int value = block[k] * from->quantval[k];
          const int step = to->quantval[k];
          block[k] = static_cast<JCOEF>(value >= 0 ? (value + step / 2) / step : -((-value + step / 2) / step));
        }
      }
    }
  }
}

bool TranscodeJpeg(std::span<const uint8_t> data, int quality, bool progressive, JpegBuffer& buffer) {
  jpeg_decompress_struct source;
  jpeg_compress_struct target;
  JpegErrors errors;
  source.err = target.err = &InstallJpegErrors(errors)->manager;
  jpeg_create_decompress(&source);
  jpeg_create_compress(&target);
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&target);
    jpeg_destroy_decompress(&source);
    return false;
  }
  jpeg_mem_src(&source, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&source, TRUE);
  if (!PixelCountAllowed(source.image_width, source.image_height)) {
    jpeg_destroy_compress(&target);
    jpeg_destroy_decompress(&source);
    return false;
  }
  // Reading coefficients gives the blocks without an inverse transform; the critical parameters
  // then copy sizes, sampling and tables into the target.
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&source);
  jpeg_copy_critical_parameters(&source, &target);
  // jpeg_set_quality replaces the copied tables, so Requantize must run after it to see the new
  // tables, and before jpeg_write_coefficients stores the blocks.
  jpeg_set_quality(&target, quality, TRUE);
  if (progressive) jpeg_simple_progression(&target);
  Requantize(&source, coefficients, &target);
  jpeg_mem_dest(&target, &buffer.bytes, &buffer.size);
  jpeg_write_coefficients(&target, coefficients);
  jpeg_finish_compress(&target);
  // The source is finished only after the target is written, since the coefficient arrays belong
  // to the source's memory.
  jpeg_finish_decompress(&source);
  jpeg_destroy_compress(&target);
  jpeg_destroy_decompress(&source);
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> RecompressJpeg(std::span<const uint8_t> jpeg, int quality, bool progressive) {
  if (quality < 1 || quality > 100 || DetectImageFormat(jpeg) != ImageFormat::kJpeg) return std::nullopt;
  JpegBuffer buffer;
  std::optional<std::vector<uint8_t>> file;
  if (TranscodeJpeg(jpeg, quality, progressive, buffer)) file.emplace(buffer.bytes, buffer.bytes + buffer.size);
  std::free(buffer.bytes);
  return file;
}

std::vector<uint8_t> EncodePng(const Image& image) {
  if (image.empty()) return {};
  png_image png;
  std::memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width());
  png.height = static_cast<png_uint_32>(image.height());
  png.format = image.bitsPerPixel() == 8 ? PNG_FORMAT_GRAY : PNG_FORMAT_BGR;
  png_alloc_size_t size = 0;
  const int stride = -image.stride();  // bottom row first
  // The first call, with a null buffer, only reports the needed size in size; the second writes
  // into a buffer of that size, and the final resize trims it to what was written.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.Row(0), stride, nullptr)) return {};
  std::vector<uint8_t> file(size);
  if (!png_image_write_to_memory(&png, file.data(), &size, 0, image.Row(0), stride, nullptr)) {
    return {};
  }
  file.resize(size);
  return file;
}

}  // namespace platform
