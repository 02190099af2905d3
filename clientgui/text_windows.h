// Text helpers of the Windows layer: UTF-8 and the system's UTF-16, and the system's words for
// an error code (defined in store_windows.cpp, which every Windows build has).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/errors.h"

namespace vc::gui {

std::wstring wide(std::string_view s);
std::string utf8(std::wstring_view s);
// The system's text for a Windows error code ("Access is denied"), without the final period
// and line break, or "winerror N".
std::string winErrorText(DWORD code);
// An error carrying that text.
Error winError(DWORD code);

}  // namespace vc::gui
