// PNG encoding with libpng, for every platform but Windows.
#include <png.h>

#include "clientgui/icon.h"

namespace vc::gui {

namespace {

// libpng's write callback. The io pointer is the output string that encodePNG registers with
// png_set_write_fn, so every encoded chunk is appended to it.
void appendBytes(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

// Output goes straight into memory, so there is nothing to flush.
void noFlush(png_structp) {}

}  // namespace

std::pair<std::string, Error> encodePNG(const rgbaImage& img) {
  // Rejects an image whose buffer is not exactly size*size*4 bytes, which keeps the row reads
  // below inside pix.
  if (img.size <= 0 || img.pix.size() != size_t(img.size) * img.size * 4)
    return {std::string(), newError("png: bad image size")};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {std::string(), newError("png: out of memory")};
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return {std::string(), newError("png: out of memory")};
  }
  std::string out;
  // libpng reports errors by longjmp; nothing with a destructor is created below this point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {std::string(), newError("png: encoding failed")};
  }
  png_set_write_fn(png, &out, appendBytes, noFlush);
  png_set_IHDR(png, info, png_uint_32(img.size), png_uint_32(img.size), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Writes one row per call, top to bottom. at(0, y) points at the row's first RGBA byte; the cast
  // only fits libpng's non-const row type.
  for (int y = 0; y < img.size; ++y) png_write_row(png, const_cast<png_bytep>(img.at(0, y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return {out, {}};
}

}  // namespace vc::gui
