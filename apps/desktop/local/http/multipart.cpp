#include "apps/desktop/local/http/multipart.h"

#include <algorithm>
#include <vector>

namespace brantle::local {
namespace {

// A part's head is small; anything bigger is not a form we read.
constexpr std::size_t kMaxPartHead = 16 * 1024;
// Transport padding allowed after a delimiter.
constexpr std::size_t kMaxPadding = 256;

bool is_ws(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Splits a header value at ";" outside quoted strings.
std::vector<std::string_view> split_params(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ';') {
      out.push_back(trim(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(value.substr(start)));
  return out;
}

// The value of a parameter: a quoted string (backslash escapes one
// character) or a token as written.
std::string param_value(std::string_view raw) {
  raw = trim(raw);
  if (raw.size() < 2 || raw.front() != '"') return std::string(raw);
  std::string out;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < raw.size()) c = raw[++i];
    out.push_back(c);
  }
  return out;
}

// The named parameter of a header value; none when absent.
std::optional<std::string> find_param(const std::vector<std::string_view>& params, std::string_view name) {
  for (std::size_t i = 1; i < params.size(); ++i) {
    auto eq = params[i].find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(trim(params[i].substr(0, eq)), name)) return param_value(params[i].substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, HttpResponse> form_boundary(const HttpRequest& req) {
  auto refuse = [] {
    return std::unexpected(
        HttpResponse::text(400, "Expected request with `Content-Type: multipart/form-data` and a boundary"));
  };
  auto type = req.header("Content-Type");
  if (!type) return refuse();
  auto params = split_params(*type);
  if (!iequals(params.front(), "multipart/form-data")) return refuse();
  auto boundary = find_param(params, "boundary");
  // RFC 2046: 1 to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) return refuse();
  return *boundary;
}

MultipartReader::MultipartReader(std::string boundary, std::size_t reserve)
    : delimiter_("\r\n--" + boundary), work_("\r\n") {
  // The body's first delimiter has no CR LF before it: the one put in front
  // lets every delimiter be found the same way.
  file_.bytes.reserve(reserve);
}

std::optional<MultipartReader::Failure> MultipartReader::feed(std::string_view data) {
  if (failed_) return failed_;
  if (state_ == State::Epilogue) return std::nullopt;  // after the closing delimiter: dropped
  work_.append(data);
  failed_ = step();
  return failed_;
}

void MultipartReader::emit(std::string_view bytes) {
  if (in_file_) file_.bytes.append(bytes);
}

std::optional<MultipartReader::Failure> MultipartReader::step() {
  std::size_t pos = 0;  // consumed bytes of work_
  for (;;) {
    std::string_view rest = std::string_view(work_).substr(pos);
    if (state_ == State::Preamble || state_ == State::Data) {
      auto at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        // Keep what could be the start of a delimiter for the next bytes.
        std::size_t keep = std::min(rest.size(), delimiter_.size() - 1);
        if (state_ == State::Data) emit(rest.substr(0, rest.size() - keep));
        pos += rest.size() - keep;
        break;
      }
      if (state_ == State::Data) {
        emit(rest.substr(0, at));
        if (in_file_) have_file_ = true;
        in_file_ = false;
      }
      pos += at + delimiter_.size();
      state_ = State::AfterDelimiter;
    } else if (state_ == State::AfterDelimiter) {
      if (rest.size() < 2) break;
      if (rest.starts_with("--")) {
        state_ = State::Epilogue;
        pos = work_.size();
        break;
      }
      std::size_t i = 0;
      while (i < rest.size() && is_ws(rest[i])) ++i;
      if (i > kMaxPadding) return Failure::InvalidForm;
      if (rest.size() - i < 2) break;
      if (rest.substr(i, 2) != "\r\n") return Failure::InvalidForm;
      pos += i + 2;
      state_ = State::Headers;
    } else if (state_ == State::Headers) {
      // A part without headers starts with the empty line at once.
      std::size_t end = rest.starts_with("\r\n") ? 0 : rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxPartHead) return Failure::InvalidForm;
        break;
      }
      if (end > kMaxPartHead) return Failure::InvalidForm;
      if (auto f = start_part(rest.substr(0, end))) return f;
      pos += end == 0 ? 2 : end + 4;
      state_ = State::Data;
    } else {
      pos = work_.size();
      break;
    }
  }
  work_.erase(0, pos);
  return std::nullopt;
}

std::optional<MultipartReader::Failure> MultipartReader::start_part(std::string_view head) {
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Failure::InvalidForm;
    std::string_view field = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(field, "Content-Disposition")) {
      auto params = split_params(value);
      name = find_param(params, "name");
      file_name = find_param(params, "filename");
    } else if (iequals(field, "Content-Type")) {
      content_type = std::string(value);
    }
  }
  in_file_ = name && *name == "file";
  if (in_file_) {
    // A later part named "file" replaces an earlier one.
    have_file_ = false;
    file_.bytes.clear();
    file_.file_name = file_name ? std::move(*file_name) : "file";
    file_.content_type = content_type ? std::move(*content_type) : "application/octet-stream";
  }
  return std::nullopt;
}

std::expected<MultipartReader::FilePart, MultipartReader::Failure> MultipartReader::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (state_ != State::Epilogue) return std::unexpected(cut_off());
  if (!have_file_) return std::unexpected(Failure::FileMissing);
  return std::move(file_);
}

MultipartReader::Failure MultipartReader::cut_off() const {
  if (failed_) return *failed_;
  return state_ == State::Data && in_file_ ? Failure::FileUnreadable : Failure::InvalidForm;
}

}  // namespace brantle::local
