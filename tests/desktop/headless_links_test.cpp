// brantle-headless is the server for machines without a display: the
// desktop shell's libraries (GTK, WebKitGTK and what they bring) are loaded
// only by its --desktop mode, never linked into the program itself.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "desktop_gui/process.h"

namespace brantle::desktop {
namespace {

TEST(HeadlessLinks, NoGuiOrMediaLibraryIsLinked) {
  const std::string libraries = testing::shell("ldd " BRANTLE_HEADLESS_PATH " 2>&1");
  ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
  std::istringstream lines(libraries);
  for (std::string line; std::getline(lines, line);) {
    for (const char* gui : {"libgtk", "libgdk", "libwebkit2gtk", "libjavascriptcoregtk", "libgst", "libsoup",
                            "libayatana", "libkeybinder", "libnotify"}) {
      EXPECT_EQ(line.find(gui), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace brantle::desktop
