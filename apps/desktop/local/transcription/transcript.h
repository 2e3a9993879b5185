#pragma once
// A meeting's transcript: the record, its two files in the meeting folder
// (transcript.json and transcript.txt) and the clean-up every recognised
// segment passes before it is stored.
//
// transcript.json is the record as pretty JSON: keys in field order, two
// spaces per level, ": " between key and value, "[]" for an empty list,
// texts in raw UTF-8, no line feed after the final brace. created_at is
// RFC 3339 in UTC with "Z" and a fraction only when it is not zero.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brantle-core/common/json.h"
#include "brantle-core/common/time_text.h"

namespace brantle::local {

// The track a segment was heard on: the microphone or the computer's output.
enum class Speaker { Me, Others };

struct Segment {
  Speaker speaker = Speaker::Me;
  std::uint64_t start_ms = 0;
  // Never below start_ms in a stored transcript.
  std::uint64_t end_ms = 0;
  // Stored: not empty, words separated by single spaces, nothing at the ends.
  std::string text;
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct Transcript {
  std::uint32_t version = 1;
  std::string model;
  std::vector<std::string> languages;
  UtcTime created_at;
  std::uint64_t duration_ms = 0;
  std::vector<Segment> segments;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

// "me" / "others".
std::string_view speaker_name(Speaker s);

// ---------------------------------------------------------------- files (transcript.cpp)

inline constexpr std::string_view kTranscriptFile = "transcript.json";
inline constexpr std::string_view kTranscriptTextFile = "transcript.txt";

// The bytes of transcript.json. Texts that are not valid UTF-8 get U+FFFD.
std::string transcript_file_text(const Transcript& t);
// The transcript as a JSON value for API replies (keys in byte order).
Json transcript_json(const Transcript& t);
// The transcript.json of `folder`, or none when it is missing, unreadable or
// not a transcript (strict: one object, all six keys, no key twice, exact
// types). Never throws.
std::optional<Transcript> read_transcript(const std::filesystem::path& folder);
// The same reader over the file's bytes.
std::optional<Transcript> parse_transcript(std::string_view bytes);

// The plain-text rendering: each run of one speaker is a paragraph headed
// "[HH:MM:SS] Me: " or "Others: ", paragraphs separated by a blank line, one
// line feed at the end of a non-empty text.
std::string transcript_text(const std::vector<Segment>& segments);

// Writes `bytes` to "<name>.tmp" in `folder`, then renames it to `name`, so a
// reader never sees a half-written file. Error: "Unable to save the
// transcript: " and the system's text; a failed rename leaves the .tmp file.
std::expected<void, std::string> write_atomically(const std::filesystem::path& folder, std::string_view name,
                                                  std::string_view bytes);

// ---------------------------------------------------------------- clean-up (transcript_clean.cpp)

// Caption credits and farewells that speech models produce from silence; a
// segment whose lower-cased text contains one is dropped.
inline constexpr std::string_view hallucination_phrases[] = {
    "amara.org",
    "napisy stworzone przez",
    "napisy wykonane przez",
    "subtitles by",
    "thanks for watching",
    "thank you for watching",
    "dziękuję za uwagę i do zobaczenia",
};

// The tidied segments that carry words, in their order: white space
// collapsed, end_ms raised to start_ms, and dropped when empty, when no
// visible character (outside brackets, not "*" or "♪") is alphanumeric, or
// when it contains a hallucination phrase.
std::vector<Segment> clean_segments(std::vector<Segment> segments);
// The maximal runs of alphanumeric characters, lower-cased.
std::vector<std::string> split_words(std::string_view text);
// The microphone segments that do not repeat, at about the same time, the
// words of an others' segment (60% of the shorter word list), in their order.
std::vector<Segment> remove_cross_talk(std::vector<Segment> mine, const std::vector<Segment>& others);
// Stable sort by start_ms, then end_ms.
void sort_segments(std::vector<Segment>& segments);

}  // namespace brantle::local
