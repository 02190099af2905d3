#include "clientgui/icon.h"

#include <algorithm>
#include <cmath>

namespace vc::gui {

namespace {

// A bound of the drawing, k units of size/32, cut to a whole pixel.
int cut(double u, double k) { return int(std::floor(u * k)); }

bool inRoundedRect(int x, int y, int size, double r) {
  if (x < 0 || y < 0 || x >= size || y >= size) return false;
  double lo = r, hi = size - r;
  double dx = x < lo ? lo - x : (x > hi ? x - hi : 0);
  double dy = y < lo ? lo - y : (y > hi ? y - hi : 0);
  return dx * dx + dy * dy <= r * r;
}

void put(rgbaImage& img, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = &img.pix[(size_t(y) * img.size + x) * 4];
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = 255;
}

void fillWhite(rgbaImage& img, int x0, int x1, int y0, int y1) {
  for (int y = std::max(y0, 0); y < std::min(y1, img.size); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, img.size); ++x) put(img, x, y, 255, 255, 255);
}

void putLE16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}

void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

rgbaImage drawIcon(int size) {
  if (size < 16) size = 16;
  rgbaImage img;
  img.size = size;
  img.pix.assign(size_t(size) * size * 4, 0);
  double u = size / 32.0;
  double radius = cut(u, 7);
  for (int y = 0; y < size; ++y) {
    double g = 1.0 - double(y) / size;
    for (int x = 0; x < size; ++x) {
      if (!inRoundedRect(x, y, size, radius)) continue;
      put(img, x, y, uint8_t(26 * g + 14), uint8_t(40 * g + 92), uint8_t(30 * g + 124));
    }
  }
  // Deck, two pillars, base line.
  fillWhite(img, cut(u, 5), cut(u, 27), cut(u, 15), cut(u, 17));
  fillWhite(img, cut(u, 8), cut(u, 10), cut(u, 17), cut(u, 24));
  fillWhite(img, cut(u, 22), cut(u, 24), cut(u, 17), cut(u, 24));
  fillWhite(img, cut(u, 4), cut(u, 28), cut(u, 25), cut(u, 26));
  // The arch: the lower half ring around (16u, 17u) between radii 8u and 10u (bounds cut
  // to whole pixels like every other one).
  double cx = cut(u, 16), cy = cut(u, 17), r0 = cut(u, 8), r1 = cut(u, 10);
  for (int y = 0; y < size; ++y) {
    if (!(y > cy)) continue;
    for (int x = 0; x < size; ++x) {
      double d = std::hypot(x - cx, y - cy);
      if (d >= r0 && d <= r1) put(img, x, y, 255, 255, 255);
    }
  }
  return img;
}

std::pair<std::string, Error> iconPNG(int size) { return encodePNG(drawIcon(size)); }

std::string icoFromPNG(const std::string& png) {
  std::string out;
  out.reserve(22 + png.size());
  putLE16(out, 0);  // reserved
  putLE16(out, 1);  // type: icon
  putLE16(out, 1);  // one image
  out.push_back(char(32));  // width
  out.push_back(char(32));  // height
  out.push_back(0);         // colour count
  out.push_back(0);         // reserved
  putLE16(out, 1);          // colour planes
  putLE16(out, 32);         // bits per pixel
  putLE32(out, uint32_t(png.size()));
  putLE32(out, 22);  // image offset: 6-byte header + 16-byte entry
  out += png;
  return out;
}

std::pair<std::string, Error> trayIcon() {
  auto [png, err] = iconPNG(32);
  if (err) return {std::string(), err};
  return {icoFromPNG(png), {}};
}

}  // namespace vc::gui
