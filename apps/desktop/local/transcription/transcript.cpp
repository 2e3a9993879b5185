/*
 * Writes a Transcript in three forms and reads the JSON form back. transcript_file_text builds an
 * insertion-ordered tree so the file keeps field order, transcript_json builds the ordinary Json
 * used in replies, and transcript_text renders speaker paragraphs; write_atomically puts such
 * bytes on disk through a temporary file, fsync and rename. read_transcript loads the file's bytes
 * and hands them to parse_transcript, whose SAX handler TranscriptReader fills the record event by
 * event and refuses the input by returning false from any callback.
 */
#include "apps/desktop/local/transcription/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <system_error>

namespace brantle::local {

// Anything but Me gives "others"; the reader's string() accepts exactly these two names back.
std::string_view speaker_name(Speaker s) { return s == Speaker::Me ? "me" : "others"; }

// ---------------------------------------------------------------- writing

std::string transcript_file_text(const Transcript& t) {
  // OrderedJson keeps insertion order, so the assignment order below is the key order of the file;
  // each text goes through valid_utf8 first.
  OrderedJson languages = OrderedJson::array();
  for (const auto& l : t.languages) languages.push_back(valid_utf8(l));
  OrderedJson segments = OrderedJson::array();
  for (const auto& s : t.segments) {
    OrderedJson seg = OrderedJson::object();
    seg["speaker"] = speaker_name(s.speaker);
    seg["start_ms"] = s.start_ms;
    seg["end_ms"] = s.end_ms;
    seg["text"] = valid_utf8(s.text);
    segments.push_back(std::move(seg));
  }
  // Assigned in the struct's field order. The reader accepts the six keys in any order, so only
  // the file's bytes depend on this order.
  OrderedJson root = OrderedJson::object();
  root["version"] = t.version;
  root["model"] = valid_utf8(t.model);
  root["languages"] = std::move(languages);
  root["created_at"] = format_rfc3339(t.created_at);
  root["duration_ms"] = t.duration_ms;
  root["segments"] = std::move(segments);
  return json_dump_pretty(root);
}

// Plain Json keeps its keys sorted, so this has the file's content in byte order; a field added to
// Transcript must be added here and in transcript_file_text.
Json transcript_json(const Transcript& t) {
  Json languages = Json::array();
  for (const auto& l : t.languages) languages.push_back(valid_utf8(l));
  Json segments = Json::array();
  for (const auto& s : t.segments) {
    segments.push_back({{"speaker", speaker_name(s.speaker)},
                        {"start_ms", s.start_ms},
                        {"end_ms", s.end_ms},
                        {"text", valid_utf8(s.text)}});
  }
  return {{"version", t.version},
          {"model", valid_utf8(t.model)},
          {"languages", std::move(languages)},
          {"created_at", format_rfc3339(t.created_at)},
          {"duration_ms", t.duration_ms},
          {"segments", std::move(segments)}};
}

std::string transcript_text(const std::vector<Segment>& segments) {
  std::string out;
  const Segment* previous = nullptr;
  for (const auto& s : segments) {
    // Only the immediately preceding segment is compared, so the order of `segments` decides where
    // paragraphs break: Me, Others, Me gives three paragraphs.
    if (previous && previous->speaker == s.speaker) {
      out += ' ';
    } else {
      if (previous) out += "\n\n";
      // Hours are not wrapped. Example: start_ms 3725000 gives 3725000/3600000 = 1, 3725000/60000
      // % 60 = 2, 3725000/1000 % 60 = 5, so "[01:02:05] ".
      out += fmt::format("[{:02}:{:02}:{:02}] {}: ", s.start_ms / 3'600'000, s.start_ms / 60'000 % 60,
                         s.start_ms / 1000 % 60, s.speaker == Speaker::Me ? "Me" : "Others");
    }
    out += s.text;
    previous = &s;
  }
  if (!out.empty()) out += '\n';
  return out;
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& folder, std::string_view name,
                                                  std::string_view bytes) {
  auto fail = [](int err) {
    return std::unexpected(fmt::format("Unable to save the transcript: {}", std::generic_category().message(err)));
  };
  const std::filesystem::path target = folder / std::string(name);
  const std::filesystem::path temp = folder / (std::string(name) + ".tmp");
  // O_TRUNC overwrites a .tmp left by an earlier failed attempt; the mode 0644 is further narrowed
  // by the umask.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at `done`; an interrupted call is
  // retried. Empty `bytes` skips the loop and still yields an empty, synced, renamed file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a power cut cannot leave the new name
  // pointing at an empty file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  // A failing close is treated like a failed write, and the temporary file is then not renamed.
  if (::close(fd) != 0) return fail(errno);
  // Within one folder rename replaces an existing `name` in one step, so readers see the old file
  // or the new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

// ---------------------------------------------------------------- reading

namespace {

// Builds a Transcript straight from the parser's events, without a JSON
// tree in between, and stops at the first thing that does not fit.
class TranscriptReader final : public nlohmann::json_sax<Json> {
 public:
  // Filled as events arrive; only meaningful once `complete` is set.
  Transcript result;
  bool complete = false;

  // null, booleans and fractions are accepted only as part of a skipped value; anywhere else they
  // refuse the input.
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t v) override {
    // Only "-0" reaches here without a minus sign's meaning.
    if (v < 0) return other();
    return number(static_cast<std::uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  // Returning false from parse_error stops the parse and makes sax_parse return false.
  bool binary(binary_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Strings under unknown keys are dropped first. Any string where a number, list or object
  // belongs is refused, which keeps the types exact.
  bool string(string_t& v) override {
    if (skipping()) return true;
    switch (ctx_) {
      case Ctx::Root:
        if (root_field_ == kModel) {
          result.model = std::move(v);
          return true;
        }
        if (root_field_ == kCreatedAt) {
          // A created_at that parse_rfc3339 cannot read refuses the whole transcript.
          auto t = parse_rfc3339(v);
          if (!t) return false;
          result.created_at = *t;
          return true;
        }
        return false;
      case Ctx::Languages:
        // Any string is kept as a language; no check against a list of known languages.
        result.languages.push_back(std::move(v));
        return true;
      case Ctx::Segment:
        if (segment_field_ == kSpeaker) {
          if (v == "me") {
            segment_.speaker = Speaker::Me;
          } else if (v == "others") {
            segment_.speaker = Speaker::Others;
          } else {
            return false;
          }
          return true;
        }
        if (segment_field_ == kText) {
          segment_.text = std::move(v);
          return true;
        }
        return false;
      // Top, Segments and Done: a bare top-level string or a string inside the segments list is
      // refused.
      default:
        return false;
    }
  }

  bool start_object(std::size_t) override {
    // An object under an unknown key is skipped whole; objects are accepted otherwise only as the
    // root and as members of the segments list.
    if (skip_depth_ > 0 || unknown_slot()) return enter_skip();
    if (ctx_ == Ctx::Top) {
      ctx_ = Ctx::Root;
      return true;
    }
    if (ctx_ == Ctx::Segments) {
      ctx_ = Ctx::Segment;
      // Each new segment starts with no fields seen and no unknown names, so a key repeated across
      // two segments is fine.
      segment_ = Segment{};
      segment_seen_ = 0;
      segment_unknown_.clear();
      return true;
    }
    return false;
  }

  bool key(string_t& k) override {
    // Within a skipped value, every nested object's keys go into the set on top of skip_keys_; a
    // repeat makes insert report false and refuses the input.
    if (skip_depth_ > 0) return skip_keys_.back().insert(k).second;
    if (ctx_ == Ctx::Root) {
      root_field_ = field_of(k, kRootKeys);
      return mark(root_field_, root_seen_, root_unknown_, k);
    }
    // Outside skipping, only the root and a segment are objects, so any key not in Root belongs to
    // a segment.
    segment_field_ = field_of(k, kSegmentKeys);
    return mark(segment_field_, segment_seen_, segment_unknown_, k);
  }

  bool end_object() override {
    if (skip_depth_ > 0) return leave_skip();
    if (ctx_ == Ctx::Segment) {
      // All four bits must be set: (1 << 4) - 1 = 15. A segment missing end_ms has 0b1011 and is
      // refused.
      if (segment_seen_ != (1u << std::size(kSegmentKeys)) - 1) return false;
      result.segments.push_back(std::move(segment_));
      ctx_ = Ctx::Segments;
      return true;
    }
    // The same check for the root: (1 << 6) - 1 = 63, all six keys.
    if (root_seen_ != (1u << std::size(kRootKeys)) - 1) return false;
    ctx_ = Ctx::Done;
    complete = true;
    return true;
  }

  bool start_array(std::size_t) override {
    if (skip_depth_ > 0 || unknown_slot()) return enter_skip();
    // Arrays are accepted only as the values of languages and segments; a nested array in either
    // list is refused.
    if (ctx_ == Ctx::Root && root_field_ == kLanguages) {
      ctx_ = Ctx::Languages;
      return true;
    }
    if (ctx_ == Ctx::Root && root_field_ == kSegments) {
      ctx_ = Ctx::Segments;
      return true;
    }
    return false;
  }

  bool end_array() override {
    if (skip_depth_ > 0) return leave_skip();
    ctx_ = Ctx::Root;  // only the two lists of the root are arrays
    return true;
  }

 private:
  // The path through a file: Top, Root, then Languages or Segments (with Segment for each member)
  // and back to Root, and Done after the closing brace.
  enum class Ctx { Top, Root, Languages, Segments, Segment, Done };
  static constexpr int kUnknown = -1;
  // Each value is the index of its key in kRootKeys or kSegmentKeys and the bit it sets in the
  // seen mask, so enum and array must keep the same order.
  enum RootField { kVersion, kModel, kLanguages, kCreatedAt, kDurationMs, kSegments };
  enum SegmentField { kSpeaker, kStartMs, kEndMs, kText };
  static constexpr std::string_view kRootKeys[] = {"version", "model", "languages", "created_at", "duration_ms",
                                                   "segments"};
  static constexpr std::string_view kSegmentKeys[] = {"speaker", "start_ms", "end_ms", "text"};

  Ctx ctx_ = Ctx::Top;
  // The key whose value comes next; it stays set until the next key arrives.
  int root_field_ = kUnknown;
  int segment_field_ = kUnknown;
  unsigned root_seen_ = 0;
  unsigned segment_seen_ = 0;
  // Names of unknown keys already met, so an unknown key given twice is refused as well.
  std::vector<std::string> root_unknown_;
  std::vector<std::string> segment_unknown_;
  Segment segment_;
  // Inside a value under a key the record does not have: passed over, but
  // still refused for a key given twice.
  int skip_depth_ = 0;
  // One set per open skipped container, pushed and popped with skip_depth_.
  std::vector<std::set<std::string>> skip_keys_;

  template <std::size_t N>
  static int field_of(std::string_view k, const std::string_view (&keys)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == k) return static_cast<int>(i);
    }
    return kUnknown;
  }

  // For an unknown key, rejects a name already in `unknown`; for a known one, rejects a bit
  // already in `seen`.
  static bool mark(int field, unsigned& seen, std::vector<std::string>& unknown, const std::string& k) {
    if (field == kUnknown) {
      for (const auto& u : unknown) {
        if (u == k) return false;
      }
      unknown.push_back(k);
      return true;
    }
    if (seen & (1u << field)) return false;
    seen |= 1u << field;
    return true;
  }

  // True when the value about to start belongs to a key the record does not have.
  bool unknown_slot() const {
    return (ctx_ == Ctx::Root && root_field_ == kUnknown) || (ctx_ == Ctx::Segment && segment_field_ == kUnknown);
  }
  bool skipping() const { return skip_depth_ > 0 || unknown_slot(); }

  // Called for both objects and arrays, so every end_object or end_array while skipping matches
  // one earlier enter_skip.
  bool enter_skip() {
    ++skip_depth_;
    skip_keys_.emplace_back();
    return true;
  }
  bool leave_skip() {
    --skip_depth_;
    skip_keys_.pop_back();
    return true;
  }

  // A scalar that is neither text nor a non-negative integer.
  bool other() const { return skipping(); }

  bool number(std::uint64_t v) {
    if (skipping()) return true;
    if (ctx_ == Ctx::Root) {
      if (root_field_ == kVersion) {
        // Example: 4294967296 does not fit the 32-bit version and is refused; duration_ms and the
        // segment times take any 64-bit value.
        if (v > UINT32_MAX) return false;
        result.version = static_cast<std::uint32_t>(v);
        return true;
      }
      if (root_field_ == kDurationMs) {
        result.duration_ms = v;
        return true;
      }
      return false;
    }
    if (ctx_ == Ctx::Segment) {
      if (segment_field_ == kStartMs) {
        segment_.start_ms = v;
        return true;
      }
      if (segment_field_ == kEndMs) {
        segment_.end_ms = v;
        return true;
      }
    }
    // Numbers in the languages or segments lists, and under model, created_at, speaker or text,
    // are refused.
    return false;
  }
};

}  // namespace

std::optional<Transcript> parse_transcript(std::string_view bytes) {
  // The parser would skip a byte-order mark; the file must not have one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  TranscriptReader reader;
  try {
    // Strict: nothing but white space after the object.
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::detail::input_format_t::json, true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Also refuses input whose events never reached the root's closing brace.
  if (!reader.complete) return std::nullopt;
  return std::move(reader.result);
}

std::optional<Transcript> read_transcript(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / std::string(kTranscriptFile);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  // A directory, device or other non-regular file yields none without reading.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // One byte more than the size, so the end shows without growing the buffer.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    while (ok) {
      // Example: a file of 100 bytes gets a 101-byte buffer; if all 101 fill, it grows to 101 * 2
      // + 4096 = 4298.
      if (done == bytes.size()) bytes.resize(bytes.size() * 2 + 4096);  // the file grew meanwhile
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      // Zero means end of file; a read error already cleared `ok`.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Trims to the bytes actually read, so a file that shrank meanwhile gives only what remained.
    bytes.resize(done);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return parse_transcript(bytes);
}

}  // namespace brantle::local
