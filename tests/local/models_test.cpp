// The speech-model catalog, model paths, the installed test, the model
// choice and the catalog file of the test tool.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/local/transcription/model_download.h"
#include "apps/desktop/local/transcription/models.h"
#include "support/temp_dir.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file of `size` bytes that takes no space (like `truncate -s`).
void sparse_file(const fs::path& p, std::uint64_t size) {
  // Creates the file empty and then extends it with `resize_file`. On file systems that allow
  // sparse files, the added length takes no blocks.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

// Puts a file of exactly the catalog size at the model path, which is what `is_model_installed`
// accepts. A failed ASSERT returns only from this helper.
void install(const fs::path& data, const std::string& id) {
  auto entry = find_model(id);
  ASSERT_TRUE(entry);
  sparse_file(model_path(data, *entry), entry->size_bytes);
}

// Order matters: the rows are compared by index, and only the third row is recommended.
TEST(ModelCatalog, HoldsTheFourModelsInOrder) {
  const auto& c = model_catalog();
  ASSERT_EQ(c.models.size(), 4u);
  struct Row {
    const char* id;
    const char* name;
    const char* file;
    std::uint64_t size;
    bool recommended;
  };
  const Row rows[] = {
      {"base", "Base", "ggml-base.bin", 147951465, false},
      {"small-q5_1", "Small", "ggml-small-q5_1.bin", 190085487, false},
      {"large-v3-turbo-q5_0", "Large v3 Turbo (compact)", "ggml-large-v3-turbo-q5_0.bin", 574041195, true},
      {"large-v3-turbo", "Large v3 Turbo", "ggml-large-v3-turbo.bin", 1624555275, false},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].id);
    const auto& m = c.models[i];
    EXPECT_EQ(m.id, rows[i].id);
    EXPECT_EQ(m.name, rows[i].name);
    EXPECT_EQ(m.file, rows[i].file);
    EXPECT_EQ(m.size_bytes, rows[i].size);
    EXPECT_EQ(m.recommended, rows[i].recommended);
    // The digests are checked only for their form here: 64 lowercase hex characters.
    EXPECT_EQ(m.sha256.size(), 64u);
    EXPECT_EQ(m.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(c.models[0].about, "Fastest, for older computers. Fine for clear English, weak in Polish.");
  EXPECT_EQ(c.models[3].about, "The most accurate. Slower; about 2 GB of memory while transcribing.");
  EXPECT_EQ(c.models[0].sha256, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe");
  EXPECT_EQ(c.read_timeout, std::chrono::seconds(60));
  // `model_url` joins the base URL, the revision and the file name with slashes.
  EXPECT_EQ(model_url(c, c.models[0]),
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/98aa99a0a9db05ae2342309f5096248665f7cba3/ggml-base.bin");
}

// Ids match byte for byte. Case, trailing space, empty, path-like input and the file name itself
// all miss, and `find_model_or_404` turns a miss into 404 "Not found".
TEST(ModelCatalog, FindsIdsByteForByte) {
  EXPECT_TRUE(find_model("base"));
  for (const char* id : {"Base", "base ", "", "..%2Fx", "../base", "ggml-base.bin"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(find_model(id));
    auto r = find_model_or_404(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().message, "Not found");
  }
}

// The ".bin" extension is replaced, not appended to: "ggml-base.bin" becomes "ggml-base.part".
TEST(ModelPaths, PartFileReplacesTheExtension) {
  fs::path data = "/data";
  EXPECT_EQ(model_path(data, *find_model("base")), fs::path("/data/models/whisper/ggml-base.bin"));
  EXPECT_EQ(model_part_path(data, *find_model("base")), fs::path("/data/models/whisper/ggml-base.part"));
  EXPECT_EQ(model_part_path(data, *find_model("large-v3-turbo-q5_0")),
            fs::path("/data/models/whisper/ggml-large-v3-turbo-q5_0.part"));
}

// A sparse file of the exact size counts as installed. One byte less or more, an empty file, or a
// folder with that name does not.
TEST(ModelInstalled, OnlyARegularFileOfTheExactSize) {
  TempDir t;
  auto base = *find_model("base");
  auto path = model_path(t.path(), base);
  EXPECT_FALSE(is_model_installed(t.path(), base));  // no folder at all
  struct Case {
    const char* what;
    std::optional<std::uint64_t> size;  // none: a folder of that name
    bool installed;
  };
  const Case cases[] = {
      {"exact size, sparse", base.size_bytes, true},
      {"one byte less", base.size_bytes - 1, false},
      {"one byte more", base.size_bytes + 1, false},
      {"empty", 0, false},
      {"a folder", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing, because the previous case may have left a file or a folder at
    // the path.
    fs::remove_all(path);
    if (c.size) sparse_file(path, *c.size);
    else fs::create_directories(path);
    EXPECT_EQ(is_model_installed(t.path(), base), c.installed);
  }
}

// A requested model wins only if it is installed. Otherwise the first installed recommended model
// is chosen, else the first installed model in catalog order. For example, {small-q5_1,
// large-v3-turbo} with no request gives small-q5_1, and nothing installed gives none even when
// "base" is requested.
TEST(ChooseModel, RequestedWhenInstalledElseRecommendedFirst) {
  struct Case {
    std::vector<std::string> installed;
    std::optional<std::string> requested;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{}, "base", std::nullopt},
      {{"base"}, "large-v3-turbo", "base"},
      {{"base"}, "nope", "base"},
      {{"base", "large-v3-turbo-q5_0"}, std::nullopt, "large-v3-turbo-q5_0"},
      {{"base", "large-v3-turbo-q5_0"}, "base", "base"},
      {{"small-q5_1", "large-v3-turbo"}, std::nullopt, "small-q5_1"},
      {{"large-v3-turbo"}, "small-q5_1", "large-v3-turbo"},
      {{"base", "small-q5_1", "large-v3-turbo-q5_0", "large-v3-turbo"}, "large-v3-turbo", "large-v3-turbo"},
  };
  for (const auto& c : cases) {
    TempDir t;
    for (const auto& id : c.installed) install(t.path(), id);
    // The `string_view` points into `c.requested`, which outlives the call.
    std::optional<std::string_view> requested;
    if (c.requested) requested = *c.requested;
    auto got = choose_model(t.path(), requested);
    SCOPED_TRACE(c.requested.value_or("(none)") + " with " + std::to_string(c.installed.size()) + " installed");
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.chosen);
  }
}

// Known codes get their standard text, and unknown ones such as 599 or 0 get an empty string.
TEST(ReasonPhrase, StandardOrEmpty) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(599), "");
  EXPECT_EQ(reason_phrase(0), "");
}

// The file replaces only the fields it names, and models are keyed by id. Rows it does not
// mention, such as models[1], stay equal to the built-in catalog.
TEST(ModelCatalogFile, ReplacesAddressRevisionSizesDigestsAndTimeout) {
  TempDir t;
  auto file = t.path() / "catalog.json";
  std::ofstream(file) << R"({"base_url":"https://127.0.0.1:9/ggerganov","revision":"abc","read_timeout_seconds":2,
    "models":{"base":{"size_bytes":10,"sha256":"00"}}})";
  auto c = load_model_catalog(file);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->base_url, "https://127.0.0.1:9/ggerganov");
  EXPECT_EQ(c->revision, "abc");
  EXPECT_EQ(c->read_timeout, std::chrono::seconds(2));
  EXPECT_EQ(c->models[0].size_bytes, 10u);
  EXPECT_EQ(c->models[0].sha256, "00");
  EXPECT_EQ(c->models[1], model_catalog().models[1]);

  // Rejected in turn: a top-level array, an unknown model id, a time-out given as a string, and
  // truncated JSON. A missing file is also rejected.
  for (const char* bad : {R"([])", R"({"models":{"nope":{}}})", R"({"read_timeout_seconds":"2"})", "{"}) {
    SCOPED_TRACE(bad);
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_FALSE(load_model_catalog(file));
  }
  EXPECT_FALSE(load_model_catalog(t.path() / "missing.json"));
}

}  // namespace
}  // namespace brantle::local
