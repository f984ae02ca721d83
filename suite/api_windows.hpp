// The Windows API as this project includes it: without the min and max macros, which break
// std::min and std::max, and without the parts of windows.h that nothing here uses.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
