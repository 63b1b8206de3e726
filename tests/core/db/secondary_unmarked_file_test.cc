// A file whose secondary tree was grown before entries of one key were kept
// in row-id order: no node marks, the entries of a key in the order their rows
// came, separators of key and zeros. Such a file opens, answers lookups and
// scans, takes deletes, updates and inserts the old way, and passes the
// integrity check; its tree stays unmarked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/index/secondary/secondary.h"
#include "support/db_fixture.h"
#include "support/result_testing.h"

namespace harbor::core {
namespace {

using testing::SimOptions;

constexpr uint64_t kRows = 1500;
constexpr int kTags = 3;
constexpr uint16_t kEntryLen = 256 + 8;

ByteString Tag(int t) {
  ByteString b(256, 0);
  b[0] = static_cast<uint8_t>('a' + t);
  return b;
}

uint32_t TagRoot(harbor::DB& db) {
  for (const IndexMeta& m : EngineOf(db).FindTable("People")->indexMeta->metas()) {
    if (m.Name() == "by_tag") return m.EntryPage;
  }
  return 0;
}

// The tree's entries in leaf order, whether any node is marked, and whether
// every separator ends in zeros.
struct TagTree {
  std::vector<std::pair<int, uint64_t>> entries;  // tag, row id
  bool anyMarked = false;
  bool zeroTails = true;
};
TagTree ReadTree(harbor::DB& db) {
  const HandleDb& h = EngineOf(db).handle();
  TagTree t;
  std::vector<uint32_t> level{TagRoot(db)};
  while (!level.empty()) {
    std::vector<uint32_t> below;
    for (uint32_t pid : level) {
      const btNode n = *sbtLoad(h, pid, kEntryLen);
      t.anyMarked = t.anyMarked || sbtOrdered(n);
      for (uint32_t i = 0; i < n.count(); ++i) {
        if (n.isLeaf()) {
          t.entries.emplace_back(sbtLeafKey(n, i)[0] - 'a', sbtPKID(n, i));
        } else {
          below.push_back(n.pid(i));
          t.zeroTails = t.zeroTails && LoadBE32(n.key(i), 256) == 0;
        }
      }
    }
    level = std::move(below);
  }
  return t;
}

class SecondaryUnmarkedFile : public testing::SimDbTest {
 protected:
  // Rows in a random order of ids, each tagged id % 3, indexed by tag in a
  // tree whose root lost its marks before the second row: every later
  // insert grows it the old way.
  void SetUp() override {
    OpenDb();
    auto t = db_->CreateTable("People", {{FieldType_8byte, "ID"}, {FieldType_256byte, "Tag"}});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE((*t)->CreateIndex("by_tag", kIndexSecondary, {1}).ok());
    std::vector<uint64_t> ids(kRows);
    for (uint64_t i = 0; i < kRows; ++i) ids[i] = i + 1;
    std::mt19937_64 rng(9);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t i = 0; i < ids.size(); ++i) {
      Put(**t, ids[i], int(ids[i] % kTags));
      if (i == 0) {
        const HandleDb& h = EngineOf(*db_).handle();
        Bytes root = NewPageBuffer();
        ASSERT_TRUE(h.ReadPage(TagRoot(*db_), root).ok());
        root[hdr::kNodeMarks] = 0;
        ASSERT_TRUE(h.SavePage(TagRoot(*db_), root).ok());
      }
    }
    ASSERT_TRUE(db_->Close().ok());
    OpenDb();
  }

  void Put(harbor::Table& t, uint64_t id, int tag) {
    ASSERT_TRUE(t.InsertRow({{"ID", id}, {"Tag", Tag(tag)}}).ok()) << id;
    model_[tag].insert(id);
  }

  // Every lookup and scan through the tag agrees with the model.
  void ExpectModel(const char* when) {
    harbor::Table* t = db_->FindTable("People");
    for (int tag = 0; tag < kTags; ++tag) {
      const auto row = t->SearchByIndex("by_tag", Tag(tag));
      ASSERT_EQ(!model_[tag].empty(), row.ok()) << when << " tag " << tag;
      if (row.ok()) {
        EXPECT_EQ(1u, model_[tag].count(std::get<uint64_t>((*row)[0].value))) << when;
      }
      std::vector<uint64_t> scanned;
      ScanOptions o;
      o.index = "by_tag";
      o.first = o.last = Tag(tag);
      ASSERT_TRUE(t->Scan(o, [&](const Row& r) {
                     scanned.push_back(r.rowID);
                     return true;
                   }).ok());
      EXPECT_EQ(std::vector<uint64_t>(model_[tag].begin(), model_[tag].end()), scanned)
          << when << " tag " << tag;
    }
    // Backwards the mirror: tags from the last, each one's rows in
    // descending row id, though the tree keeps them in the order they came.
    std::vector<uint64_t> want, scanned;
    for (int tag = kTags - 1; tag >= 0; --tag)
      want.insert(want.end(), model_[tag].rbegin(), model_[tag].rend());
    ASSERT_TRUE(t->Scan({.index = "by_tag", .reverse = true}, [&](const Row& r) {
                   scanned.push_back(r.rowID);
                   return true;
                 }).ok());
    EXPECT_EQ(want, scanned) << when << " backwards";
    const IntegrityReport r = db_->CheckIntegrity();
    EXPECT_TRUE(r.ok()) << when << ":\n" << r.ToString();
  }

  std::map<int, std::set<uint64_t>> model_;
};

TEST_F(SecondaryUnmarkedFile, ReadsChangesAndChecksTheOldWayAndStaysUnmarked) {
  TagTree before = ReadTree(*db_);
  ASSERT_FALSE(before.anyMarked);
  ASSERT_TRUE(before.zeroTails);
  ASSERT_EQ(kRows, before.entries.size());
  ASSERT_FALSE(std::is_sorted(before.entries.begin(), before.entries.end()))
      << "the fixture's runs are not in row-id order";
  ASSERT_NO_FATAL_FAILURE(ExpectModel("as written"));

  harbor::Table* t = db_->FindTable("People");
  std::mt19937_64 rng(4);
  for (int i = 0; i < 300; ++i) {
    const int tag = int(rng() % kTags);
    switch (rng() % 4) {
      case 0: {  // through the tag: the row its lookup finds goes
        const auto row = t->SearchByIndex("by_tag", Tag(tag));
        ASSERT_TRUE(row.ok());
        ASSERT_TRUE(t->DeleteRow("by_tag", Tag(tag)).ok());
        model_[tag].erase(std::get<uint64_t>((*row)[0].value));
        break;
      }
      case 1: {  // through the row id
        auto it = model_[tag].begin();
        std::advance(it, rng() % model_[tag].size());
        ASSERT_TRUE(t->DeleteRow("pk", EncodeKey(*it)).ok());
        model_[tag].erase(it);
        break;
      }
      case 2: {  // a row moves to another tag
        auto it = model_[tag].begin();
        std::advance(it, rng() % model_[tag].size());
        const uint64_t id = *it;
        const int to = (tag + 1) % kTags;
        ASSERT_TRUE(t->UpdateRow("pk", EncodeKey(id), {{"ID", id}, {"Tag", Tag(to)}}).ok());
        model_[tag].erase(it);
        model_[to].insert(id);
        break;
      }
      default:
        ASSERT_NO_FATAL_FAILURE(Put(*t, kRows + 1 + i, tag));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectModel("after changes"));
  ASSERT_TRUE(db_->Close().ok());
  OpenDb();
  ASSERT_NO_FATAL_FAILURE(ExpectModel("after a reopen"));
  const TagTree after = ReadTree(*db_);
  EXPECT_FALSE(after.anyMarked);
  EXPECT_TRUE(after.zeroTails);
}

}  // namespace
}  // namespace harbor::core
