/*
 * Reads and writes a meeting's transcription.json and supports the worker child that the
 * transcription queue starts. It picks the child's program and thread count, parses the child's
 * standard output into a per-mille progress value, and collects its standard error. It turns a bad
 * exit into a message and stamps a file's identity so a run can prove it wrote a new transcript.
 * The two pipe readers are meant to run on their own threads while the caller waits for the child,
 * and each closes its pipe when it returns.
 */
#include "apps/desktop/local/transcription/transcription_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "apps/desktop/local/env.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/unicode_text.h"

namespace brantle::local {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- transcription.json

std::string outcome_text(const Outcome& outcome) {
  // Keys are set in the order they are written out: state, error, at.
  OrderedJson j = OrderedJson::object();
  j["state"] = outcome.state;
  // A cancelled outcome with no message still carries the key, as JSON null.
  j["error"] = outcome.error ? OrderedJson(*outcome.error) : OrderedJson(nullptr);
  j["at"] = format_rfc3339(outcome.at);
  return json_dump_pretty(j);
}

std::optional<Outcome> parse_outcome(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto state = j.find("state");
  auto at = j.find("at");
  // A missing or non-text `state` or `at` rejects the whole file rather than leaving a field
  // empty.
  if (state == j.end() || !state->is_string() || at == j.end() || !at->is_string()) return std::nullopt;
  // Any offset is accepted here; outcome_text always writes UTC.
  auto when = parse_rfc3339(at->get_ref<const std::string&>());
  if (!when) return std::nullopt;
  Outcome o{state->get<std::string>(), std::nullopt, *when};
  // An absent or null `error` means no message, but an error of any other non-text type rejects
  // the outcome.
  if (auto error = j.find("error"); error != j.end() && !error->is_null()) {
    if (!error->is_string()) return std::nullopt;
    o.error = error->get<std::string>();
  }
  return o;
}

namespace {

// Reads to the end of the file in 4096-byte chunks, retrying reads cut short by a signal; a failed
// open or read gives none, so a missing file and an unreadable one look alike.
std::optional<std::string> read_small_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

UtcTime now_utc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return UtcTime::from_ns(ns.count());
}

}  // namespace

// Both a missing file and content that does not parse come back as none.
std::optional<Outcome> read_outcome(const fs::path& folder) {
  auto bytes = read_small_file(folder / kOutcomeFile);
  if (!bytes) return std::nullopt;
  return parse_outcome(*bytes);
}

void write_outcome(const fs::path& folder, std::string_view state, std::optional<std::string> error) {
  const std::string text = outcome_text(Outcome{std::string(state), std::move(error), now_utc()});
  // Written in place: a torn file reads as no outcome, which is harmless.
  int fd = ::open((folder / kOutcomeFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // An open failure, such as a missing folder, drops the outcome without a trace.
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or a real error stops here, leaving a shorter file that parse_outcome then
    // rejects.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// ---------------------------------------------------------------- the child's start

int transcription_threads(long processors) {
  // Example: 12 processors give 6, 1 gives 0 clamped up to 1, 32 gives 16 clamped down to 8, and
  // an unknown count gives 2.
  if (processors <= 0) return 2;
  return static_cast<int>(std::clamp<long>(processors / 2, 1, 8));
}

// sysconf returns -1 when it cannot tell, which the overload above maps to 2 threads.
int transcription_threads() { return transcription_threads(::sysconf(_SC_NPROCESSORS_ONLN)); }

std::expected<std::string, std::string> transcription_program() {
  // An empty APPIMAGE counts as unset.
  if (auto image = env_var_os("APPIMAGE"); image && !image->empty()) return *image;
  // Asked only so a system without /proc fails with its own reason; the
  // child is started through the link itself, which still runs our image
  // when an update has replaced the file meanwhile.
  std::error_code ec;
  (void)fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return std::string("/proc/self/exe");
}

// ---------------------------------------------------------------- the child's output

std::optional<std::uint32_t> parse_progress_line(std::string_view line) {
  constexpr std::string_view kPrefix = "progress ";
  // The prefix must match exactly, lower case with one space; trimming then allows extra white
  // space around the number.
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = trim_white_space(line.substr(kPrefix.size()));
  // Only one "+" is removed, so "++5" fails the digit check below.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  // The digit check comes first because from_chars alone would accept a leading run of digits
  // followed by junk. Example: "progress  +0750 " trims to "+0750" and yields 750, while "progress
  // -5" is none.
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Digits that overflow 32 bits make from_chars report out of range, so the line is none rather
  // than capped.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return std::min<std::uint32_t>(value, 1000);
}

namespace {

// True only when valid_utf8 gives back the whole text unchanged.
bool is_utf8(std::string_view text) { return valid_utf8(text) == text; }

// One read; 0 at the end, -1 on a failure.
ssize_t read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

void read_progress_lines(platform::UniqueFd out, std::atomic<std::uint32_t>& progress) {
  char buf[8192];
  std::string pending;
  auto take_line = [&](std::string_view line) {
    // Lines ending in CR LF are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_utf8(line)) return false;
    // Valid UTF-8 lines that are not progress lines are skipped without ending the reading.
    if (auto value = parse_progress_line(line)) progress.store(*value);
    return true;
  };
  for (;;) {
    ssize_t n = read_some(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    // The bytes already held in `pending` were searched before and hold no line feed, so the
    // search starts after them.
    std::size_t scanned = pending.size();
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Example: a read of "progress 1\nprog" takes one line and keeps "prog"; the next read "ress
    // 2\n" starts its search at offset 4 and yields "progress 2".
    for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
      if (!take_line(std::string_view(pending).substr(start, nl - start))) return;
      start = nl + 1;
    }
    // Only the consumed lines are dropped, so a line split across reads is kept until its line
    // feed arrives.
    pending.erase(0, start);
  }
  // The output may end without a line feed.
  if (!pending.empty()) (void)take_line(pending);
}

std::string read_error_output(platform::UniqueFd err) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read_some(err.get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // One invalid byte anywhere discards the whole output, not just the bad part.
  if (!is_utf8(text)) return {};
  return text;
}

std::string failure_message(std::string_view error_text, platform::ChildExit exit) {
  std::string_view rest = error_text;
  // Walks the lines from the end. Example: "warn\nError: x\n\n" skips the empty last line and
  // returns "Error: x".
  while (!rest.empty()) {
    std::size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) return std::string(line);
  }
  std::string code;
  if (exit.signaled) {
    // Example: a child ended by signal 9 gives "signal 9".
    code = fmt::format("signal {}", exit.value);
  } else if (exit.value & 0x80000000u) {
    // Example: 0x80000001 prints as "0x80000001" instead of a large decimal.
    code = fmt::format("0x{:x}", exit.value);
  } else {
    code = fmt::format("{}", exit.value);
  }
  return fmt::format("The transcription stopped unexpectedly (exit code: {})", code);
}

std::optional<FileStamp> file_stamp(const fs::path& file) {
  struct stat st {};
  // stat follows symbolic links, so the stamp is that of the target file.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are combined into one nanosecond count, so two writes within the same
  // second still differ.
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
                   static_cast<std::uintmax_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace brantle::local
