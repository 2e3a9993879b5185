#pragma once
// Yjs updates (encoding version 1) written by hand, for the tests and
// benchmarks that need documents of exact or large sizes that would be slow
// to make through a real editor. Texts must be ASCII, so that a text's length
// in Yjs (UTF-16 units) equals its byte count.
//
// A document of paragraphs is one block of structs of one client:
// for paragraph i, an XmlElement "paragraph" (the first one parented to the
// root type "default", each later one placed right of the previous paragraph),
// an XmlText inside it, and one string item inside that.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brantle::testing {

class YjsWriter {
 public:
  void var_uint(std::uint64_t n) {
    while (n >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(0x80 | (n & 0x7f)));
      n >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(n));
  }
  void var_string(std::string_view s) {
    var_uint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void byte(std::uint8_t b) { out_.push_back(b); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Item info bits and content kinds of the encoding.
inline constexpr std::uint8_t kYHasOrigin = 0x80;
inline constexpr std::uint8_t kYContentString = 4;
inline constexpr std::uint8_t kYContentType = 7;
inline constexpr std::uint64_t kYXmlElement = 3;
inline constexpr std::uint64_t kYXmlText = 6;

// One update holding paragraphs with the given texts, written by `client`
// from clock 0. The clock of paragraph i's last character is returned through
// `last_char_clock` when asked (for appending to the last paragraph later).
inline std::vector<std::uint8_t> paragraphs_update(std::uint64_t client, const std::vector<std::string>& texts,
                                                   std::uint64_t* last_char_clock = nullptr) {
  YjsWriter w;
  w.var_uint(1);  // one client
  w.var_uint(texts.size() * 3);
  w.var_uint(client);
  w.var_uint(0);
  std::uint64_t clock = 0;
  std::uint64_t previous_paragraph = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::uint64_t paragraph = clock;
    if (i == 0) {
      w.byte(kYContentType);
      w.var_uint(1);  // parent is a root type, by name
      w.var_string("default");
    } else {
      w.byte(kYContentType | kYHasOrigin);
      w.var_uint(client);
      w.var_uint(previous_paragraph);
    }
    w.var_uint(kYXmlElement);
    w.var_string("paragraph");

    w.byte(kYContentType);
    w.var_uint(0);  // parent by id
    w.var_uint(client);
    w.var_uint(paragraph);
    w.var_uint(kYXmlText);

    w.byte(kYContentString);
    w.var_uint(0);
    w.var_uint(client);
    w.var_uint(paragraph + 1);
    w.var_string(texts[i]);

    previous_paragraph = paragraph;
    clock = paragraph + 2 + texts[i].size();
    if (last_char_clock) *last_char_clock = clock - 1;
  }
  w.var_uint(0);  // empty delete set
  return w.take();
}

// One update by `client` (from `clock`) that types `text` right after the
// character (origin_client, origin_clock): a keystroke in an editor.
inline std::vector<std::uint8_t> insert_after_update(std::uint64_t client, std::uint64_t clock,
                                                     std::uint64_t origin_client, std::uint64_t origin_clock,
                                                     std::string_view text) {
  YjsWriter w;
  w.var_uint(1);
  w.var_uint(1);
  w.var_uint(client);
  w.var_uint(clock);
  w.byte(kYContentString | kYHasOrigin);
  w.var_uint(origin_client);
  w.var_uint(origin_clock);
  w.var_string(text);
  w.var_uint(0);
  return w.take();
}

// A one-paragraph update of exactly `size` bytes; empty when no text length
// gives that size (the length prefix grows by a byte at some boundaries).
inline std::vector<std::uint8_t> one_paragraph_update_of_size(std::uint64_t client, std::size_t size,
                                                              std::uint64_t* last_char_clock = nullptr) {
  std::size_t base = paragraphs_update(client, {std::string()}).size();
  if (size < base) return {};
  // The text's length prefix takes one byte for an empty text, up to 10 bytes.
  for (std::size_t extra = 0; extra < 10 && extra <= size - base; ++extra) {
    auto u = paragraphs_update(client, {std::string(size - base - extra, 'a')}, last_char_clock);
    if (u.size() == size) return u;
  }
  return {};
}

}  // namespace brantle::testing
