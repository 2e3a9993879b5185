#pragma once
// The shell library that the brantle program (and brantle-headless, for its
// --desktop mode) loads from its own folder: the whole program but the
// single-instance guard, with GTK, WebKitGTK, ICU and the speech recogniser.
// Keeping them out of the program itself lets a second launch hand over and
// end before any of them loads, and keeps them out of the headless server.
//
// The library's file name carries the version ("brantle-app-0.2.0.so", the
// build's BRANTLE_APP_LIBRARY): a program only ever loads the library it was
// built with, and an update can put the new library beside the old one
// before the one rename that switches the program over.

#include <dlfcn.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "apps/desktop/app/single_instance.h"

namespace brantle {

// Named with a version so a program never calls a library of another shape.
inline constexpr const char* kAppEntrySymbol = "brantle_app_main_1";
inline constexpr const char* kHeadlessDesktopSymbol = "brantle_headless_desktop_1";

// Runs the mode the arguments choose (apps/desktop/entry.h) with the
// guard as the program left it; returns the exit status.
using AppEntry = int (*)(int argc, char** argv, const desktop::ProcessGuard* guard);
// brantle-headless --desktop: its test options, then desktop mode.
using HeadlessDesktopEntry = int (*)(int argc, char** argv);

// The address of `symbol` in the library `name` beside the real executable:
// never found through the environment, the working folder or a link's own
// folder. The reason on one line when it cannot be loaded.
inline std::expected<void*, std::string> load_app_symbol(const char* name, const char* symbol) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return std::unexpected("cannot find the program's own folder: " + ec.message());
  const std::filesystem::path library = self.parent_path() / name;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    std::string reason = "cannot load " + library.string() + ": " + (why ? why : "unknown error");
    for (char& c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return std::unexpected(reason);
  }
  void* entry = ::dlsym(handle, symbol);
  if (!entry) return std::unexpected(library.string() + " has no entry point " + symbol);
  return entry;
}

}  // namespace brantle

extern "C" int brantle_app_main_1(int argc, char** argv, const brantle::desktop::ProcessGuard* guard);
extern "C" int brantle_headless_desktop_1(int argc, char** argv);
