/*
 * Parses absolute URLs in the manner of the WHATWG URL rules, keeping only scheme, credentials,
 * host, port and path, and normalises a typed server address to an origin. parse_url splits off
 * the scheme, then the authority. parse_host handles a bracketed IPv6 literal, an opaque host or a
 * domain. A domain is percent-decoded, repaired to valid UTF-8 and mapped by ICU's UTS 46, checked
 * for forbidden characters, and read as IPv4 when its last label is numeric. Every failure is
 * returned as error text in std::expected.
 */
#include "brantle-core/client/server_address.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "brantle-core/common/unicode_text.h"

namespace brantle {

namespace {

// Error texts, which normalize_server_address shows after its "This is not a valid server address:
// " prefix.
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadIdn = "invalid international domain name";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kTooLong = "URLs more than 4 GB are not supported";

using Fault = std::unexpected<std::string>;
Fault fault(std::string_view text) { return Fault(std::string(text)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must pass a hex digit. OR-ing 0x20 lowers a letter, so 'B' (0x42) becomes 'b' and
// yields 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A port equal to the scheme's default is dropped by parse_port, so origin() never shows it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes accept a backslash as a slash and require a host.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Host code points that end or break a URL's authority.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every control character, '%' and DEL, beyond the host set.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// "%41" becomes 'A'; a '%' not followed by two hex digits is kept as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Always yields at least one part, which callers rely on when they call back(). For example,
// "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal. Saturates far
// above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);
  }
  return value;
}

// A single trailing empty label is ignored, so "example.1." ends in "1" and counts. A label such
// as "0x10" counts too, while "foo" does not.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fault(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fault(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fault(kBadIpv4);
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fault(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Reads up to eight pieces of one to four hex digits. "::" records the piece index where
// compression starts, and a dotted IPv4 tail fills two pieces. The result is serialised in lower
// case with the first longest zero run shortened to "::".
std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto end = [&] { return p >= in.size(); };

  // A leading ':' is valid only as the start of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fault(kBadIpv6);
    p += 2;
    compress = ++piece;
  }
  while (!end()) {
    if (piece == 8) return fault(kBadIpv6);
    // A ':' here follows one already consumed, so it is a second "::", which may occur only once.
    if (at(p) == ':') {
      if (compress) return fault(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !end() && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (!end() && at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return fault(kBadIpv6);
      // Steps back so the digits just read as hex are read again as the first decimal IPv4 part.
      p -= length;
      if (piece > 6) return fault(kBadIpv6);
      int seen = 0;
      while (!end()) {
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return fault(kBadIpv6);
        }
        if (end() || !is_digit(at(p))) return fault(kBadIpv6);
        std::optional<unsigned> v4;
        while (!end() && is_digit(at(p))) {
          unsigned digit = at(p) - '0';
          // A multi-digit part starting with 0, such as "01", is refused.
          if (!v4) v4 = digit;
          else if (*v4 == 0) return fault(kBadIpv6);
          else v4 = *v4 * 10 + digit;
          if (*v4 > 255) return fault(kBadIpv6);
          ++p;
        }
        // Two dotted parts share one piece: "1.2" gives 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fault(kBadIpv6);
      break;
    }
    if (!end() && at(p) == ':') {
      ++p;
      if (end()) return fault(kBadIpv6);
    } else if (!end()) {
      return fault(kBadIpv6);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end. For "1::2", the array holds 1 and 2 in its first
  // two slots with compress at 1, and one swap with slot 7 gives [1,0,0,0,0,0,0,2].
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fault(kBadIpv6);
  }

  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 means a lone zero piece is never compressed.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // After "::" the zeros of the run are skipped. The address [1,0,0,0,0,0,0,2] prints "1:", then
  // ":", then "2", giving "[1::2]".
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (run_start && *run_start == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece_text;
    // Each piece is written without leading zeros.
    unsigned v = address[i];
    do {
      piece_text.insert(piece_text.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece_text;
    if (i != 7) out += ':';
  }
  return out + "]";
}

struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// Non-transitional UTS 46 with the bidi and joiner checks, without the STD3
// rules, as browsers do. Hyphen placement and DNS lengths are not checked,
// so their error bits are dropped below.
const UIDNA* uts46() {
  // Built once under thread-safe static initialisation. When ICU fails, the pointer stays null and
  // domain_to_ascii refuses every domain that needs the mapping.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> made(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &err));
    if (U_FAILURE(err)) made.reset();
    return made;
  }();
  return idna.get();
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Case-insensitive "xn--" test; such labels go through the full mapping even when they are ASCII.
bool starts_with_ace(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Invalid UTF-8 becomes U+FFFD, which the UTS 46 mapping then refuses.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = n != 0 && i + n <= bytes.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto d = static_cast<unsigned char>(bytes[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      ok = d >= lo && d <= hi;
    }
    if (ok) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 && n > 1) {
        ++i;
        --n;
      }
    }
  }
  return out;
}

// Pure ASCII with no "xn--" label is only lower-cased. Anything else goes through ICU with a 4x+64
// buffer, which is resized once when ICU reports its needed length.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    auto labels = split_dots(domain);
    if (std::none_of(labels.begin(), labels.end(), starts_with_ace)) {
      std::string out = domain;
      std::transform(out.begin(), out.end(), out.begin(), lower);
      if (out.empty()) return fault(kBadIdn);
      return out;
    }
  }
  const UIDNA* idna = uts46();
  // The size cap keeps the 4x buffer length within int32_t.
  if (!idna || domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return fault(kBadIdn);
  }
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return fault(kBadIdn);
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return fault(kBadIdn);
    return out;
  }
  return fault(kBadIdn);
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fault(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // An opaque host: checked for forbidden characters, then kept with its
    // controls and non-ASCII bytes percent-encoded.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : input) {
      auto c = static_cast<unsigned char>(ch);
      if (forbidden_host(c)) return fault(kBadDomainChar);
      if (c <= 0x1F || c >= 0x7F) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += ch;
      }
    }
    return out;
  }
  // Decoding comes before the checks, so an encoded "%2F" becomes '/' and is then refused as a
  // forbidden character.
  auto ascii = domain_to_ascii(valid_utf8(percent_decode(input)));
  if (!ascii) return ascii;
  if (std::any_of(ascii->begin(), ascii->end(), [](char c) { return forbidden_domain(static_cast<unsigned char>(c)); })) {
    return fault(kBadDomainChar);
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The port text after ":": digits only, at most 65535; empty means none.
std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view text, std::string_view scheme) {
  // The check inside the loop stops before overflow, so "65536" fails. "08080" is accepted as
  // 8080, and "443" under https becomes no port.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return fault(kBadPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fault(kBadPort);
  }
  if (default_port(scheme) == value) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_space_or_control(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

// Only schemes with a default port and a host have one, so file URLs give none.
std::optional<std::string> ParsedUrl::origin() const {
  if (!host || !default_port(scheme)) return std::nullopt;
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// Leading and trailing controls and spaces are trimmed, and tabs and newlines are removed
// anywhere. No base URL is supported, so input without a scheme fails. The query and fragment are
// not stored.
std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
  if (raw.size() > std::numeric_limits<std::uint32_t>::max()) return fault(kTooLong);
  while (!raw.empty() && is_space_or_control(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_space_or_control(raw.back())) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  ParsedUrl url;
  std::size_t p = 0;
  if (input.empty() || !is_alpha(input[0])) return fault(kNoBase);
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' ||
                              input[p] == '.')) {
    url.scheme.push_back(lower(input[p]));
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return fault(kNoBase);
  ++p;
  url.special = is_special(url.scheme);
  auto slash = [&](std::size_t i) { return i < input.size() && (input[i] == '/' || (url.special && input[i] == '\\')); };
  // The path runs from `from` to the query or the fragment.
  auto take_path = [&](std::size_t from) {
    std::size_t end = from;
    while (end < input.size() && input[end] != '?' && input[end] != '#') ++end;
    url.path = input.substr(from, end - from);
  };

  if (url.scheme == "file") {
    // Only "file://host/..." has a host; a drive letter there is a path.
    if (!(slash(p) && slash(p + 1))) {
      take_path(p);
      return url;
    }
    p += 2;
    std::size_t end = p;
    while (end < input.size() && !slash(end) && input[end] != '?' && input[end] != '#') ++end;
    std::string_view buffer = std::string_view(input).substr(p, end - p);
    if (buffer.size() == 2 && is_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|')) {
      take_path(p);
      return url;
    }
    take_path(end);
    if (buffer.empty()) {
      url.host = "";
      return url;
    }
    auto host = parse_host(buffer, true);
    if (!host) return std::unexpected(host.error());
    // "localhost" is stored as the empty host.
    url.host = *host == "localhost" ? "" : *host;
    return url;
  }

  if (url.special) {
    // Any run of slashes and backslashes leads to the authority.
    while (slash(p)) ++p;
  } else if (slash(p) && slash(p + 1)) {
    p += 2;
  } else {
    take_path(p);
    return url;  // an opaque path, or a path without a host
  }

  std::size_t end = p;
  while (end < input.size() && !slash(end) && input[end] != '?' && input[end] != '#') ++end;
  std::string_view authority = std::string_view(input).substr(p, end - p);
  take_path(end);

  // The last '@' is used, so "a:b@c@host" keeps user "a", password "b@c" and host "host".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    auto colon = credentials.find(':');
    url.username = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(credentials.substr(colon + 1));
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fault(kEmptyHost);
  }

  // The port starts at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  // An empty host is allowed only for a non-special scheme with no port.
  if (host_text.empty() && (url.special || colon != std::string_view::npos)) return fault(kEmptyHost);
  auto host = parse_host(host_text, url.special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    auto port = parse_port(authority.substr(colon + 1), url.scheme);
    if (!port) return std::unexpected(port.error());
    url.port = *port;
  }
  return url;
}

std::expected<std::string, std::string> normalize_server_address(std::string_view typed) {
  std::string_view trimmed = trim_white_space(typed);
  if (trimmed.empty()) return std::unexpected(std::string("Enter the server address"));
  std::string text(trimmed);
  if (text.find("://") == std::string::npos) text = "https://" + text;

  const std::string invalid = "This is not a valid server address: ";
  auto url = parse_url(text);
  if (!url) return std::unexpected(invalid + url.error());
  if ((url->scheme != "http" && url->scheme != "https") || !url->host) {
    return std::unexpected(invalid + "The scheme must be http or https");
  }
  if (!url->username.empty() || !url->password.empty()) {
    return std::unexpected(std::string("Leave the user name and password out of the address"));
  }
  // The origin read once more, so that what is kept is itself a
  // normalised address.
  auto again = parse_url(*url->origin() + "/");
  if (!again) return std::unexpected(invalid + again.error());
  std::string normalized = again->origin().value_or("");
  while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
  return normalized;
}

}  // namespace brantle
