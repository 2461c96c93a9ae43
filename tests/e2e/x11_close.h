#pragma once
#include <string>

namespace testing_support {

// Asks the top-level window with this title to close, as a window manager does
// (WM_DELETE_WINDOW). False when no such window is found.
bool close_window(const std::string& title);

}  // namespace testing_support
