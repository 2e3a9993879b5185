#pragma once
// A streaming reader of multipart/form-data bodies that keeps only the part
// named "file" (the last one, when there are several) and skips the others,
// so that an upload is held in memory once, in the buffer it is sent from.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/local/http/http.h"

namespace brantle::local {

// The boundary of a multipart/form-data request; a plain-text 400 when the
// request is not such a form or names no boundary.
std::expected<std::string, HttpResponse> form_boundary(const HttpRequest& req);

class MultipartReader {
 public:
  enum class Failure {
    InvalidForm,     // the form's framing cannot be read
    FileUnreadable,  // the form broke off (or reached the limit) inside the file part
    FileMissing,     // the form ended without a part named "file"
  };
  struct FilePart {
    std::string file_name;     // the part's filename, else "file"
    std::string content_type;  // the part's declared type, else "application/octet-stream"
    std::string bytes;
  };

  // `reserve` is the most the file part can hold (the declared body length
  // when known), reserved once so that a growing file is never copied.
  MultipartReader(std::string boundary, std::size_t reserve);

  // Takes the next bytes of the body; a failure ends the form.
  std::optional<Failure> feed(std::string_view data);
  // The body ended: the file part, or why there is none.
  std::expected<FilePart, Failure> finish();
  // The body was cut off here (past the limit, or a broken connection).
  Failure cut_off() const;

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue };
  std::optional<Failure> step();
  std::optional<Failure> start_part(std::string_view head);
  void emit(std::string_view bytes);

  std::string delimiter_;  // CR LF "--" boundary
  std::string work_;       // bytes not yet consumed
  State state_ = State::Preamble;
  bool in_file_ = false;  // the current part is named "file"
  bool have_file_ = false;
  FilePart file_;
  std::optional<Failure> failed_;
};

}  // namespace brantle::local
