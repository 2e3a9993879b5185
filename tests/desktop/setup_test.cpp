#include <gtest/gtest.h>

#include "apps/desktop/app/desktop.h"
#include "apps/desktop/app/window.h"

namespace brantle::desktop {
namespace {

TEST(FormUrlencode, BytesOfUtf8) {
  struct Case {
    const char* text;
    const char* encoded;
  };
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
  EXPECT_EQ(WindowAddress::built_in("index.html?error=a+b").uri(), "brantle-shell://app/index.html?error=a+b");
  EXPECT_EQ(WindowAddress::url("http://127.0.0.1:5/").uri(), "http://127.0.0.1:5/");
}

}  // namespace
}  // namespace brantle::desktop
