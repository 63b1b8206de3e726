// Every page of a small database damaged in turn, each way a disk or a stray
// write damages a page: whatever a reader asks for then is either the right
// answer or a kCorrupt error, never a wrong row, a missing row reported as
// "not found", or a scan that ends early with ok; and the check names the
// page.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/storage/file.h"
#include "core/storage/header_page.h"
#include "sample_tables.h"
#include "support/db_fixture.h"
#include "support/says.h"

namespace harbor::core {
namespace {

using testing::RowText;
using testing::SimDisk;
using testing::SimOptions;

constexpr uint64_t kItems = 800;
constexpr uint64_t kLiveItems = 600;  // the rest are deleted
constexpr uint64_t kEvents = 600;

ByteString ItemName(uint64_t id) { return ToBytes("item name " + std::to_string(id)); }

// One read of a live row and the row it should give.
struct Lookup {
  std::string table, index;
  ByteString key;
  std::string want;
};

// A scan of a whole index and the rows it should give, in order.
struct FullScan {
  std::string table, index;
  std::vector<std::string> want;
};

class EveryPageDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenDatabase("db", SimOptions(disk_));
    ASSERT_TRUE(db.ok()) << db.error().message();
    // Items: rows in a primary tree, and a secondary tree of wide keys, deep
    // enough to have a root over inner nodes over leaves. Events: rows in a
    // time index, with a secondary and a chain index beside it.
    auto items = (*db)->CreateTable(
        "Items", std::vector<FieldInfo>{{FieldType_8byte, "ID"}, {FieldType_256byte, "Name"}});
    ASSERT_TRUE(items.ok());
    ASSERT_TRUE((*items)->CreateIndex("pk", kIndexPrimary, {0}).ok());
    ASSERT_TRUE((*items)->CreateIndex("by_name", kIndexSecondary, {1}).ok());
    for (uint64_t id = 1; id <= kItems; ++id) {
      ASSERT_TRUE((*items)->InsertRow({{"ID", id}, {"Name", ItemName(id)}}).ok());
    }
    auto events = (*db)->CreateTable("Events", testing::kEventFields);
    ASSERT_TRUE(events.ok());
    ASSERT_TRUE((*events)->CreateIndex("by_time", kIndexTime, {0}).ok());
    ASSERT_TRUE((*events)->CreateIndex("by_code", kIndexSecondary, {1}).ok());
    ASSERT_TRUE((*events)->CreateIndex("chain", kIndexCompose, {1}).ok());
    for (uint64_t n = 1; n <= kEvents; ++n) {
      ASSERT_TRUE((*events)
                      ->InsertRow({{"Time", 1000 + 10 * n},
                                   {"Code", n * 7919 % 100003},
                                   {"Note", ToBytes("event " + std::to_string(n))}})
                      .ok());
    }
    // Deleted rows leave pages on the free list, whose links are damaged too.
    for (uint64_t id = kLiveItems + 1; id <= kItems; ++id) {
      ASSERT_TRUE((*items)->DeleteRow("pk", EncodeKey(id)).ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
    sound_ = disk_->Contents();
    pages_ = unmarshalHeader(sound_).NextFreePage;

    // What every read gives on the sound file.
    auto reader = Open(sound_);
    ASSERT_TRUE(reader.ok());
    harbor::DB& r = **reader;
    for (uint64_t id = 1; id <= kLiveItems; id += 7) {
      lookups_.push_back({"Items", "pk", EncodeKey(id), Read(r, "Items", "pk", EncodeKey(id))});
      ByteString name = ItemName(id);
      name.resize(256);
      lookups_.push_back({"Items", "by_name", name, Read(r, "Items", "by_name", name)});
    }
    for (uint64_t n = 1; n <= kEvents; n += 7) {
      const ByteString code = EncodeKey(n * 7919 % 100003);
      lookups_.push_back({"Events", "by_time", EncodeKey(1000 + 10 * n),
                          Read(r, "Events", "by_time", EncodeKey(1000 + 10 * n))});
      lookups_.push_back({"Events", "by_code", code, Read(r, "Events", "by_code", code)});
      if (n % 49 == 1) {
        lookups_.push_back({"Events", "chain", code, Read(r, "Events", "chain", code)});
      }
    }
    for (auto [table, index] :
         {std::pair{"Items", ""}, std::pair{"Items", "by_name"}, std::pair{"Events", "by_code"},
          std::pair{"Events", "by_time"}, std::pair{"Events", ""}, std::pair{"Events", "chain"}}) {
      FullScan s{table, index, {}};
      const Error err = r.FindTable(table)->Scan({.index = index}, [&](const Row& row) {
        s.want.push_back(RowText(row));
        return true;
      });
      ASSERT_TRUE(err.ok()) << err.message();
      scans_.push_back(std::move(s));
    }
    ASSERT_EQ(kLiveItems, scans_[0].want.size());
    for (size_t i = 2; i < scans_.size(); ++i) ASSERT_EQ(kEvents, scans_[i].want.size());
    ASSERT_TRUE(r.CheckIntegrity().ok()) << r.CheckIntegrity().ToString();
  }

  Result<std::unique_ptr<harbor::DB>> Open(const Bytes& file) {
    disk_->SetContents(file);
    return OpenDatabase("db", SimOptions(disk_, /*readOnly=*/true));
  }

  static std::string Read(harbor::DB& db, const std::string& table, const std::string& index,
                          const ByteString& key) {
    auto fields = db.FindTable(table)->SearchByIndex(index, key);
    EXPECT_TRUE(fields.ok()) << table << " " << index << ": " << fields.error().message();
    return fields.ok() ? RowText(Row{0, {}, *fields}) : std::string();
  }

  MutableByteView Page(Bytes& file, uint32_t p) {
    return MutableByteView(file).subspan(*PageOffset(p), kPageSize);
  }

  // A damage error as a user gets it: kCorrupt, naming the file first.
  static void ExpectDamage(const Error& err, const std::string& what) {
    EXPECT_EQ(ErrorCode::kCorrupt, err.code()) << what << ": " << err.message();
    EXPECT_EQ(0u, err.message().rfind("db: ", 0)) << what << ": " << err.message();
  }

  // Every read of the damaged file: the sound answer or kCorrupt. Returns
  // whether any read failed.
  bool ReadAll(harbor::DB& db, const std::string& what) {
    bool failed = false;
    auto tables = db.Tables();
    if (!tables.ok()) {
      ExpectDamage(tables.error(), what + ": Tables()");
      failed = true;
    } else {
      EXPECT_EQ(2u, tables->size()) << what << ": Tables() lost a table without an error";
    }
    for (const Lookup& l : lookups_) {
      harbor::Table* t = db.FindTable(l.table);
      if (t == nullptr) {
        EXPECT_FALSE(tables.ok()) << what << ": table " << l.table << " vanished";
        failed = true;
        continue;
      }
      auto fields = t->SearchByIndex(l.index, l.key);
      if (fields.ok()) {
        EXPECT_EQ(l.want, RowText(Row{0, {}, *fields})) << what << ": a wrong row by " << l.index;
      } else {
        ExpectDamage(fields.error(), what + ": lookup by " + l.index);
        failed = true;
      }
    }
    for (const FullScan& s : scans_) {
      harbor::Table* t = db.FindTable(s.table);
      if (t == nullptr) continue;
      size_t n = 0;
      bool wrong = false;
      const Error err = t->Scan({.index = s.index}, [&](const Row& row) {
        wrong = n >= s.want.size() || s.want[n] != RowText(row);
        ++n;
        return !wrong;
      });
      EXPECT_FALSE(wrong) << what << ": scan of " << s.table << " " << s.index
                          << " gave a wrong row at " << n - 1;
      if (err.ok()) {
        EXPECT_EQ(s.want.size(), n)
            << what << ": scan of " << s.table << " " << s.index << " ended early with ok";
      } else {
        ExpectDamage(err, what + ": scan of " + s.table + " " + s.index);
        failed = true;
      }
    }
    return failed;
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  Bytes sound_;
  uint32_t pages_ = 0;
  std::vector<Lookup> lookups_;
  std::vector<FullScan> scans_;
};

TEST_F(EveryPageDamageTest, EveryReadGivesTheRightRowOrAnErrorAndTheCheckNamesThePage) {
  const struct {
    const char* how;
    std::function<void(MutableByteView page, ByteView other)> damage;
  } kinds[] = {
      // Past the bytes any reader parses: only the checksum sees it.
      {"a byte past its used bytes", [](MutableByteView p, ByteView) { p[kPageSize - 2] ^= 0x80; }},
      {"a run of bytes",
       [](MutableByteView p, ByteView) { std::fill(p.begin() + 40, p.begin() + 1400, 0xA5); }},
      {"zeros", [](MutableByteView p, ByteView) { std::fill(p.begin(), p.end(), 0); }},
      {"another page's image",
       [](MutableByteView p, ByteView other) { std::copy(other.begin(), other.end(), p.begin()); }},
  };
  size_t failedReads = 0;
  for (uint32_t p = 2; p < pages_; ++p) {
    for (const auto& k : kinds) {
      const std::string what = "page " + std::to_string(p) + " damaged by " + k.how;
      Bytes file = sound_;
      const uint32_t other = p + 1 < pages_ ? p + 1 : 2;
      const Bytes otherImage(Page(file, other).begin(), Page(file, other).end());
      k.damage(Page(file, p), otherImage);
      auto db = Open(file);
      ASSERT_TRUE(db.ok()) << what << ": a reader must still open it: " << db.error().message();
      failedReads += ReadAll(**db, what) ? 1 : 0;
      const std::string report = (*db)->CheckIntegrity().ToString();
      EXPECT_TRUE(testing::SaysAlone(report, "page " + std::to_string(p)))
          << what << ": the check says\n" << report;
      ASSERT_FALSE(HasFailure()) << what;
    }
  }
  EXPECT_GT(failedReads, 0u) << "no damage reached a read: the cases test nothing";
}

// A writer opens every such file but those whose catalog is damaged; each
// change it is asked for then is made, or refused with kCorrupt: never "no
// such row" for a row that is there.
TEST_F(EveryPageDamageTest, EveryChangeIsMadeOrRefusedAsDamage) {
  size_t refusals = 0;
  for (uint32_t p = 2; p < pages_; ++p) {
    const std::string what = "page " + std::to_string(p) + " damaged";
    Bytes file = sound_;
    Page(file, p)[300] ^= 0x01;
    disk_->SetContents(file);
    auto db = OpenDatabase("db", SimOptions(disk_));
    if (!db.ok()) {
      ExpectDamage(db.error(), what + ": open");
      continue;
    }
    harbor::Table* items = (*db)->FindTable("Items");
    harbor::Table* events = (*db)->FindTable("Events");
    ASSERT_NE(nullptr, items) << what;
    ASSERT_NE(nullptr, events) << what;
    std::vector<std::pair<std::string, Error>> changes;
    for (uint64_t id : {1, 200, 400, 599}) {
      changes.emplace_back(
          "update of item " + std::to_string(id),
          items->UpdateRow("pk", EncodeKey(id), {{"ID", id}, {"Name", ToBytes("renamed")}}));
      ByteString name = ItemName(id + 1);
      name.resize(256);
      changes.emplace_back("delete of item " + std::to_string(id + 1) + " by name",
                           items->DeleteRow("by_name", name));
    }
    for (uint64_t n : {2, 300, 599}) {
      changes.emplace_back("delete of event " + std::to_string(n) + " by time",
                           events->DeleteRow("by_time", EncodeKey(1000 + 10 * n)));
      changes.emplace_back("delete of event " + std::to_string(n + 1) + " by code",
                           events->DeleteRow("by_code", EncodeKey((n + 1) * 7919 % 100003)));
    }
    for (const auto& [change, err] : changes) {
      if (err.ok()) continue;
      ++refusals;
      ExpectDamage(err, what + ": " + change);
    }
    ASSERT_FALSE(HasFailure()) << what;
  }
  EXPECT_GT(refusals, 0u) << "no damage reached a change: the cases test nothing";
}

}  // namespace
}  // namespace harbor::core
