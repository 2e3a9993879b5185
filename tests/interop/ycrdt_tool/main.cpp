// Command-line access to libs/ycrdt for the Node interop tests.
//
//   ycrdt_tool apply FILE...          apply updates in order; print the full state
//   ycrdt_tool state-vector FILE...   apply; print the encoded state vector
//   ycrdt_tool since SV FILE...       apply; print the update a peer at SV lacks
//   ycrdt_tool merge FILE...          merge_updates; print the result
//   ycrdt_tool diff UPDATE SV         diff_update; print the result
//   ycrdt_tool tree FILE...           apply; print the "default" fragment as JSON
//   ycrdt_tool depth FILE...          apply; follow first children of "default" and
//                                     print "<depth> <text of the node found last>"
//   ycrdt_tool robust FILE...         every prefix and seeded byte flips of each
//                                     file must give a value or an error, never a crash
//
// Binary results go to stdout. An error value exits with status 2 and its
// message on stderr.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ycrdt/doc.h"
#include "ycrdt/update.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int write_out(const Bytes& b) {
  std::fwrite(b.data(), 1, b.size(), stdout);
  return 0;
}

int fail(const ycrdt::Error& e) {
  std::fprintf(stderr, "%s\n", e.message.c_str());
  return 2;
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += char(c); }
    else if (c < 0x20) { char buf[8]; std::snprintf(buf, sizeof buf, "\\u%04x", c); out += buf; }
    else out += char(c);
  }
  out += '"';
}

// Scalars as JSON; anything else as a marker the test maps the same way.
void any_json(std::string& out, const ycrdt::Any& a) {
  switch (a.kind) {
    case ycrdt::Any::Kind::String: json_string(out, a.string); break;
    case ycrdt::Any::Kind::Bool: out += a.boolean ? "true" : "false"; break;
    case ycrdt::Any::Kind::Null: out += "null"; break;
    case ycrdt::Any::Kind::Number: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", a.number);
      out += buf;
      break;
    }
    default: out += "\"<other>\""; break;
  }
}

// {"kind":..,"name":..,"attrs":{..},"text":..,"children":[..]} built with an explicit stack.
std::string tree_json(ycrdt::XmlNodeRef root) {
  std::string out;
  struct Frame { std::vector<ycrdt::XmlNodeRef> kids; size_t i; };
  std::vector<Frame> stack;
  auto open = [&](ycrdt::XmlNodeRef n) {
    out += "{\"kind\":" + std::to_string(int(n.kind()));
    if (n.is_element()) {
      out += ",\"name\":";
      json_string(out, n.node_name());
      out += ",\"attrs\":{";
      bool first = true;
      for (const auto& [k, v] : n.attributes()) {
        if (!first) out += ',';
        first = false;
        json_string(out, k);
        out += ':';
        any_json(out, v);
      }
      out += '}';
    }
    if (n.is_text()) { out += ",\"text\":"; json_string(out, n.text_utf8()); }
    out += ",\"children\":[";
    stack.push_back(Frame{n.children(), 0});
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.kids.size()) {
      out += "]}";
      stack.pop_back();
      continue;
    }
    if (f.i > 0) out += ',';
    auto next = f.kids[f.i++];
    open(next);
  }
  return out;
}

// YCRDT_ROBUST_SEED and YCRDT_ROBUST_ROUNDS widen the search when run by hand.
int robust(int argc, char** argv) {
  const char* seed_env = std::getenv("YCRDT_ROBUST_SEED");
  const char* rounds_env = std::getenv("YCRDT_ROBUST_ROUNDS");
  std::mt19937 rng(seed_env ? unsigned(std::atoi(seed_env)) : 1234u);
  const int rounds = rounds_env ? std::atoi(rounds_env) : 200;
  size_t runs = 0;
  for (int a = 0; a < argc; ++a) {
    Bytes full = read_file(argv[a]);
    for (size_t n = 0; n <= full.size(); ++n) {
      std::span<const uint8_t> prefix(full.data(), n);
      ycrdt::Doc d;
      (void)d.apply_update(prefix);
      (void)d.encode_state_as_update();
      std::span<const uint8_t> parts[] = {prefix, full};
      (void)ycrdt::merge_updates(parts);
      ++runs;
    }
    for (int k = 0; k < rounds && !full.empty(); ++k) {
      Bytes b = full;
      int edits = 1 + int(rng() % 4);
      for (int f = 0; f < edits && !b.empty(); ++f) {
        size_t at = rng() % b.size();
        switch (rng() % 4) {
          case 0: b[at] ^= uint8_t(1u << (rng() % 8)); break;
          case 1: b[at] = uint8_t(rng()); break;
          case 2: b.insert(b.begin() + ptrdiff_t(at), uint8_t(rng())); break;
          default: b.erase(b.begin() + ptrdiff_t(at)); break;
        }
      }
      ycrdt::Doc d;
      (void)d.apply_update(b);
      (void)d.encode_state_as_update();
      (void)ycrdt::diff_update(b, d.encode_state_vector());
      // on top of the intact document, and merged with it
      ycrdt::Doc on_top;
      (void)on_top.apply_update(full);
      (void)on_top.apply_update(b);
      (void)on_top.encode_state_as_update();
      std::span<const uint8_t> parts[] = {full, b};
      (void)ycrdt::merge_updates(parts);
      ++runs;
    }
  }
  std::printf("%zu\n", runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ycrdt_tool apply|state-vector|since|merge|diff|tree|robust FILE...\n");
    return 64;
  }
  std::string cmd = argv[1];
  if (cmd == "robust") return robust(argc - 2, argv + 2);
  if (cmd == "merge") {
    std::vector<Bytes> files;
    for (int i = 2; i < argc; ++i) files.push_back(read_file(argv[i]));
    std::vector<std::span<const uint8_t>> spans(files.begin(), files.end());
    auto m = ycrdt::merge_updates(spans);
    return m ? write_out(*m) : fail(m.error());
  }
  if (cmd == "diff") {
    if (argc != 4) return 64;
    auto m = ycrdt::diff_update(read_file(argv[2]), read_file(argv[3]));
    return m ? write_out(*m) : fail(m.error());
  }
  int first = cmd == "since" ? 3 : 2;
  ycrdt::Doc doc;
  if (cmd == "tree") doc.get_xml_fragment("default");
  for (int i = first; i < argc; ++i) {
    auto r = doc.apply_update(read_file(argv[i]));
    if (!r) return fail(r.error());
  }
  if (cmd == "apply") return write_out(*doc.encode_state_as_update());
  if (cmd == "state-vector") return write_out(doc.encode_state_vector());
  if (cmd == "since") {
    auto u = doc.encode_state_as_update(read_file(argv[2]));
    return u ? write_out(*u) : fail(u.error());
  }
  if (cmd == "tree") {
    std::string j = tree_json(doc.get_xml_fragment("default"));
    std::fwrite(j.data(), 1, j.size(), stdout);
    return 0;
  }
  if (cmd == "depth") {
    size_t depth = 0;
    ycrdt::XmlNodeRef n = doc.get_xml_fragment("default");
    while (true) {
      auto kids = n.children();
      if (kids.empty()) break;
      n = kids.front();
      ++depth;
    }
    std::printf("%zu %s", depth, n.text_utf8().c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 64;
}
