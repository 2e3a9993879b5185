// The remembered window places: the file's format, damaged files, and the
// monitor check.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "apps/desktop/app/window_state.h"
#include "support/temp_dir.h"

namespace brantle::desktop {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// All eight fields are set, with a negative y and with decorated and fullscreen set opposite to
// their usual values, so a swapped or dropped flag shows in the comparison.
const char* kGood = R"({"main": {"width": 1000, "height": 700, "x": 40, "y": -30, "maximized": false,
  "visible": true, "decorated": false, "fullscreen": true}})";

TEST(WindowStates, ReadsTheSixFlags) {
  auto states = parse_window_states(kGood);
  ASSERT_EQ(states.size(), 1u);
  // The values follow kGood's field order: width, height, x, y, maximized, visible, decorated,
  // fullscreen. The next line checks that serializing and parsing again gives the same map.
  EXPECT_EQ(states.at("main"), (WindowGeometry{1000, 700, 40, -30, false, true, false, true}));
  EXPECT_EQ(parse_window_states(serialize_window_states(states)), states);
}

TEST(WindowStates, DamagedOrWronglyTypedGivesNothing) {
  // Any flaw gives an empty map rather than partial results: cut-off JSON, a top level that is not
  // an object, an entry that is not an object, a string or fractional width, a zero width, a
  // number for a boolean, a missing field, a width too large for the field, or a UTF-8 byte-order
  // mark before "{}".
  const char* cases[] = {
      "",
      "{",
      R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 30, "maximized": false, "visible": true,)",
      "[]",
      "null",
      R"({"main": 5})",
      R"({"main": {"width": "1000", "height": 700, "x": 40, "y": 30, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 1000.5, "height": 700, "x": 40, "y": 30, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 0, "height": 700, "x": 40, "y": 30, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 30, "maximized": 0, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 30, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 99999999999, "height": 700, "x": 40, "y": 30, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 18446744073709551615, "height": 700, "x": 40, "y": 30, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      "\xEF\xBB\xBF{}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(parse_window_states(c).empty());
  }
}

TEST(WindowStates, PositionMustBeOnAMonitor) {
  // Two monitors side by side: the first covers x 0..1919 and y 0..1079, the second x 1920..3199
  // and y 0..1023. Right and bottom edges are exclusive, so (1919,1079) is on a monitor while
  // (3200,0) and (1920,1024) are not.
  const MonitorArea screens[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    int x, y;
    bool on;
  };
  const Case cases[] = {{0, 0, true},        {1919, 1079, true}, {1920, 1023, true}, {3199, 0, true},
                        {3200, 0, false},    {-1, 10, false},    {1920, 1024, false}, {100, 1080, false},
                        {-5000, -5000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    WindowGeometry g;
    g.x = c.x;
    g.y = c.y;
    EXPECT_EQ(on_some_monitor(g, screens), c.on);
  }
  // With no monitors, no position counts as being on one.
  EXPECT_FALSE(on_some_monitor(WindowGeometry{}, std::span<const MonitorArea>{}));
}

TEST(WindowStateFile, RemembersPerLabelAndReplacesADamagedFile) {
  testing::TempDir dir;
  // Neither the config folder nor the file exists yet, so the first remember has to create both.
  const auto path = dir / "config/io.harvo.desktop/.window-state.json";
  {
    // The inner scope ends this object before the file is opened again, so the next object reads
    // back what was written to disk.
    WindowStateFile file(path);  // missing folder and file
    EXPECT_FALSE(file.find("main"));
    ASSERT_TRUE(file.remember("main", WindowGeometry{1000, 700, 10, 20, false, true, true, false}));
    ASSERT_TRUE(file.remember("window-1", WindowGeometry{}));
  }
  WindowStateFile again(path);
  EXPECT_EQ(again.find("main"), (WindowGeometry{1000, 700, 10, 20, false, true, true, false}));
  EXPECT_EQ(again.find("window-1"), WindowGeometry{});
  EXPECT_EQ(parse_window_states(read(path)).size(), 2u);

  // Truncated JSON replaces the good file, and a fresh object sees no entries.
  std::ofstream(path, std::ios::trunc) << "{\"main\": {\"width\": 10";
  WindowStateFile damaged(path);
  EXPECT_FALSE(damaged.find("main"));
  // The same state as a default still rewrites the damaged file.
  ASSERT_TRUE(damaged.remember("main", WindowGeometry{}));
  EXPECT_EQ(parse_window_states(read(path)), (WindowStates{{"main", WindowGeometry{}}}));
  // Nothing temporary stays beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace brantle::desktop
