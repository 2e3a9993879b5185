// Writes a small speech model with random weights in whisper.cpp's model
// file format, so the worker's tests run the real recogniser without a
// downloaded model. It recognises nothing: it decodes random tokens, which
// is enough to exercise loading, runs, timestamps, DTW and progress.
//
//   make_whisper_test_model OUT [--width N] [--heads N] [--audio-layers N]
//       [--text-layers N] [--text-ctx N] [--seed N] [--no-blank-token]
//
// The file: magic "ggml" (u32 0x67676d6c), eleven i32 hyper-parameters
// (vocabulary 51865 = multilingual, audio context 1500, width, heads,
// audio layers, text context, width, heads, text layers, 80 mels, ftype 1 =
// f16), the mel filters (i32 80, i32 201, floats), the vocabulary (i32
// count, then per token i32 length and bytes: the 256 single bytes, then
// words up to the first special token), then every tensor: i32 dims, i32
// name length, i32 type (0 f32, 1 f16), i32 sizes (innermost first), name,
// data. Whisper's "base" alignment heads need at least 6 text layers and 8
// heads. --no-blank-token leaves the token " " out, which the recogniser's
// blank suppression cannot do without (a run throws).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::int32_t kVocab = 51865;
constexpr std::int32_t kTextTokens = 50257;  // ids below the first special token
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFft = 201;

struct Options {
  std::string out;
  int width = 64;
  int heads = 8;
  int audio_layers = 2;
  int text_layers = 6;
  int text_ctx = 64;
  unsigned seed = 1;
  bool blank_token = true;
};

std::uint16_t to_half(float f) {
  std::uint32_t x = 0;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = x & 0x7fffffu;
  if (exp <= 0) return static_cast<std::uint16_t>(sign);  // tiny: zero
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7bff);
  std::uint32_t h = sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  if (mant & 0x1000u) ++h;  // round half up
  return static_cast<std::uint16_t>(h);
}

class Writer {
 public:
  Writer(std::FILE* f, unsigned seed) : f_(f), rng_(seed) {}
  void i32(std::int32_t v) { std::fwrite(&v, 4, 1, f_); }
  void u32(std::uint32_t v) { std::fwrite(&v, 4, 1, f_); }
  void bytes(const std::string& s) { std::fwrite(s.data(), 1, s.size(), f_); }
  float random(float scale) { return std::uniform_real_distribution<float>(-scale, scale)(rng_); }

  // kind: 'w' random weights, 'b' small random biases, 'o' ones (layer-norm gains).
  void tensor(const std::string& name, std::vector<std::int32_t> ne, bool half, char kind) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? 1 : 0);
    std::int64_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= d;
    }
    bytes(name);
    for (std::int64_t i = 0; i < n; ++i) {
      const float v = kind == 'o' ? 1.0f : random(kind == 'w' ? 0.1f : 0.01f);
      if (half) {
        std::uint16_t h = to_half(v);
        std::fwrite(&h, 2, 1, f_);
      } else {
        std::fwrite(&v, 4, 1, f_);
      }
    }
  }

 private:
  std::FILE* f_;
  std::mt19937 rng_;
};

void block(Writer& w, const std::string& prefix, int s, bool cross) {
  auto attn = [&](const std::string& p) {
    w.tensor(p + "_ln.weight", {s}, false, 'o');
    w.tensor(p + "_ln.bias", {s}, false, 'b');
    w.tensor(p + ".query.weight", {s, s}, true, 'w');
    w.tensor(p + ".query.bias", {s}, false, 'b');
    w.tensor(p + ".key.weight", {s, s}, true, 'w');
    w.tensor(p + ".value.weight", {s, s}, true, 'w');
    w.tensor(p + ".value.bias", {s}, false, 'b');
    w.tensor(p + ".out.weight", {s, s}, true, 'w');
    w.tensor(p + ".out.bias", {s}, false, 'b');
  };
  w.tensor(prefix + "mlp_ln.weight", {s}, false, 'o');
  w.tensor(prefix + "mlp_ln.bias", {s}, false, 'b');
  w.tensor(prefix + "mlp.0.weight", {s, 4 * s}, true, 'w');
  w.tensor(prefix + "mlp.0.bias", {4 * s}, false, 'b');
  w.tensor(prefix + "mlp.2.weight", {4 * s, s}, true, 'w');
  w.tensor(prefix + "mlp.2.bias", {s}, false, 'b');
  attn(prefix + "attn");
  if (cross) attn(prefix + "cross_attn");
}

int usage() {
  std::fputs(
      "usage: make_whisper_test_model OUT [--width N] [--heads N] [--audio-layers N] [--text-layers N]"
      " [--text-ctx N] [--seed N] [--no-blank-token]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](int& into) {
      if (i + 1 >= argc) return false;
      into = std::atoi(argv[++i]);
      return into > 0;
    };
    int seed = 0;
    if (a == "--width") {
      if (!number(o.width)) return usage();
    } else if (a == "--heads") {
      if (!number(o.heads)) return usage();
    } else if (a == "--audio-layers") {
      if (!number(o.audio_layers)) return usage();
    } else if (a == "--text-layers") {
      if (!number(o.text_layers)) return usage();
    } else if (a == "--text-ctx") {
      if (!number(o.text_ctx)) return usage();
    } else if (a == "--seed") {
      if (!number(seed)) return usage();
      o.seed = static_cast<unsigned>(seed);
    } else if (a == "--no-blank-token") {
      o.blank_token = false;
    } else if (o.out.empty() && !a.starts_with("--")) {
      o.out = a;
    } else {
      return usage();
    }
  }
  if (o.out.empty()) return usage();

  std::FILE* f = std::fopen(o.out.c_str(), "wb");
  if (!f) {
    std::perror(o.out.c_str());
    return 1;
  }
  Writer w(f, o.seed);
  const int s = o.width;
  w.u32(0x67676d6c);
  for (std::int32_t v : {kVocab, kAudioCtx, s, o.heads, o.audio_layers, o.text_ctx, s, o.heads, o.text_layers,
                         kMels, std::int32_t{1}}) {
    w.i32(v);
  }
  w.i32(kMels);
  w.i32(kFft);
  for (int i = 0; i < kMels * kFft; ++i) {
    float v = std::fabs(w.random(0.02f));
    std::fwrite(&v, 4, 1, f);
  }
  w.i32(kTextTokens);
  for (int i = 0; i < kTextTokens; ++i) {
    std::string token;
    if (i < 256) {
      token = std::string(1, static_cast<char>(i));
      if (i == ' ' && !o.blank_token) token = "<blank>";
    } else {
      // Words with and without a leading space, as a real vocabulary has.
      token = (i % 2 ? " w" : "w") + std::to_string(i);
    }
    w.i32(static_cast<std::int32_t>(token.size()));
    w.bytes(token);
  }

  w.tensor("encoder.positional_embedding", {s, kAudioCtx}, false, 'w');
  w.tensor("encoder.conv1.weight", {3, kMels, s}, true, 'w');
  w.tensor("encoder.conv1.bias", {1, s}, false, 'b');
  w.tensor("encoder.conv2.weight", {3, s, s}, true, 'w');
  w.tensor("encoder.conv2.bias", {1, s}, false, 'b');
  w.tensor("encoder.ln_post.weight", {s}, false, 'o');
  w.tensor("encoder.ln_post.bias", {s}, false, 'b');
  for (int l = 0; l < o.audio_layers; ++l) block(w, "encoder.blocks." + std::to_string(l) + ".", s, false);
  w.tensor("decoder.positional_embedding", {s, o.text_ctx}, false, 'w');
  w.tensor("decoder.token_embedding.weight", {s, kVocab}, true, 'w');
  w.tensor("decoder.ln.weight", {s}, false, 'o');
  w.tensor("decoder.ln.bias", {s}, false, 'b');
  for (int l = 0; l < o.text_layers; ++l) block(w, "decoder.blocks." + std::to_string(l) + ".", s, true);

  if (std::fclose(f) != 0) {
    std::perror(o.out.c_str());
    return 1;
  }
  return 0;
}
