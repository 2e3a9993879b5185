/*
 * Tests how desktop preferences are parsed from JSON text, written back as fixed-format text and
 * saved to disk. prefs_from_text is strict and returns an empty optional for malformed or mistyped
 * input. read_prefs turns a missing file or any rejected text into a default-constructed Prefs.
 * save_prefs creates missing parent folders, writes through a temporary file beside the target,
 * and returns a result with has_value() and error(). Each test uses its own TempDir, so files
 * never carry over between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/desktop/local/prefs.h"
#include "local/support.h"

namespace brantle::local {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One named input for the table-driven test below; name feeds SCOPED_TRACE so a failure shows
// which text broke.
struct ReadCase {
  const char* name;
  std::string text;
  bool defaults;  // the whole record reads as the defaults
};

TEST(Prefs, ReadingInvalidFilesGivesEveryDefault) {
  // Valid members appended after a bad port, so those cases are rejected only because of the port
  // and not because the rest is missing or wrong.
  const std::string full_but = R"("favorites": ["a"], "close_to_tray": false, "quick_note_keys": "Ctrl+Q")";
  // Each entry breaks one rule: encoding (byte-order mark, invalid UTF-8), structure (duplicate
  // keys even when unknown, trailing text, a second value, a non-object, truncation, empty input),
  // or a member type (port must be an integer from 0 to 65535 without fraction or exponent; null
  // is refused for close_to_tray, quick_note_keys and transcription_language).
  const ReadCase cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"port\": 8123}", true},
      {"duplicate key", R"({"port": 8123, "port": 8124})", true},
      {"duplicate unknown key", R"({"port": 8123, "x": 1, "x": 2})", true},
      {"port as float", R"({"port": 8123.0, )" + full_but + "}", true},
      {"port with exponent", R"({"port": 8e3})", true},
      {"negative port", R"({"port": -1, )" + full_but + "}", true},
      {"port too large", R"({"port": 65536, )" + full_but + "}", true},
      {"port as string", R"({"port": "8123", )" + full_but + "}", true},
      {"close_to_tray null", R"({"close_to_tray": null, "favorites": ["a"]})", true},
      {"favorites with a number", R"({"favorites": ["a", 1], "close_to_tray": false})", true},
      {"quick_note_keys null", R"({"quick_note_keys": null, "close_to_tray": false})", true},
      {"transcription_language null", R"({"transcription_language": null, "close_to_tray": false})", true},
      {"text after the object", R"({"close_to_tray": false} x)", true},
      {"second value", R"({"close_to_tray": false} {})", true},
      {"not an object", R"([1, 2])", true},
      {"cut short", "{\n  \"port\": 8123,\n  \"favorites\": [\n    \"a\"", true},
      {"empty file", "", true},
      {"invalid UTF-8 in a string", "{\"quick_note_keys\": \"\xC3\x28\", \"close_to_tray\": false}", true},
  };
  // Each text is checked twice: the parser must reject it, and reading it from a file must give
  // the full defaults rather than keeping any member that did parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = prefs_from_text(c.text);
    EXPECT_FALSE(read.has_value());
    // A fresh folder per case, so read_prefs sees only this case's file.
    TempDir dir;
    write_file(dir / "desktop.json", c.text);
    EXPECT_EQ(read_prefs(dir / "desktop.json"), Prefs{});
  }
}

TEST(Prefs, ReadingValidFiles) {
  // Whitespace around the object is allowed, unlike a byte-order mark or any non-whitespace after
  // it.
  EXPECT_EQ(prefs_from_text("{}"), Prefs{});
  EXPECT_EQ(prefs_from_text(" \t\r\n{}\n\n"), Prefs{});

  Prefs only_port;
  only_port.port = 8123;
  EXPECT_EQ(prefs_from_text(R"({"port": 8123})"), only_port);

  // port is optional: 0 is kept as a real value distinct from absent, while an explicit null reads
  // the same as leaving port out.
  Prefs zero;
  zero.port = 0;
  EXPECT_EQ(prefs_from_text(R"({"port": 0})"), zero);
  EXPECT_EQ(prefs_from_text(R"({"port": null})"), Prefs{});

  // Unknown keys are skipped with any value; a null optional reads as none.
  auto p = prefs_from_text(
      R"({"meeting_input": null, "meeting_output": "Speakers", "later": {"a": [1, 2.5, null]},
          "favorites": ["x", "y"], "tray_hint_shown": true, "transcription_language": "pl"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->meeting_input, std::nullopt);
  EXPECT_EQ(p->meeting_output, "Speakers");
  EXPECT_EQ(p->favorites, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(p->tray_hint_shown);
  EXPECT_EQ(p->transcription_language, "pl");
  // Members not in the text keep their defaults, so close_to_tray stays true.
  EXPECT_TRUE(p->close_to_tray);
}

// Spells out what Prefs{} means in the other tests: port and four other optionals absent,
// favorites empty, keys and language set, five flags on and two off.
TEST(Prefs, MissingFileGivesTheDefaults) {
  TempDir dir;
  Prefs p = read_prefs(dir / "desktop.json");
  EXPECT_EQ(p.port, std::nullopt);
  EXPECT_TRUE(p.favorites.empty());
  EXPECT_TRUE(p.close_to_tray && p.notifications && p.quick_note_shortcut && p.meeting_detection &&
              p.consent_reminder);
  EXPECT_FALSE(p.tray_hint_shown || p.transcribe_after_stop);
  EXPECT_EQ(p.quick_note_keys, "Win+Alt+N");
  EXPECT_EQ(p.transcription_language, "auto");
  EXPECT_FALSE(p.notices_seen_at || p.meeting_output || p.meeting_input || p.transcription_model);
}

// The written text is compared byte for byte: two-space indent, members in a fixed order that is
// not alphabetical, null for absent optionals, an empty array on one line, and no newline after
// the closing brace.
TEST(Prefs, SavedTextIsExact) {
  TempDir dir;
  Prefs p;
  p.port = 8123;
  ASSERT_TRUE(save_prefs(dir / "desktop.json", p).has_value());
  EXPECT_EQ(read_file(dir / "desktop.json"),
            "{\n"
            "  \"port\": 8123,\n"
            "  \"favorites\": [],\n"
            "  \"close_to_tray\": true,\n"
            "  \"notifications\": true,\n"
            "  \"notices_seen_at\": null,\n"
            "  \"quick_note_shortcut\": true,\n"
            "  \"quick_note_keys\": \"Win+Alt+N\",\n"
            "  \"tray_hint_shown\": false,\n"
            "  \"meeting_detection\": true,\n"
            "  \"consent_reminder\": true,\n"
            "  \"meeting_output\": null,\n"
            "  \"meeting_input\": null,\n"
            "  \"transcribe_after_stop\": false,\n"
            "  \"transcription_model\": null,\n"
            "  \"transcription_language\": \"auto\"\n"
            "}");

  // A favorite holding a quote, a backslash and a newline checks escaping; the non-ASCII device
  // name must be written as raw UTF-8, not as escapes, and a non-empty array is spread over lines.
  p.favorites = {"a", "b\"\\\n"};
  p.meeting_input = "Mikrofon ż";
  std::string text = prefs_to_text(p);
  EXPECT_NE(text.find("  \"favorites\": [\n    \"a\",\n    \"b\\\"\\\\\\n\"\n  ],\n"), std::string::npos);
  EXPECT_NE(text.find("\"meeting_input\": \"Mikrofon ż\""), std::string::npos);
  // Round trip: the escaped text parses back to the same Prefs.
  EXPECT_EQ(prefs_from_text(text), p);
}

// Saving into a/b/ creates both folders; the second save must replace the first, and the folder
// must then hold only desktop.json, so no temporary file stays behind.
TEST(Prefs, SaveCreatesFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto path = dir / "a/b/desktop.json";
  Prefs p;
  p.favorites = {"x"};
  ASSERT_TRUE(save_prefs(path, p).has_value());
  p.close_to_tray = false;
  ASSERT_TRUE(save_prefs(path, p).has_value());
  EXPECT_EQ(read_prefs(path), p);
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Prefs, FailedSaveKeepsThePreviousFileWhole) {
  TempDir dir;
  auto path = dir / "desktop.json";
  Prefs before;
  before.port = 9000;
  ASSERT_TRUE(save_prefs(path, before).has_value());
  const std::string old_text = read_file(path);

  // A folder where the temporary file would go cannot hold it: the save fails
  // before the old file is touched.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  Prefs after;
  after.port = 9001;
  auto saved = save_prefs(path, after);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  // The root user is not bound by folder permissions, so the save could succeed; the checks run
  // only for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(saved.has_value());
    EXPECT_EQ(read_file(path), old_text);
  }

  // A path that is a folder cannot be replaced; the error is the system's text.
  std::filesystem::create_directory(dir / "taken.json");
  // Whichever step fails, the entry count below shows that no temporary file is left beside the
  // two targets.
  auto blocked = save_prefs(dir / "taken.json", after);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().empty());
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // desktop.json and taken.json, no temporary left
}

}  // namespace
}  // namespace brantle::local
