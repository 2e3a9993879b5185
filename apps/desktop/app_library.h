#pragma once
// The shell library (brantle-app.so) that the brantle program loads from
// its own folder once the single-instance guard has let the launch go on:
// the whole program but the guard, with GTK, WebKitGTK, ICU and the speech
// recogniser. Keeping them out of the program itself lets a second launch
// hand over and end before any of them loads.

#include "apps/desktop/app/single_instance.h"

namespace brantle {

inline constexpr const char* kAppLibraryName = "brantle-app.so";
// Named with a version so a program never calls a library of another shape.
inline constexpr const char* kAppEntrySymbol = "brantle_app_main_1";

// Runs the mode the arguments choose (apps/desktop/entry.h) with the
// guard as the program left it; returns the exit status.
using AppEntry = int (*)(int argc, char** argv, const desktop::ProcessGuard* guard);

}  // namespace brantle

extern "C" int brantle_app_main_1(int argc, char** argv, const brantle::desktop::ProcessGuard* guard);
