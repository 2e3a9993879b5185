#pragma once
// What the transcription queue needs around its worker child: the program
// and thread count it starts it with, reading the child's two pipes, the
// failure message of an unsuccessful run, and the meeting folder's
// transcription.json (the outcome of a run that failed or was cancelled).
//
// transcription.json is pretty JSON written straight to its name: "{", one
// key per line indented by two spaces in the order state, error, at, then
// "}" with no line feed after it. `at` is RFC 3339 UTC text ending in "Z".

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/local/transcription/transcription_state.h"
#include "apps/desktop/platform/process_spawner.h"
#include "brantle-core/common/time_text.h"

namespace brantle::local {

inline constexpr std::string_view kOutcomeFile = "transcription.json";

// The content of transcription.json.
struct Outcome {
  std::string state;                 // "failed" or "cancelled"
  std::optional<std::string> error;  // the failure's message; none when cancelled
  UtcTime at;
  bool operator==(const Outcome&) const = default;
};

// The bytes of transcription.json for `outcome`.
std::string outcome_text(const Outcome& outcome);
// Reads transcription.json leniently: an object with `state` (text) and `at`
// (RFC 3339 with any offset), `error` text or null when present, other keys
// ignored. Anything else, or no file, is none.
std::optional<Outcome> parse_outcome(std::string_view bytes);
std::optional<Outcome> read_outcome(const std::filesystem::path& folder);
// Writes transcription.json with the current time; a failure is dropped.
void write_outcome(const std::filesystem::path& folder, std::string_view state,
                   std::optional<std::string> error);

// The worker's thread count for `processors` logical processors (0 or less
// when the system cannot tell): half of them, 1 to 8; 2 when unknown.
int transcription_threads(long processors);
// The same for this machine.
int transcription_threads();

// The program the child runs: $APPIMAGE when set (the mounted image goes
// away when we quit, the image file does not), else this process's own
// executable. The error is the system's text.
std::expected<std::string, std::string> transcription_program();

// The per-mille of one line of the child's standard output: "progress "
// then, after trimming white space, an optional "+" and decimal digits that
// fit in 32 bits, capped at 1000; none for any other line.
std::optional<std::uint32_t> parse_progress_line(std::string_view line);
// Reads the child's standard output to its end in 8192-byte reads, storing
// each counted line's value in `progress` (the last one wins). A read
// failure or a line that is not UTF-8 ends the reading. Closes the pipe.
void read_progress_lines(platform::UniqueFd out, std::atomic<std::uint32_t>& progress);
// The child's standard error to its end (what was read before a read
// failure); empty when it is not UTF-8. Closes the pipe.
std::string read_error_output(platform::UniqueFd err);

// The message of a run that ended with `exit` (not a success): the last line
// of `error_text` with text (trimmed), else "The transcription stopped
// unexpectedly (exit code: N)", N in decimal, "0x..." when bit 31 is set,
// or "signal N" for a child ended by a signal.
std::string failure_message(std::string_view error_text, platform::ChildExit exit);

// The identity of a file (FileStamp), or none when it is missing.
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

}  // namespace brantle::local
