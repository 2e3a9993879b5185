#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

using Bytes = std::vector<std::uint8_t>;

class PageDocStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_store(dir_ / "workspace.db");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  void put_doc(const Uuid& page, const Bytes& state, const std::string& text) {
    auto r = store_->write([&](store::Connection& c) {
      return c.execute("INSERT INTO page_docs(page_id,state,text) VALUES(?1,?2,?3)",
                       {id_text(page), store::Blob{state}, text});
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(PageDocStoreTest, StoredStateAndTextReadBackAndAMissingRowIsNoFailure) {
  Uuid page = Uuid::new_v4(), empty = Uuid::new_v4(), missing = Uuid::new_v4();
  put_doc(page, {1, 2, 0, 255}, "a\nb");
  put_doc(empty, {}, "");

  EXPECT_EQ(*store_->page_doc_state(page), (std::optional<Bytes>{Bytes{1, 2, 0, 255}}));
  EXPECT_EQ(*store_->page_doc_text(page), "a\nb");
  EXPECT_EQ(*store_->page_doc_state(empty), std::optional<Bytes>{Bytes{}}) << "an empty state is not a missing one";
  EXPECT_EQ(*store_->page_doc_state(missing), std::nullopt);
  EXPECT_EQ(*store_->page_doc_text(missing), "");
}

TEST(EmptyDocState, IsNoStructsAndNoDeletions) { EXPECT_EQ(empty_doc_state(), (Bytes{0x00, 0x00})); }

}  // namespace
}  // namespace brantle
