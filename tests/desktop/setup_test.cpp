/*
 * Checks four display-free helpers of the desktop app, mostly against tables of cases: the byte
 * escaping of form_urlencode, the two-number parse of quiet_window_position with its fallback, the
 * URIs built by WindowAddress, and gpu_render_node_present over a temporary folder of fake device
 * entries. Each table loop sets SCOPED_TRACE, so a failure names the case that broke.
 */
#include <gtest/gtest.h>

#include "apps/desktop/app/desktop.h"
#include "apps/desktop/app/window.h"

#include <fstream>

#include "support/temp_dir.h"

namespace brantle::desktop {
namespace {

TEST(FormUrlencode, BytesOfUtf8) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Letters, digits and "*-._" pass through, a space becomes '+', and every other byte becomes %XX
  // in upper-case hex. This includes each UTF-8 byte of a non-ASCII letter and '~': "ż" is the two
  // bytes C5 BC, so it encodes as "%C5%BC".
  const Case cases[] = {
      {"", ""},
      {"Unable to open: disk", "Unable+to+open%3A+disk"},
      {"ż", "%C5%BC"},
      {"*-._", "*-._"},
      {"AZaz09", "AZaz09"},
      {"a+b&c=d%", "a%2Bb%26c%3Dd%25"},
      {"line\nnext", "line%0Anext"},
      {"<b>x</b>", "%3Cb%3Ex%3C%2Fb%3E"},
      {"~!'()", "%7E%21%27%28%29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(form_urlencode(c.text), c.encoded);
  }
}

TEST(QuietWindowPosition, TwoNumbersOrTheDefault) {
  const WindowPosition fallback{2720, 120};
  struct Case {
    std::optional<std::string> value;
    WindowPosition position;
  };
  // Only two comma-separated decimal numbers are read, with spaces or tabs allowed around either
  // one. One number, three numbers, an empty side, a letter, inf, nan, hex or the too-large 1e12
  // all give the fallback.
  const Case cases[] = {
      {std::nullopt, fallback},
      {" 100 , 200", {100, 200}},
      {"100,200", {100, 200}},
      {"10.5,20", {10.5, 20}},
      {"-5,\t7 ", {-5, 7}},
      {"7", fallback},
      {"1,2,3", fallback},
      {"x,5", fallback},
      {"5,", fallback},
      {",5", fallback},
      {"", fallback},
      {"inf,5", fallback},
      {"nan,5", fallback},
      {"1e12,5", fallback},
      {"0x10,5", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(quiet_window_position(c.value), c.position);
  }
}

TEST(WindowAddress, BuiltInContentUnderTheShellScheme) {
  // built_in puts the shell scheme and the app host in front of the path and keeps its query; url
  // returns the address unchanged.
  EXPECT_EQ(WindowAddress::built_in("index.html?error=a+b").uri(), "brantle-shell://app/index.html?error=a+b");
  EXPECT_EQ(WindowAddress::url("http://127.0.0.1:5/").uri(), "http://127.0.0.1:5/");
}

// Only a render node means a GPU: the card and control nodes alone, or a
// name that merely contains the word, leave the views on software painting.
TEST(GpuRenderNode, OnlyARenderNodeCounts) {
  struct Case {
    std::vector<std::string> entries;
    bool present;
  };
  const Case cases[] = {
      {{}, false},
      {{"card0", "by-path"}, false},
      {{"xrenderD128"}, false},
      {{"card0", "renderD128"}, true},
      {{"renderD129"}, true},
  };
  for (const auto& c : cases) {
    testing::TempDir dri;
    // Each entry is a file holding one newline, so only its name can decide the result.
    for (const auto& name : c.entries) std::ofstream(dri / name).put('\n');
    SCOPED_TRACE(c.entries.empty() ? std::string("(empty)") : c.entries.back());
    EXPECT_EQ(gpu_render_node_present(dri.path()), c.present);
  }
  // No /dev/dri at all (a container, a virtual machine without a GPU).
  testing::TempDir none;
  // A folder that does not exist gives false rather than an error.
  EXPECT_FALSE(gpu_render_node_present(none / "missing"));
}

}  // namespace
}  // namespace brantle::desktop
