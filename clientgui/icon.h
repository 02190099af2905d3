// The tray icon, drawn at run time: a rounded square with a vertical teal gradient and a
// white bridge (deck, two pillars, arch and base line).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace vc::gui {

// A square image, 8-bit RGBA, rows top to bottom, no padding.
struct rgbaImage {
  int size = 0;
  std::vector<uint8_t> pix;  // size * size * 4 bytes
  const uint8_t* at(int x, int y) const { return &pix[(size_t(y) * size + x) * 4]; }
};

// The icon's pixels at the given side length (at least 16).
rgbaImage drawIcon(int size);

// PNG encoding of an image: libpng (icon_png.cpp) or the Windows Imaging Component
// (icon_windows.cpp).
std::pair<std::string, Error> encodePNG(const rgbaImage& img);

// drawIcon(size) encoded as PNG.
std::pair<std::string, Error> iconPNG(int size);

// Wraps PNG bytes of a 32-pixel image in a Windows icon file with one entry.
std::string icoFromPNG(const std::string& png);

// The 32-pixel icon as icon-file bytes, what the tray facility receives.
std::pair<std::string, Error> trayIcon();

}  // namespace vc::gui
