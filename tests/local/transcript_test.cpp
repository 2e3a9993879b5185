/*
 * Tests the transcript code from raw segments to the saved file. Segments are cleaned (whitespace
 * collapsed, noise-only lines and known closing phrases dropped), microphone lines that echo the
 * other side are removed, and the rest are sorted and turned into plain text or JSON. The JSON
 * writer must produce the fixture files byte for byte, and the strict reader must accept them and
 * refuse every listed kind of damage. Writes go through write_atomically into a TempDir, and a
 * written file must read back equal to what was written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/desktop/local/transcription/transcript.h"
#include "brantle-core/common/unicode_text.h"
#include "support/temp_dir.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using brantle::testing::TempDir;

// Golden files live in the source tree; BRANTLE_SOURCE_DIR comes from the build.
const fs::path kFixtures = fs::path(BRANTLE_SOURCE_DIR) / "tests/fixtures/transcripts";

// Whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

Segment seg(Speaker who, std::uint64_t start, std::uint64_t end, std::string text) {
  return Segment{who, start, end, std::move(text)};
}

// The transcript of tests/fixtures/transcripts/polish.json.
Transcript polish() {
  Transcript t;
  t.version = 1;
  t.model = "base";
  t.languages = {"pl", "en"};
  // The half second checks fraction formatting, and the second segment's quote and backslash check
  // escaping.
  t.created_at = *parse_rfc3339("2024-05-01T10:00:00.5Z");
  // 7'200'000 ms is two hours.
  t.duration_ms = 7'200'000;
  t.segments = {seg(Speaker::Others, 0, 1500, "zażółć gęślą jaźń"),
                seg(Speaker::Me, 4000, 5200, "Fine. \"Quoted\" \\ end")};
  return t;
}

// Only model and creation time are set, so empty.json fixes what the writer emits for default
// fields and no segments.
Transcript empty() {
  Transcript t;
  t.model = "tiny";
  t.created_at = *parse_rfc3339("2024-05-01T10:00:00Z");
  return t;
}

// Letters and numbers from any script count, including an Arabic-Indic digit, a Roman numeral and
// a vulgar fraction; punctuation, space, musical note, underscore, currency sign and emoji do not.
TEST(Transcript, AlphanumericClasses) {
  struct Case {
    char32_t c;
    bool alnum;
  } cases[] = {{U'a', true},  {U'Ż', true},  {U'7', true},   {U'٣', true},  {U'Ⅻ', true},
               {U'½', true},  {U'ß', true},  {U'漢', true},  {U'.', false}, {U' ', false},
               {U'♪', false}, {U'*', false}, {U'_', false},  {U'€', false}, {U'😀', false}};
  for (const auto& c : cases) EXPECT_EQ(is_alphanumeric(c.c), c.alnum) << static_cast<std::uint32_t>(c.c);
}

// Each row is cleaned on its own. Whitespace, Unicode spaces included, collapses to single spaces
// and is trimmed; a line left with no letters or digits outside brackets is dropped, while a
// bracket beside real words stays untouched. Known closing phrases in English and Polish are
// dropped in any letter case, even inside a longer line, but a plain "Thank you" sentence stays.
// Invalid UTF-8 with no letters is dropped; otherwise its bytes are kept as they are.
TEST(Transcript, CleanSegmentsTable) {
  struct Case {
    std::string text;
    const char* kept;  // nullptr: dropped
  } cases[] = {
      {"  hello \n\n  world\t ", "hello world"},
      {"\u00A0hi\u2003there\u3000", "hi there"},
      {"", nullptr},
      {" \n\t ", nullptr},
      {"[Music]", nullptr},
      {"(laughs)", nullptr},
      {"<noise>", nullptr},
      {"{applause}", nullptr},
      {"* ♪ *", nullptr},
      {". , !", nullptr},
      {"(a) [b] {c} <d>", nullptr},
      {"[Music] Hello", "[Music] Hello"},
      {") ok", ") ok"},
      {"[outer [inner] ] ok", "[outer [inner] ] ok"},
      {"♪ la la ♪", "♪ la la ♪"},
      {"42", "42"},
      {"½", "½"},
      {"Thanks for watching!", nullptr},
      {"THANK YOU FOR WATCHING.", nullptr},
      {"and that is all we had on the agenda today, subtitles by the team, see you next week", nullptr},
      {"Napisy stworzone przez społeczność Amara.org", nullptr},
      {"Napisy wykonane przez kogoś", nullptr},
      {"Dziękuję za uwagę i do zobaczenia", nullptr},
      {"DZIĘKUJĘ ZA UWAGĘ I DO ZOBACZENIA", nullptr},
      {"Thank you for the update", "Thank you for the update"},
      {"\xFF\xFE", nullptr},
      {"ok \xFF", "ok \xFF"},
  };
  for (const auto& c : cases) {
    // Kept rows must keep speaker and times; only the text may change.
    auto out = clean_segments({seg(Speaker::Others, 100, 200, c.text)});
    if (c.kept == nullptr) {
      EXPECT_TRUE(out.empty()) << c.text;
    } else {
      ASSERT_EQ(out.size(), 1u) << c.text;
      EXPECT_EQ(out[0], seg(Speaker::Others, 100, 200, c.kept));
    }
  }
}

// An end before its start is raised to the start (5000, 3000 becomes 5000, 5000), and input order
// is kept, not sorted.
TEST(Transcript, CleanSegmentsKeepsOrderAndRaisesEnd) {
  auto out = clean_segments({seg(Speaker::Me, 5000, 3000, "late"), seg(Speaker::Others, 0, 10, "[Music]"),
                             seg(Speaker::Others, 7, 9, " first  word ")});
  EXPECT_EQ(out, (std::vector<Segment>{seg(Speaker::Me, 5000, 5000, "late"), seg(Speaker::Others, 7, 9, "first word")}));
}

// Words are lowercased and split at every non-alphanumeric character, so the apostrophe splits
// "don't" and the hyphen splits the Polish pair, while "3rd" stays one word.
TEST(Transcript, SplitWords) {
  EXPECT_EQ(split_words("Thank you, VERY much."), (std::vector<std::string>{"thank", "you", "very", "much"}));
  EXPECT_EQ(split_words("Zażółć-GĘŚLĄ 3rd"), (std::vector<std::string>{"zażółć", "gęślą", "3rd"}));
  EXPECT_EQ(split_words("don't"), (std::vector<std::string>{"don", "t"}));
  EXPECT_TRUE(split_words(" ... ♪ ").empty());
  EXPECT_TRUE(split_words("").empty());
}

// A microphone segment goes when some others segment is close enough in time and shares more than
// half of the shorter word list, counting repeats. Worked numbers: "three of five" shares 3 of 5
// words and is dropped; "one of two" shares exactly half and stays; "yes yes no" counts yes twice,
// 2 of 3. In time, 2500–3500 still counts against 0–2000 but 3500–5000 does not. Others segments
// with no words are skipped, and any one match is enough.
TEST(Transcript, RemoveCrossTalkTable) {
  struct Case {
    const char* name;
    Segment mine;
    std::vector<Segment> others;
    bool dropped;
  } cases[] = {
      {"same words at the same time", seg(Speaker::Me, 0, 2000, "thank you very much"),
       {seg(Speaker::Others, 500, 2500, "Thank you very much.")}, true},
      {"same words later", seg(Speaker::Me, 0, 2000, "thank you very much"),
       {seg(Speaker::Others, 3500, 5000, "Thank you very much.")}, false},
      {"inside the widening", seg(Speaker::Me, 0, 2000, "thank you very much"),
       {seg(Speaker::Others, 2500, 3500, "Thank you very much.")}, true},
      {"three of five", seg(Speaker::Me, 0, 2000, "alpha beta gamma delta epsilon"),
       {seg(Speaker::Others, 0, 2000, "alpha beta gamma zeta eta theta")}, true},
      {"one of two", seg(Speaker::Me, 0, 2000, "alpha beta"),
       {seg(Speaker::Others, 0, 2000, "alpha zeta eta")}, false},
      {"a repeated word counts twice", seg(Speaker::Me, 0, 2000, "yes yes no"),
       {seg(Speaker::Others, 0, 2000, "yes maybe sure okay")}, true},
      {"equal counts: mine is the short list", seg(Speaker::Me, 0, 2000, "a a b"),
       {seg(Speaker::Others, 0, 2000, "a c d")}, true},
      {"others shorter in words", seg(Speaker::Me, 0, 2000, "we said hello there friend"),
       {seg(Speaker::Others, 0, 2000, "Hello, friend.")}, true},
      {"zero-length others count as 1 ms", seg(Speaker::Me, 0, 100, "hello there"),
       {seg(Speaker::Others, 5000, 5000, "hello there")}, false},
      {"overlap under half the shorter", seg(Speaker::Me, 0, 10000, "hello there"),
       {seg(Speaker::Others, 10500, 12000, "hello there")}, false},
      {"no words on their side", seg(Speaker::Me, 0, 2000, "hello"),
       {seg(Speaker::Others, 0, 2000, "♪ ♪"), seg(Speaker::Others, 0, 2000, "Hello!")}, true},
      {"second others segment matches", seg(Speaker::Me, 10000, 12000, "good morning"),
       {seg(Speaker::Others, 0, 2000, "good morning"), seg(Speaker::Others, 10500, 11000, "Good morning!")}, true},
      {"no others", seg(Speaker::Me, 0, 2000, "hello"), {}, false},
  };
  for (const auto& c : cases) {
    auto others_before = c.others;
    auto kept = remove_cross_talk({c.mine}, c.others);
    EXPECT_EQ(kept.empty(), c.dropped) << c.name;
    // The others list must come out unmodified.
    EXPECT_EQ(c.others, others_before) << c.name;
  }
  // Several microphone segments: only the echo goes, the order stays.
  auto kept = remove_cross_talk(
      {seg(Speaker::Me, 0, 1000, "first"), seg(Speaker::Me, 2000, 3000, "echo here"), seg(Speaker::Me, 9000, 9500, "last")},
      {seg(Speaker::Others, 2000, 3000, "Echo here.")});
  EXPECT_EQ(kept, (std::vector<Segment>{seg(Speaker::Me, 0, 1000, "first"), seg(Speaker::Me, 9000, 9500, "last")}));
}

// Sorted by start, then end, with ties kept in input order: o2 starts at 5; m2 ends at 15; o1 and
// m1 are both 10–20, so o1 stays first.
TEST(Transcript, SortIsStableByStartThenEnd) {
  std::vector<Segment> s = {seg(Speaker::Others, 10, 20, "o1"), seg(Speaker::Others, 5, 30, "o2"),
                            seg(Speaker::Me, 10, 20, "m1"), seg(Speaker::Me, 10, 15, "m2")};
  sort_segments(s);
  std::vector<std::string> order;
  for (const auto& x : s) order.push_back(x.text);
  EXPECT_EQ(order, (std::vector<std::string>{"o2", "m2", "o1", "m1"}));
}

// Consecutive lines of one speaker merge into one paragraph stamped with the first start;
// paragraphs are separated by a blank line. The stamp is the start floored to whole seconds, so
// 3'723'999 ms shows 01:02:03, hours are not limited to two digits (360'000'000 ms is 100 h), and
// ends are ignored.
TEST(Transcript, PlainText) {
  EXPECT_EQ(transcript_text({}), "");
  EXPECT_EQ(transcript_text({seg(Speaker::Others, 0, 1000, "Hi."), seg(Speaker::Others, 1500, 2000, "How are you?"),
                             seg(Speaker::Me, 4000, 4500, "Fine.")}),
            "[00:00:00] Others: Hi. How are you?\n\n[00:00:04] Me: Fine.\n");
  EXPECT_EQ(transcript_text({seg(Speaker::Me, 360'000'000, 360'000'000, "late")}), "[100:00:00] Me: late\n");
  EXPECT_EQ(transcript_text({seg(Speaker::Me, 3'723'999, 0, "a"), seg(Speaker::Others, 3'724'000, 0, "b"),
                             seg(Speaker::Me, 3'725'000, 0, "c")}),
            "[01:02:03] Me: a\n\n[01:02:04] Others: b\n\n[01:02:05] Me: c\n");
}

// Compared byte for byte, so indentation, key order and the final newline must all match the
// fixtures.
TEST(Transcript, WritesGoldenBytes) {
  EXPECT_EQ(transcript_file_text(polish()), read_file(kFixtures / "polish.json"));
  EXPECT_EQ(transcript_file_text(empty()), read_file(kFixtures / "empty.json"));
}

// The stray byte becomes U+FFFD (EF BF BD) both in the file text and in the JSON value.
TEST(Transcript, RepairsInvalidUtf8BeforeJson) {
  Transcript t = empty();
  t.segments = {seg(Speaker::Me, 0, 1, "ok \xFF")};
  EXPECT_NE(transcript_file_text(t).find("\"ok \xEF\xBF\xBD\""), std::string::npos);
  EXPECT_EQ(transcript_json(t)["segments"][0]["text"], "ok \xEF\xBF\xBD");
}

// Keys come out sorted and created_at gets three fraction digits, so the half second reads .500.
TEST(Transcript, JsonValueForReplies) {
  Json j = transcript_json(polish());
  EXPECT_EQ(j.dump(),
            R"({"created_at":"2024-05-01T10:00:00.500Z","duration_ms":7200000,"languages":["pl","en"],"model":"base",)"
            R"("segments":[{"end_ms":1500,"speaker":"others","start_ms":0,"text":"zażółć gęślą jaźń"},)"
            R"({"end_ms":5200,"speaker":"me","start_ms":4000,"text":"Fine. \"Quoted\" \\ end"}],"version":1})");
}

// reordered_extra_keys.json must read as the same transcript as polish.json, so key order and
// unknown top-level keys are accepted; each case overwrites one file in one folder.
TEST(Transcript, ReadsGoldenAndLenientlyOrderedFiles) {
  TempDir dir;
  struct Case {
    const char* file;
    Transcript want;
  } cases[] = {{"polish.json", polish()}, {"empty.json", empty()}, {"reordered_extra_keys.json", polish()}};
  for (const auto& c : cases) {
    fs::copy_file(kFixtures / c.file, dir / "transcript.json", fs::copy_options::overwrite_existing);
    auto got = read_transcript(dir.path());
    ASSERT_TRUE(got) << c.file;
    EXPECT_EQ(*got, c.want) << c.file;
  }
}

// One edit of polish.json: `from` replaced by `to` (it must occur); "^" and
// "$" put `to` before or after the text.
struct Edit {
  const char* name;
  std::string from;
  std::string to;
  // Whether read_transcript must still succeed after the edit.
  bool reads;
};

// EXPECT instead of ASSERT: a missing anchor fails the test but returns the text unchanged so the
// loop goes on.
std::string apply(const std::string& text, const Edit& e) {
  if (e.from == "^") return e.to + text;
  if (e.from == "$") return text + e.to;
  auto at = text.find(e.from);
  EXPECT_NE(at, std::string::npos) << e.name;
  std::string out = text;
  if (at != std::string::npos) out.replace(at, e.from.size(), e.to);
  return out;
}

// Accepted: trailing whitespace, any version up to the 32-bit maximum, times up to the 64-bit
// maximum and unknown segment keys. Refused: a byte-order mark, anything after the object, any
// repeated key (unknown ones included), missing keys, wrong types, a speaker other than exactly
// "me" or "others", negative, fractional or exponent numbers, values past their width, a creation
// time not in RFC 3339 form, invalid UTF-8 and a cut-off file.
TEST(Transcript, ReadRefusesEveryDamage) {
  const std::string golden = read_file(kFixtures / "polish.json");
  const Edit edits[] = {
      {"white space around", "$", " \n\t\r\n", true},
      {"version not compared with 1", "\"version\": 1", "\"version\": 2", true},
      {"largest version", "\"version\": 1", "\"version\": 4294967295", true},
      {"largest time", "\"duration_ms\": 7200000", "\"duration_ms\": 18446744073709551615", true},
      {"byte-order mark", "^", "\xEF\xBB\xBF", false},
      {"text after the object", "$", " x", false},
      {"second object", "$", "{}", false},
      {"key twice", "\"model\": \"base\",", "\"model\": \"base\", \"model\": \"base\",", false},
      {"unknown key twice", "\"model\": \"base\",", "\"model\": \"base\", \"x\": 1, \"x\": 2,", false},
      {"segment key twice", "\"end_ms\": 1500,", "\"end_ms\": 1500, \"end_ms\": 1500,", false},
      {"missing key", "\"duration_ms\": 7200000,", "", false},
      {"missing segment key", "\"end_ms\": 1500,", "", false},
      {"version as text", "\"version\": 1", "\"version\": \"1\"", false},
      {"languages as text", "\"languages\": [\n    \"pl\",\n    \"en\"\n  ]", "\"languages\": \"pl\"", false},
      {"language as number", "\"pl\"", "7", false},
      {"model null", "\"model\": \"base\"", "\"model\": null", false},
      {"segments as object", "\"segments\": [", "\"segments\": {\"a\": 1}, \"z\": [", false},
      {"segment as array", "\"segments\": [", "\"segments\": [[1],", false},
      {"unknown segment key", "\"speaker\": \"others\",", "\"speaker\": \"others\", \"x\": [{}],", true},
      {"text as number", "\"text\": \"zażółć gęślą jaźń\"", "\"text\": 5", false},
      {"speaker Me", "\"speaker\": \"me\"", "\"speaker\": \"Me\"", false},
      {"speaker unknown", "\"speaker\": \"me\"", "\"speaker\": \"them\"", false},
      {"negative time", "\"start_ms\": 0", "\"start_ms\": -1", false},
      {"fraction", "\"end_ms\": 1500", "\"end_ms\": 1500.0", false},
      {"exponent", "\"duration_ms\": 7200000", "\"duration_ms\": 72e5", false},
      {"beyond 64 bits", "\"duration_ms\": 7200000", "\"duration_ms\": 18446744073709551616", false},
      {"version beyond 32 bits", "\"version\": 1", "\"version\": 4294967296", false},
      {"created_at not RFC 3339", "2024-05-01T10:00:00.500Z", "2024-05-01 10:00:00", false},
      {"created_at a number", "\"2024-05-01T10:00:00.500Z\"", "1714557600", false},
      {"invalid UTF-8", "gęślą", "g\xFF", false},
      {"cut short", "\n  ]\n}", "\n  ]", false},
  };
  TempDir dir;
  for (const auto& e : edits) {
    write_file(dir / "transcript.json", apply(golden, e));
    EXPECT_EQ(read_transcript(dir.path()).has_value(), e.reads) << e.name;
  }
  // Whole files that are not a transcript object, the empty file included.
  for (const char* whole : {"", "null", "[]", "\"x\"", "{}", "1"}) {
    write_file(dir / "transcript.json", whole);
    EXPECT_FALSE(read_transcript(dir.path())) << whole;
  }
  // A folder with no file, a folder standing where the file should be, and a folder that does not
  // exist all read as no transcript.
  TempDir none;
  EXPECT_FALSE(read_transcript(none.path()));
  fs::create_directory(none / "transcript.json");
  EXPECT_FALSE(read_transcript(none.path()));
  EXPECT_FALSE(read_transcript(none / "missing-folder"));
}

// The second write replaces the first, and no .tmp file is left beside it after success.
TEST(Transcript, WriteAtomically) {
  TempDir dir;
  ASSERT_TRUE(write_atomically(dir.path(), "transcript.json", "old"));
  ASSERT_TRUE(write_atomically(dir.path(), "transcript.json", "new bytes"));
  EXPECT_EQ(read_file(dir / "transcript.json"), "new bytes");
  EXPECT_FALSE(fs::exists(dir / "transcript.json.tmp"));

  // A "folder" that is a regular file.
  write_file(dir / "plain", "x");
  auto below_file = write_atomically(dir / "plain", "transcript.json", "data");
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().starts_with("Unable to save the transcript: ")) << below_file.error();
  // The message carries the system's reason after the fixed prefix.
  EXPECT_NE(below_file.error().find("Not a directory"), std::string::npos) << below_file.error();

  // The final name is a non-empty folder: the rename fails, the .tmp stays.
  fs::create_directory(dir / "taken");
  write_file(dir / "taken" / "inside", "keep");
  auto onto_folder = write_atomically(dir.path(), "taken", "data");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().starts_with("Unable to save the transcript: ")) << onto_folder.error();
  // The temporary file holds the full data, and the folder's content is untouched.
  EXPECT_EQ(read_file(dir / "taken.tmp"), "data");
  EXPECT_EQ(read_file(dir / "taken" / "inside"), "keep");
}

// Round trip at the extremes: a creation time with nanosecond digits and an end of UINT64_MAX must
// read back equal.
TEST(Transcript, WrittenFileReadsBack) {
  TempDir dir;
  Transcript t = polish();
  t.created_at = UtcTime::from_ns(1714557600'123456789);
  t.segments.push_back(seg(Speaker::Me, 0, UINT64_MAX, "max"));
  // kTranscriptFile is the name read_transcript looks for in the folder.
  ASSERT_TRUE(write_atomically(dir.path(), std::string(kTranscriptFile), transcript_file_text(t)));
  auto back = read_transcript(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace brantle::local
