/*
 * Tests the attachment cache that the store keeps in an "attachments" folder beside the database.
 * Saving bytes or a finished part file records a files row with size, media type and last use, and
 * evicts the least recently used copies so the sizes of rows with a local_path stay within the cap
 * from settings. The fixture opens a fresh store for each test. Its helpers seed sparse cached
 * copies with fixed last-use times, run raw SQL through store::write and store::read, and fetch
 * rows with get_file. Other cases cover removing stale part files, cached_file_path, lenient
 * reading of server objects, listing order and deletion.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kCap = 50 * kMiB;  // the smallest cap the settings allow

// Reads the file in binary mode; a path that cannot be opened yields an empty string, because the
// stream iterator starts at its end.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the characters unchanged into a byte vector, which is the form save_attachment takes.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class FilesTest : public ::testing::Test {
 protected:
  // Every test gets its own database in a fresh temporary directory, so no rows, settings or
  // cached files carry over between tests.
  void SetUp() override {
    auto s = open_store(dir_ / "workspace.db");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }

  // Saves default Settings with only the cap changed; an ASSERT inside a void helper ends only the
  // helper, not the calling test.
  void set_cap(std::uint64_t cap) {
    Settings s;
    s.attachment_cap_bytes = cap;
    ASSERT_TRUE(store_->save_settings(s));
  }

  // A cached copy as a sparse file of `size` bytes, recorded with the given
  // last use so that the eviction order is fixed.
  fs::path cached_copy(const Uuid& id, std::uint64_t size, std::int64_t last_used) {
    fs::path folder = dir_.path() / "attachments";
    fs::create_directories(folder);
    fs::path p = folder / id_text(id);
    { std::ofstream(p, std::ios::binary); }
    // Growing an empty file makes it count at full size toward the cap without writing megabytes
    // of data.
    fs::resize_file(p, size);
    EXPECT_TRUE(upsert_cached_file(*store_, id, size, p, "application/octet-stream"));
    // Pinning last_used after the copy is recorded makes the eviction order depend on the test's
    // numbers rather than on the clock: a lower value goes first.
    sql("UPDATE files SET last_used=?2 WHERE id=?1", {id_text(id), last_used});
    return p;
  }

  // Runs the statement inside a write transaction and fails the test with the store's error text.
  void sql(std::string_view text, const std::vector<store::SqlValue>& params = {}) {
    auto r = store::write(*store_, [&](store::Connection& c) { return c.execute(text, params); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // Returns the first column of the first row, or nullopt both when the read fails and when
  // query_value yields no value.
  std::optional<store::SqlValue> value(std::string_view text, const std::vector<store::SqlValue>& params = {}) {
    auto v = store::read(*store_, [&](store::Connection& c) { return c.query_value(text, params); });
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  // Relies on count(*) coming back as a 64-bit integer.
  std::int64_t count_rows() { return std::get<std::int64_t>(*value("SELECT count(*) FROM files")); }

  // Falls back to a default FileRow after a failed expectation, so that the caller's remaining
  // checks still run.
  FileRow row(const Uuid& id) {
    auto r = store_->get_file(id);
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : FileRow{};
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

// Cap 50 MiB with older (30 MiB, last used 100) and newer (20 MiB, last used 200) filling it
// exactly; saving 10 MiB needs 10 freed, and dropping only older leaves 20 + 10 = 30 MiB, so newer
// must stay.
TEST_F(FilesTest, SavingEvictsOnlyTheLeastRecentlyUsedCopiesNeeded) {
  set_cap(kCap);
  Uuid page = Uuid::new_v4();
  Uuid older = Uuid::new_v4(), newer = Uuid::new_v4(), fresh = Uuid::new_v4();
  fs::path older_path = cached_copy(older, 30 * kMiB, 100);
  fs::path newer_path = cached_copy(newer, 20 * kMiB, 200);
  // Links older to a page so the test can later check that eviction keeps its name and row.
  ASSERT_TRUE(store_->upsert_file(page, {{"id", id_text(older)}, {"name", "old.bin"}, {"size", 30 * kMiB}}));

  std::vector<std::uint8_t> ten(10 * kMiB, 0x5a);
  auto saved = store_->save_attachment(fresh, "image/png", ten);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ(**saved, dir_.path() / "attachments" / id_text(fresh));
  EXPECT_EQ(fs::file_size(**saved), 10 * kMiB);

  // Eviction deletes the file and clears local_path, but leaves the row in place.
  EXPECT_FALSE(fs::exists(older_path));
  EXPECT_TRUE(fs::exists(newer_path));
  EXPECT_EQ(row(older).local_path, std::nullopt);
  EXPECT_EQ(row(newer).local_path, newer_path);

  // The evicted copy keeps its record and metadata.
  auto listed = store_->list_page_files(page);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "old.bin");
  EXPECT_EQ((*listed)[0].local_path, std::nullopt);

  FileRow f = row(fresh);
  EXPECT_EQ(f.size, 10 * kMiB);
  EXPECT_EQ(f.mime, "image/png");
  // A freshly saved attachment belongs to no page until upsert_file links it.
  EXPECT_EQ(f.page_id, std::nullopt);
  EXPECT_EQ(f.local_path, **saved);
}

// A save larger than the cap succeeds with no path, and nothing is cached or evicted; at exactly
// the cap, 1 + 1 bytes already cached plus kCap exceeds the cap even after one eviction, so both
// copies must go.
TEST_F(FilesTest, AFileOfExactlyTheCapEvictsAllOthersAndOneByteMoreIsNotCached) {
  set_cap(kCap);
  Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  fs::path pa = cached_copy(a, 1, 100);
  fs::path pb = cached_copy(b, 1, 200);

  std::vector<std::uint8_t> too_big(kCap + 1, 1);
  auto none = store_->save_attachment(Uuid::new_v4(), "", too_big);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(fs::exists(pa) && fs::exists(pb)) << "nothing is evicted for a file that will not be cached";
  EXPECT_EQ(count_rows(), 2);

  // Shrinks the buffer to exactly kCap bytes.
  too_big.pop_back();
  Uuid whole = Uuid::new_v4();
  auto saved = store_->save_attachment(whole, "", too_big);
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_FALSE(fs::exists(pa));
  EXPECT_FALSE(fs::exists(pb));
  EXPECT_EQ(row(a).local_path, std::nullopt);
  EXPECT_EQ(row(b).local_path, std::nullopt);
  EXPECT_EQ(fs::file_size(**saved), kCap);
}

// 45 + 5 MiB fill the cap; if the old 45 MiB copy of self were counted next to the 9 new bytes,
// the total would exceed 50 MiB and other would be evicted, so other surviving shows that the copy
// being replaced is left out of the count.
TEST_F(FilesTest, SavingACachedFileAgainReplacesItWithoutCountingTheOldCopy) {
  set_cap(kCap);
  Uuid self = Uuid::new_v4(), other = Uuid::new_v4();
  fs::path own = cached_copy(self, 45 * kMiB, 100);
  fs::path theirs = cached_copy(other, 5 * kMiB, 200);

  auto saved = store_->save_attachment(self, "", bytes_of("new bytes"));
  ASSERT_TRUE(saved && saved->has_value());
  // The new bytes land at the same path the old copy had.
  EXPECT_EQ(**saved, own);
  EXPECT_EQ(read_all(own), "new bytes");
  EXPECT_TRUE(fs::exists(theirs));
  FileRow r = row(self);
  EXPECT_EQ(r.size, 9u);
  EXPECT_EQ(r.mime, "application/octet-stream") << "an empty media type keeps the stored one";
}

// No cap is set here, so the store's default settings apply.
TEST_F(FilesTest, ACopyAReaderHoldsOpenIsReplacedWholeNotRewrittenInPlace) {
  Uuid id = Uuid::new_v4();
  std::string old_text(64 * 1024, 'o');
  auto first = store_->save_attachment(id, "text/plain", bytes_of(old_text));
  ASSERT_TRUE(first && first->has_value());

  // A download being served holds the old copy open while a new save lands.
  std::ifstream reader(**first, std::ios::binary);
  ASSERT_TRUE(reader);
  auto second = store_->save_attachment(id, "text/plain", bytes_of("short"));
  ASSERT_TRUE(second && second->has_value());

  std::string served(std::istreambuf_iterator<char>(reader), {});
  // The open reader still sees all 64 KiB of the old text, which holds only if the save puts a new
  // file in place rather than truncating and rewriting the old one.
  EXPECT_EQ(served, old_text);
  EXPECT_EQ(read_all(**second), "short");

  // Nothing but the cached copy is left in the folder.
  std::vector<fs::path> names;
  // Any temporary file written for the replacement would show up here.
  for (const auto& e : fs::directory_iterator(dir_.path() / "attachments")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{id_text(id)});
}

// A regular file named "attachments" stops the folder from being created; the save reports
// InvalidInput with a message and records no row.
TEST_F(FilesTest, AFolderThatCannotBeMadeFailsTheSaveAsInvalidInput) {
  { std::ofstream(dir_.path() / "attachments") << "a file where the folder belongs"; }
  auto r = store_->save_attachment(Uuid::new_v4(), "", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidInput);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(FilesTest, SavesRunningAtOnceNeverLeaveTheCacheAboveTheCap) {
  set_cap(kCap);
  const fs::path folder = dir_.path() / "attachments";
  fs::create_directories(folder);
  // Each copy alone fits, any three do not: a save that evicts against rows
  // read before another's rename lands would leave too much behind.
  constexpr std::uint64_t kEach = 20 * kMiB;
  // 8 saves of 20 MiB each is 160 MiB per round; at most two copies fit under 50 MiB (40 fits, 60
  // does not), so most saves must evict.
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  // Sums the bytes actually on disk, skipping part files, which are not yet part of the cache.
  auto cached_total = [&] {
    std::uint64_t on_disk = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (!is_attachment_part_name(e.path().filename().string())) on_disk += fs::file_size(e.path());
    }
    return on_disk;
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> savers;
    for (int t = 0; t < kThreads; ++t) {
      // Even-numbered threads hand over a finished part file through save_attachment_file;
      // odd-numbered ones save bytes from memory, so both ways of saving race each other.
      savers.emplace_back([&, t] {
        Uuid id = Uuid::new_v4();
        if (t % 2 == 0) {
          // As a fetch leaves it: written whole beside the cache (sparse here).
          fs::path part = attachment_part_path(folder, id);
          { std::ofstream(part, std::ios::binary); }
          fs::resize_file(part, kEach);
          auto r = store_->save_attachment_file(id, "", part);
          EXPECT_TRUE(r && r->has_value());
        } else {
          // As an upload caches its bytes.
          std::vector<std::uint8_t> bytes(kEach, static_cast<std::uint8_t>(t));
          auto r = store_->save_attachment(id, "", bytes);
          EXPECT_TRUE(r && r->has_value());
        }
      });
    }
    for (auto& s : savers) s.join();
    // Both the recorded sizes and the real disk usage are checked after each round, since either
    // could exceed the cap independently of the other.
    auto rows = value("SELECT coalesce(sum(size),0) FROM files WHERE local_path IS NOT NULL");
    ASSERT_TRUE(rows);
    EXPECT_LE(static_cast<std::uint64_t>(std::get<std::int64_t>(*rows)), kCap) << "round " << round;
    EXPECT_LE(cached_total(), kCap) << "round " << round;
  }
  // Nothing half-done stays in the folder.
  for (const auto& e : fs::directory_iterator(folder)) {
    // Every part file has to be gone once its save_attachment_file call has returned.
    EXPECT_FALSE(is_attachment_part_name(e.path().filename().string())) << e.path();
  }
}

TEST_F(FilesTest, StaleFilesOfInterruptedWritesAreRemovedAndCopiesKept) {
  const fs::path folder = dir_.path() / "attachments";
  fs::create_directories(folder);
  Uuid id = Uuid::new_v4();
  const std::string copy = id_text(id);
  const fs::path part = attachment_part_path(folder, id);
  // A name made of the copy's name, ".tmp-" and an arbitrary suffix, in the form of an interrupted
  // temporary write.
  const std::string temp = copy + ".tmp-a1B2c3";
  struct Case {
    std::string name;
    bool stale;
  };
  // Only the exact part name and the temporary name count as stale; the copy itself, names that
  // nearly match the part pattern, and unrelated files must all be kept.
  const std::vector<Case> cases = {
      {part.filename().string(), true},
      {temp, true},
      {copy, false},
      {"." + copy + ".part", false},                         // no second id
      {"." + copy + "." + copy + ".partial", false},         // another ending
      {"." + copy + ".not-a-uuid-not-a-uuid-not-a-uuid-xx.part", false},
      {"notes.txt", false},
  };
  for (const auto& c : cases) std::ofstream(folder / c.name) << "x";
  EXPECT_TRUE(is_attachment_part_name(part.filename().string()));
  // The return value counts the files removed; here that is exactly the two stale names.
  EXPECT_EQ(remove_stale_attachment_files(folder), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.stale) << c.name;
  // No folder yet: nothing to do.
  EXPECT_EQ(remove_stale_attachment_files(dir_.path() / "missing"), 0u);
}

// The copy is seeded with last_used 7, so any value above it shows that the lookup marked the copy
// as used.
TEST_F(FilesTest, CachedFilePathFindsTheCopyOnDiskAndMarksItUsed) {
  Uuid id = Uuid::new_v4();
  fs::path p = cached_copy(id, 3, 7);
  auto found = store_->cached_file_path(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, p);
  EXPECT_GT(std::get<std::int64_t>(*value("SELECT last_used FROM files WHERE id=?1", {id_text(id)})), 7);

  // Removed behind the system's back: not cached, and the row stays as it is.
  fs::remove(p);
  // Resetting last_used to 7 lets the later check show that a lookup that misses the file leaves
  // the time untouched.
  sql("UPDATE files SET last_used=7 WHERE id=?1", {id_text(id)});
  found = store_->cached_file_path(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
  // The stale local_path stays recorded; only the answer reports the copy as absent.
  EXPECT_EQ(row(id).local_path, p);
  EXPECT_EQ(std::get<std::int64_t>(*value("SELECT last_used FROM files WHERE id=?1", {id_text(id)})), 7);

  // An id with no row is answered with nullopt rather than an error.
  EXPECT_EQ(*store_->cached_file_path(Uuid::new_v4()), std::nullopt) << "no row";
}

// The cases that record nothing come first: count_rows() == 0 holds only until the first valid id
// is stored, and every later case reuses that same id, so each one overwrites the previous row.
TEST_F(FilesTest, UpsertFileReadsTheServersObjectLeniently) {
  Uuid page = Uuid::new_v4();
  struct Case {
    const char* what;
    Json object;
    std::optional<std::uint64_t> size;  // none: nothing is recorded
  };
  std::string id = id_text(Uuid::new_v4());
  // A size that is not a non-negative integer within the signed 64-bit range reads back as 0.
  const Case cases[] = {
      {"not an object", Json::array({id}), std::nullopt},
      {"no id", {{"name", "a"}}, std::nullopt},
      {"id not a UUID", {{"id", "abc"}}, std::nullopt},
      {"id not a string", {{"id", 5}}, std::nullopt},
      {"fraction size", {{"id", id}, {"size", 1.5}}, 0},
      {"text size", {{"id", id}, {"size", "12"}}, 0},
      {"negative size reads as 0", {{"id", id}, {"size", -4}}, 0},
      {"size above the signed range", {{"id", id}, {"size", 18446744073709551615ULL}}, 0},
      {"integer size", {{"id", id}, {"size", 1234}}, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = store_->upsert_file(page, c.object);
    ASSERT_TRUE(r) << r.error().text();
    if (!c.size) {
      EXPECT_EQ(*r, std::nullopt);
      EXPECT_EQ(count_rows(), 0);
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(id_text(**r), id);
    EXPECT_EQ(row(**r).size, *c.size);
  }
  // A negative size is kept as given; it only reads as 0.
  ASSERT_TRUE(store_->upsert_file(page, {{"id", id}, {"size", -4}}));
  // The raw column keeps -4; only FileRow::size turns it into 0.
  EXPECT_EQ(std::get<std::int64_t>(*value("SELECT size FROM files")), -4);
}

// Recording metadata from the server again keeps the existing local_path and last_used of 77; it
// touches only the descriptive fields.
TEST_F(FilesTest, RerecordingMetadataKeepsTheCachedCopy) {
  Uuid page = Uuid::new_v4(), id = Uuid::new_v4();
  fs::path p = cached_copy(id, 10, 77);
  auto r = store_->upsert_file(page, {{"id", id_text(id)},
                                      {"name", "report.pdf"},
                                      {"mime", "application/pdf"},
                                      {"size", 10},
                                      {"created_at", "2026-01-02T03:04:05Z"}});
  ASSERT_TRUE(r && r->has_value());
  FileRow got = row(id);
  EXPECT_EQ(got, (FileRow{id, page, "report.pdf", "application/pdf", 10, "2026-01-02T03:04:05Z", p}));
  EXPECT_EQ(std::get<std::int64_t>(*value("SELECT last_used FROM files")), 77);

  // A later cached copy with an empty media type keeps the recorded one.
  ASSERT_TRUE(upsert_cached_file(*store_, id, 11, p, ""));
  EXPECT_EQ(row(id).mime, "application/pdf");
  // The size follows the new cached copy even though the media type does not.
  EXPECT_EQ(row(id).size, 11u);
}

TEST_F(FilesTest, ListingOrdersByCreationThenNameAndReadsBadIdsLeniently) {
  Uuid page = Uuid::new_v4();
  // Two rows share a creation time and one is later; 'not-a-uuid' is a malformed id, and the last
  // row in the list belongs to another page.
  sql("INSERT INTO files(id,page_id,name,created_at) VALUES"
      "('not-a-uuid',?1,'b','2026-01-01'),(?2,?1,'a','2026-01-01'),(?3,?1,'z','2026-02-01'),(?4,?5,'x','2027-01-01')",
      {id_text(page), id_text(Uuid::new_v4()), id_text(Uuid::new_v4()), id_text(Uuid::new_v4()),
       id_text(Uuid::new_v4())});
  // A row whose page_id is not a UUID must not appear in the listing for page.
  sql("INSERT INTO files(id,page_id,name) VALUES(?1,'not-a-page','orphan')", {id_text(Uuid::new_v4())});
  auto listed = store_->list_page_files(page);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 3u);
  // The later creation comes first; the two rows with equal times follow in name order, a before
  // b.
  EXPECT_EQ((*listed)[0].name, "z");
  EXPECT_EQ((*listed)[1].name, "a");
  EXPECT_EQ((*listed)[2].name, "b");
  // The malformed id reads as the nil UUID instead of failing the whole listing.
  EXPECT_TRUE((*listed)[2].id.is_nil());
  EXPECT_EQ((*listed)[2].page_id, page);
}

TEST_F(FilesTest, DeleteRemovesTheCopyAndTheRowAndAMissingRowIsNoError) {
  Uuid id = Uuid::new_v4();
  fs::path p = cached_copy(id, 5, 1);
  ASSERT_TRUE(store_->delete_file(id));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(count_rows(), 0);
  // Deleting an id that has no row still succeeds.
  EXPECT_TRUE(store_->delete_file(id));

  // A copy already gone from disk does not stop the row's removal.
  Uuid gone = Uuid::new_v4();
  fs::remove(cached_copy(gone, 5, 1));
  EXPECT_TRUE(store_->delete_file(gone));
  EXPECT_EQ(count_rows(), 0);
}

}  // namespace
}  // namespace brantle
