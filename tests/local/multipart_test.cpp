// The streaming form reader on its own: every form of the table is fed whole
// and one byte at a time, so that a delimiter or a part head split across
// reads is found the same way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/desktop/local/http/multipart.h"

namespace brantle::local {
namespace {

using Failure = MultipartReader::Failure;

// Every helper builds its delimiters as "--" plus this boundary.
constexpr const char* kB = "XyZ123";

// The trailing CR LF ends the data; the next delimiter line follows it directly.
std::string part(const std::string& head, const std::string& data) {
  return std::string("--") + kB + "\r\n" + head + "\r\n\r\n" + data + "\r\n";
}
std::string file_part(const std::string& data, const std::string& name = "a.pdf",
                      const std::string& type = "application/pdf") {
  return part("Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\nContent-Type: " + type,
              data);
}
std::string field(const std::string& name, const std::string& value) {
  return part("Content-Disposition: form-data; name=\"" + name + "\"", value);
}
// The closing delimiter carries "--" after the boundary.
std::string close_form() { return std::string("--") + kB + "--\r\n"; }

// `failure` is read only when `ok` is false, so its default has no meaning on success.
struct Outcome {
  bool ok = false;
  Failure failure = Failure::InvalidForm;
  MultipartReader::FilePart file;
};

// Feeds the body in `step`-byte slices, and `substr` shortens the last one. The first failure from
// `feed` ends the read; otherwise `finish` yields the file part or the failure.
Outcome read_form(const std::string& body, std::size_t step) {
  MultipartReader reader(kB, body.size());
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (auto f = reader.feed(std::string_view(body).substr(at, step))) return {false, *f, {}};
  }
  auto done = reader.finish();
  if (!done) return {false, done.error(), {}};
  return {true, Failure::InvalidForm, std::move(*done)};
}

struct FormCase {
  const char* what;
  std::string body;
  bool ok;
  Failure failure;  // when not ok
  std::string name, type, bytes;  // when ok
};

TEST(Multipart, FormsTable) {
  // Binary data holding CR LF, dashes and most of a delimiter.
  std::string tricky = std::string("a\r\n--XyZ12\r\n-") + '\0' + "\r\n--" + "\xff\r";
  // The cases show several rules. The last file part wins. A missing filename falls back to the
  // field name "file", and a missing type to application/octet-stream. The name match is
  // case-sensitive. A 20000-character head line is refused. A body that ends inside the file part
  // gives FileUnreadable, and one that ends anywhere else gives InvalidForm.
  std::vector<FormCase> cases = {
      {"one file", file_part("hello") + close_form(), true, {}, "a.pdf", "application/pdf", "hello"},
      {"data that looks like a delimiter", file_part(tricky) + close_form(), true, {}, "a.pdf", "application/pdf",
       tricky},
      {"empty file", file_part("") + close_form(), true, {}, "a.pdf", "application/pdf", ""},
      {"two file parts: the second", file_part("one", "1.txt") + file_part("two", "2.txt") + close_form(), true, {},
       "2.txt", "application/pdf", "two"},
      {"no filename", part("Content-Disposition: form-data; name=\"file\"\r\nContent-Type: text/plain", "x") +
                          close_form(),
       true, {}, "file", "text/plain", "x"},
      {"no content type", part("Content-Disposition: form-data; name=\"file\"; filename=\"n.bin\"", "x") +
                              close_form(),
       true, {}, "n.bin", "application/octet-stream", "x"},
      {"other parts skipped, preamble and epilogue dropped",
       "preamble\r\n" + field("title", "t") + file_part("z") + field("more", "m") + close_form() + "epilogue", true,
       {}, "a.pdf", "application/pdf", "z"},
      {"quoted name with escapes", file_part("q", "say \\\"hi\\\".txt") + close_form(), true, {},
       "say \"hi\".txt", "application/pdf", "q"},
      {"only other parts", field("title", "t") + close_form(), false, Failure::FileMissing, {}, {}, {}},
      {"a part named File is not the file", part("Content-Disposition: form-data; name=\"File\"", "x") + close_form(),
       false, Failure::FileMissing, {}, {}, {}},
      {"no boundary line", "just some text", false, Failure::InvalidForm, {}, {}, {}},
      {"empty body", "", false, Failure::InvalidForm, {}, {}, {}},
      {"ends inside the file part", std::string("--") + kB + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc",
       false, Failure::FileUnreadable, {}, {}, {}},
      {"ends inside another part after the file", file_part("x") + std::string("--") + kB +
                                                       "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc",
       false, Failure::InvalidForm, {}, {}, {}},
      {"ends inside a part head", std::string("--") + kB + "\r\nContent-Disposition: form-da", false,
       Failure::InvalidForm, {}, {}, {}},
      {"head line without a colon", part("Content-Disposition form-data", "x") + close_form(), false,
       Failure::InvalidForm, {}, {}, {}},
      {"garbage after a delimiter", std::string("--") + kB + "zz\r\n" + close_form(), false, Failure::InvalidForm, {},
       {}, {}},
      {"part head past its limit", part("X-Long: " + std::string(20000, 'a'), "x") + close_form(), false,
       Failure::InvalidForm, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Steps of 1 and 7 split delimiters and heads across feeds; size+1 feeds the whole body at
    // once. For the empty body no feed happens, and only `finish` decides.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.body.size() + 1}) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
      auto out = read_form(c.body, std::max<std::size_t>(step, 1));
      // ASSERT stops the case at the first mismatch of success, so the fields below are compared
      // only for matching outcomes.
      ASSERT_EQ(out.ok, c.ok);
      if (!c.ok) {
        EXPECT_EQ(out.failure, c.failure);
        continue;
      }
      EXPECT_EQ(out.file.file_name, c.name);
      EXPECT_EQ(out.file.content_type, c.type);
      EXPECT_EQ(out.file.bytes, c.bytes);
    }
  }
}

// `cut_off` reports a body that stops early without `finish`. It gives FileUnreadable only while
// inside the file part, and InvalidForm after a complete file part or before any delimiter.
TEST(Multipart, CutOffIsTheFileMessageOnlyInsideTheFilePart) {
  std::string head = std::string("--") + kB + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  {
    MultipartReader r(kB, 0);
    ASSERT_FALSE(r.feed(head + "partial data"));
    EXPECT_EQ(r.cut_off(), Failure::FileUnreadable);
  }
  {
    MultipartReader r(kB, 0);
    ASSERT_FALSE(r.feed(file_part("x") + field("after", "partial")));
    EXPECT_EQ(r.cut_off(), Failure::InvalidForm);
  }
  {
    MultipartReader r(kB, 0);
    ASSERT_FALSE(r.feed("preamble only"));
    EXPECT_EQ(r.cut_off(), Failure::InvalidForm);
  }
}

// The media type and the parameter name match case-insensitively. A quoted value may hold a space
// or a semicolon, and no space is needed after ";". Missing or empty values, a 71-character
// boundary (over the 70 allowed by RFC 2046), multipart/mixed, other types and a missing header
// are refused with 400 and a plain-text type.
TEST(Multipart, BoundaryFromTheContentType) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> boundary;  // none: refused
  };
  std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data;boundary=----x", "----x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    HttpRequest req;
    // The header is added only when the case gives a type, so the last case tests a request
    // without Content-Type.
    if (c.type) req.headers.push_back({"Content-Type", *c.type});
    auto b = form_boundary(req);
    ASSERT_EQ(b.has_value(), c.boundary.has_value());
    if (b) {
      EXPECT_EQ(*b, *c.boundary);
    } else {
      EXPECT_EQ(b.error().status, 400);
      EXPECT_EQ(b.error().header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace brantle::local
