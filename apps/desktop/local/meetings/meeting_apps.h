#pragma once
// Which call application a microphone user is, from the name under which
// it records: a program's path with "#" in place of each "/" (so the
// program's file name follows the last "#"), or a sandboxed application's
// id, which holds no "#".

#include <optional>
#include <string_view>

namespace brantle::local {

// A label of meeting_apps for the name, or none. The rules for the names
// these programs have on Windows come first; the Linux names (executables
// and Flatpak ids, listed in meeting_apps.cpp) only when those give none.
// Only ASCII A-Z are lower-cased: names are classified by their bytes,
// whatever their encoding.
std::optional<std::string_view> classify_meeting_app(std::string_view name);

}  // namespace brantle::local
