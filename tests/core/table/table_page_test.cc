/*
 * Drives the table catalog over in-memory pages, comparing what it writes byte for byte and then
 * loading the same pages into a second catalog to see what a reopen finds. The base fixture owns
 * the pages and a catalog started on a formatted first page. A second fixture adds three tables on
 * two pages, and a third rewrites one table's schema so that it goes on into a heap page. The
 * damage tests change page bytes directly, put saved copies back between cases, and expect the
 * tables ahead of the damage to load. Offsets assume a 20-byte page header and 80-byte records,
 * each followed by its schema area.
 */
#include "core/table/table_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/table/schema_area.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"

namespace harbor::core {
namespace {

using testing::MemPages;

// Expected bytes and damage offsets further down depend on these three fields and on the lengths
// of their names. The list takes 16 bytes, so the version list starts at byte 17 of the schema
// area.
const std::vector<FieldInfo> kUserFields = {{4, "ID"}, {6, "Name"}, {2, "Age"}};

// Fields whose schema list takes `real` bytes: 1 + the sum of (name + 2).
std::vector<FieldInfo> FieldsOfRealSize(uint32_t real) {
  std::vector<FieldInfo> out;
  // `real` must be 1 or at least 4, because the smallest field takes 3 bytes after the count. For
  // 8143 the loop makes 31 names of 255 bytes and a last one of 173: 1 + 31 x 257 + 175.
  uint32_t rest = real - 1;
  while (rest > 0) {
    // 257 is a 255-byte name with its type and length bytes. With 258 left, taking 257 would
    // strand 1 byte, so 254 are taken and the last 4 make a field with a two-byte name.
    uint32_t take = std::min<uint32_t>(rest, 257);
    // A field takes at least 3 bytes: its name has one byte or more.
    if (rest - take == 1 || rest - take == 2) take -= 3;
    std::string name(take - 2, static_cast<char>('a' + out.size() % 26));
    // The fill letter comes round again after 26 fields. Field 26 is filled with 'a' like field 0,
    // but starts with 'B' where field 0 starts with 'A'.
    name[0] = static_cast<char>('A' + out.size() / 26);  // names are unique
    out.push_back({9, std::move(name)});
    rest -= take;
  }
  return out;
}

// `n` one-byte fields named f0, f1, ...
std::vector<FieldInfo> ManyFields(size_t n) {
  std::vector<FieldInfo> out;
  for (size_t i = 0; i < n; ++i) out.push_back({1, "f" + std::to_string(i)});
  return out;
}

// Keeps the catalog's own order, so comparing with this list checks the order of the tables as
// well as which ones are there.
std::vector<std::string> Names(const TablePage& c) {
  std::vector<std::string> out;
  for (const auto& t : c.tables()) out.emplace_back(t->info.name());
  return out;
}

class TableCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = pages_.Handle().NewPage();
    // The page needs its header before Init reads it as the start of the chain.
    ASSERT_TRUE(catalog_.InitHeader(first_).ok());
    ASSERT_TRUE(catalog_.Init(first_).ok());
  }

  // A failure is recorded but does not stop the test, and gives nullptr, so a caller that uses the
  // table has to assert on it first.
  Table* Create(const std::string& name, const std::vector<FieldInfo>& fields = kUserFields) {
    Result<Table*> t = catalog_.Create(name, fields);
    EXPECT_TRUE(t.ok()) << name << ": " << t.error().message();
    return t.ok() ? *t : nullptr;
  }

  // The catalog loaded again from the same pages, as after reopening.
  std::unique_ptr<TablePage> Reopened(Error* status = nullptr) {
    // The catalog is handed back even when Init fails, which lets the damage tests see which
    // tables were loaded before the error. `catalog_` keeps its own state and does not notice
    // changes made through this one.
    auto again = std::make_unique<TablePage>(pages_.Handle());
    Error err = again->Init(first_);
    if (status != nullptr) *status = err;
    return again;
  }

  // Must stay ahead of `catalog_`: members are built in the order of declaration, and the catalog
  // takes its handle from here.
  MemPages pages_;
  TablePage catalog_{pages_.Handle()};
  uint32_t first_ = 0;
};

TEST_F(TableCatalog, NewTableWritesItsRecordSchemaAndOwnPages) {
  Table* t = Create("users");
  ASSERT_NE(nullptr, t);
  const Bytes& page = pages_.Page(first_);
  // Header, record and schema area end at 356, which is where a second small table would start.
  EXPECT_EQ(20u + 80 + 256, LoadLE32(page, hdr::kUseSize));

  // Pages are taken in the order data, heap, index catalog.
  const uint32_t data = first_ + 1, heap = first_ + 2, index = first_ + 3;
  // All 80 bytes are compared, so whatever is not set below must be zero, including the rest of
  // the name after "users".
  Bytes record(80, 0);
  std::copy_n("users", 5, record.begin());
  record[25] = record[26] = 3;
  StoreLE32(record, 40, heap);
  StoreLE32(record, 44, heap);
  StoreLE32(record, 48, data);
  StoreLE32(record, 52, data);
  StoreLE16(record, 56, 42);
  // Offset 58 holds the size of the schema area. The damage tests write bad sizes to this same
  // place.
  StoreLE16(record, 58, 256);
  StoreLE32(record, 64, index);
  StoreLE32(record, 68, index);
  EXPECT_EQ(record, Bytes(page.begin() + 20, page.begin() + 100));

  // realFieldSize 1 + 4 + 6 + 5 = 16 reserves the minimum 256 bytes, of which
  // 23 are used: 2 + 15 for the field list, 6 for the version list.
  Bytes schema = {1, 3, 4,   2,   'I', 'D', 6, 4, 'N', 'a', 'm', 'e',
                  2, 3, 'A', 'g', 'e', 1,   1, 3, 0,   1,   2};
  // The rest of the area must be zero too, since all 256 bytes are compared.
  schema.resize(256, 0);
  EXPECT_EQ(schema, Bytes(page.begin() + 100, page.begin() + 356));

  const struct {
    uint32_t page;
    uint8_t type;
  } owned[] = {{data, DataIndex}, {heap, HeapIndex}, {index, IndexMetaIndex}};
  for (const auto& o : owned) {
    const PageHdr h = PageHdr::Read(pages_.Page(o.page));
    EXPECT_EQ(o.type, h.Type) << "page " << o.page;
    EXPECT_EQ(o.page, h.PageID);
    // Just the header is in use: the three pages are formatted but hold nothing yet.
    EXPECT_EQ(20u, h.UseSize);
  }

  EXPECT_EQ(first_, t->tablePageID);
  EXPECT_EQ(20u, t->tableStartOffset);
  EXPECT_EQ(1, t->activeVersion);
  EXPECT_EQ((std::vector<SchemaVersion>{{1, {0, 1, 2}}}), t->versions);
  EXPECT_EQ(index, t->indexMeta->firstPageID());
  EXPECT_EQ(t, catalog_.Find("users"));
  // A name has to match as a whole; the beginning of one finds nothing.
  EXPECT_EQ(nullptr, catalog_.Find("user"));
}

TEST(TableCatalogStart, EmptyChainGetsItsFirstPageFromTheFirstTable) {
  MemPages pages;
  TablePage catalog(pages.Handle());
  // Page 0 stands for a chain that does not exist yet, and loading it is no error. The first
  // Create must take the catalog page before the table's own, which is why data, heap and index
  // follow at 3, 4 and 5.
  ASSERT_TRUE(catalog.Init(0).ok());
  Result<Table*> t = catalog.Create("t", kUserFields);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(2u, catalog.firstPageID());
  EXPECT_EQ(TableIndex, pages.Page(2)[0]);
  EXPECT_EQ(3u, (*t)->info.FirstData);
  EXPECT_EQ(4u, (*t)->info.FirstHeap);
  EXPECT_EQ(5u, (*t)->info.FirstIndexID);
}

TEST_F(TableCatalog, RefusalsTouchNoPage) {
  // Gives the live-name case something to clash with, and the page comparison a page that is not
  // empty.
  Create("taken");
  struct Case {
    const char* what;
    std::string name;
    std::vector<FieldInfo> fields;
    Error want;
  } cases[] = {
      {"25-byte name", std::string(25, 'n'), kUserFields, ErrTableNameTooLong},
      {"live name", "taken", kUserFields, ErrTableExists},
      {"no fields", "t", {}, ErrInvalidFieldCount},
      {"255 fields", "t", ManyFields(255), ErrInvalidFieldCount},
      {"256-byte field name", "t", {{1, "a"}, {1, std::string(256, 'x')}}, ErrFieldNameTooLong},
      // allocateSize 16286: two bytes more than a page has room for.
      {"area of 16286", "t", FieldsOfRealSize(8143), ErrFieldAllocateTooLarge},
      {"area of 16384", "t", FieldsOfRealSize(8192), ErrFieldAllocateTooLarge},
      {"area of 20000", "t", FieldsOfRealSize(10000), ErrFieldAllocateTooLarge},
  };
  const Bytes page = pages_.Page(first_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters show what comparing bytes would miss: a save that writes the same content
    // again, or a page taken and then not used.
    const int saves = pages_.saves();
    const uint32_t next = pages_.next_page();
    Result<Table*> t = catalog_.Create(c.name, c.fields);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(c.want, t.error());
    EXPECT_EQ(c.want.message(), t.error().message());
    EXPECT_EQ(saves, pages_.saves());
    EXPECT_EQ(next, pages_.next_page());
    EXPECT_EQ(page, pages_.Page(first_));
    EXPECT_EQ(1u, catalog_.tables().size());
  }
  // Pins the texts themselves. The loop compares only one constant with another and would not
  // notice a changed message.
  EXPECT_EQ("表名过长", ErrTableNameTooLong.message());
  EXPECT_EQ("表已存在", ErrTableExists.message());
  EXPECT_EQ("字段数量非法", ErrInvalidFieldCount.message());
  EXPECT_EQ("字段分配空间过大", ErrFieldAllocateTooLarge.message());
}

TEST_F(TableCatalog, TablesAtEveryLimitAreFoundAgainAfterReopening) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<FieldInfo> fields;
  } cases[] = {
      {"24-byte name", "abcdefghijklmnopqrstuvwx", kUserFields},
      {"254 fields", "wide", ManyFields(254)},
      {"255-byte field name", "longname", {{1, std::string(255, 'x')}}},
      {"area of 16284, a page to itself", "huge", FieldsOfRealSize(8142)},
  };
  for (const Case& c : cases) {
    Result<Table*> t = catalog_.Create(c.name, c.fields);
    ASSERT_TRUE(t.ok()) << c.what << ": " << t.error().message();
  }
  // The 24-byte name fills its field: the byte after it is already the flag.
  const Bytes& page = pages_.Page(first_);
  // The name fills all 24 bytes with no terminator, so a reader has to stop at the width of the
  // field.
  EXPECT_EQ('x', page[20 + 23]);
  EXPECT_EQ(0, page[20 + 24]);

  Error status;
  std::unique_ptr<TablePage> again = Reopened(&status);
  EXPECT_TRUE(status.ok()) << status.message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table* t = again->Find(c.name);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(c.fields.size(), t->Field.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(c.fields[i].FieldType, t->Field[i].FieldType);
      EXPECT_EQ(c.fields[i].FieldName, t->Field[i].FieldName);
    }
  }
  // Twice 8142, and exactly what a 16384-byte page has left after the 20-byte header and the
  // 80-byte record. One more byte of fields gives the 16286 that is refused above.
  EXPECT_EQ(16284, again->Find("huge")->info.FieldAllocateSize);
  // The record needs a whole page, so it must be the first on its own even though other tables
  // were created before it.
  EXPECT_EQ(20u, again->Find("huge")->tableStartOffset);
}

TEST_F(TableCatalog, RecordThatDoesNotFitStartsALinkedPageAndReopenKeepsOrder) {
  const std::vector<FieldInfo> big = FieldsOfRealSize(4000);  // 8000-byte area
  Create("t1", big);
  Create("t2", big);  // 20 + 2 x 8080 = 16180 bytes used
  Table* t3 = Create("t3", big);
  ASSERT_NE(nullptr, t3);
  const PageHdr h = PageHdr::Read(pages_.Page(first_));
  // A third table would end at 20 + 3 x 8080 = 24260, past the page, so the first page keeps the
  // size it had after two.
  EXPECT_EQ(16180u, h.UseSize);
  ASSERT_NE(0u, h.NextPage);
  EXPECT_EQ(h.NextPage, t3->tablePageID);
  EXPECT_EQ(20u, t3->tableStartOffset);
  EXPECT_EQ(h.NextPage, catalog_.lastPageID());
  const PageHdr second = PageHdr::Read(pages_.Page(h.NextPage));
  EXPECT_EQ(TableIndex, second.Type);
  // The new page is reached by NextPage of the one before it and carries no link back.
  EXPECT_EQ(0u, second.PrePage);

  std::unique_ptr<TablePage> again = Reopened();
  EXPECT_EQ((std::vector<std::string>{"t1", "t2", "t3"}), Names(*again));
  EXPECT_EQ(first_, again->Find("t2")->tablePageID);
  EXPECT_EQ(h.NextPage, again->Find("t3")->tablePageID);
  // New tables keep going to the last page after reopening.
  Result<Table*> t4 = again->Create("t4", kUserFields);
  ASSERT_TRUE(t4.ok());
  EXPECT_EQ(h.NextPage, (*t4)->tablePageID);
  // Reads what `again` wrote to the pages. `catalog_` still knows three tables only.
  EXPECT_EQ((std::vector<std::string>{"t1", "t2", "t3", "t4"}), Names(*Reopened()));
}

TEST_F(TableCatalog, TableRoundTripsThroughReopenWithSchemaAndIndexes) {
  // Takes offset 20, so "users" starts at 356 and its offset has to be worked out while loading.
  Create("other");
  Table* t = Create("users");
  ASSERT_NE(nullptr, t);
  ASSERT_TRUE(t->CreateIndex("pk_id", IndexTypePrimary, Bytes{0}).ok());
  ASSERT_TRUE(t->indexMeta->CreateIndex("by_name", IndexTypeBTree, Bytes{1, 2}).ok());
  // Leaves out Age and gives a one-byte Name. Both tables must fill the gaps in the same way to
  // produce equal bytes.
  const std::vector<FieldValue> row = {{"ID", uint64_t{3}}, {"Name", ByteString{'x'}}};

  std::unique_ptr<TablePage> again = Reopened();
  Table* back = again->Find("users");
  ASSERT_NE(nullptr, back);
  ASSERT_EQ(t->Field.size(), back->Field.size());
  for (size_t i = 0; i < t->Field.size(); ++i) {
    EXPECT_EQ(t->Field[i].FieldType, back->Field[i].FieldType);
    EXPECT_EQ(t->Field[i].FieldName, back->Field[i].FieldName);
  }
  EXPECT_EQ(t->versions, back->versions);
  EXPECT_EQ(t->activeVersion, back->activeVersion);
  Bytes a(80), b(80);
  // Comparing the encoded records covers every stored part of the info at once.
  t->info.Encode(a);
  back->info.Encode(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(t->tablePageID, back->tablePageID);
  EXPECT_EQ(t->tableStartOffset, back->tableStartOffset);
  EXPECT_EQ(*t->serializeRow(row), *back->serializeRow(row));

  const auto& metas = back->indexMeta->metas();
  ASSERT_EQ(2u, metas.size());
  EXPECT_EQ("pk_id", metas[0].Name());
  EXPECT_EQ(IndexTypePrimary, metas[0].IndexType);
  EXPECT_EQ("by_name", metas[1].Name());
  EXPECT_EQ(2, metas[1].FieldCnt);
  EXPECT_EQ(2, metas[1].FieldIDs[1]);
  // The primary index has no other primary behind it, while "by_name" leads to the entry of
  // "pk_id". The second check compares addresses, so the entry itself must be returned and not a
  // copy.
  EXPECT_EQ(nullptr, back->indexMeta->getPrimaryFor("pk_id"));
  EXPECT_EQ(&metas[0], back->indexMeta->getPrimaryFor("by_name"));
}

TEST_F(TableCatalog, UnreadableLastPageRefusesTheTableAndWritesNothing) {
  Create("t1");
  const Bytes page = pages_.Page(first_);
  const int saves = pages_.saves();
  const uint32_t next = pages_.next_page();
  // The catalog's reads of this page now fail, but pages_.Page still gives the bytes for the
  // comparison below.
  pages_.MakeUnreadable(first_);
  Result<Table*> t = catalog_.Create("t2", kUserFields);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(ErrorCode::kIO, t.error().code());
  EXPECT_EQ(saves, pages_.saves());
  // The last page has to be read before the new table takes any page, or this number would have
  // moved.
  EXPECT_EQ(next, pages_.next_page());
  EXPECT_EQ(page, pages_.Page(first_));
  EXPECT_EQ(nullptr, catalog_.Find("t2"));
}

TEST_F(TableCatalog, DeletedRecordIsSkippedAndItsNameIsFreeAgain) {
  Create("t1");
  Create("t2");
  // Sets the deleted flag of the first record, in the byte right after its 24-byte name.
  pages_.Page(first_)[20 + 24] |= 0x80;
  std::unique_ptr<TablePage> again = Reopened();
  EXPECT_EQ(std::vector<std::string>{"t2"}, Names(*again));
  Result<Table*> t = again->Create("t1", kUserFields);
  ASSERT_TRUE(t.ok());
  // The new "t1" comes after "t2": its record is appended and does not go back into the deleted
  // one's place.
  EXPECT_EQ((std::vector<std::string>{"t2", "t1"}), Names(*Reopened()));
}

// Two small tables "a" (record at 20) and "b" (record at 356, schema at 436)
// on the first catalog page, and "c" alone on a second page.
class DamagedTableCatalog : public TableCatalog {
 protected:
  static constexpr uint32_t kB = 356;
  static constexpr uint32_t kBSchema = kB + 80;

  void SetUp() override {
    TableCatalog::SetUp();
    Create("a");
    Create("b");
    // The area of 15800 bytes cannot follow "b", which ends at 692, so this table starts the
    // second page.
    Create("c", FieldsOfRealSize(7900));
    second_ = catalog_.lastPageID();
    ASSERT_NE(first_, second_);
  }

  // Loads the damaged catalog, checks what it holds, and that no new table
  // can be written into it.
  void ExpectLoadStopsAt(const std::vector<std::string>& loaded) {
    Error status;
    std::unique_ptr<TablePage> again = Reopened(&status);
    EXPECT_EQ(loaded, Names(*again));
    EXPECT_EQ(ErrorCode::kCorrupt, status.code()) << status.message();

    // Copied after the load, so the comparisons below show what Create alone does to the pages.
    const Bytes first = pages_.Page(first_);
    const Bytes second = pages_.Page(second_);
    const uint32_t next = pages_.next_page();
    Result<Table*> t = again->Create("new", kUserFields);
    EXPECT_EQ(ErrorCode::kCorrupt, t.error().code());
    EXPECT_EQ(first, pages_.Page(first_));
    EXPECT_EQ(second, pages_.Page(second_));
    EXPECT_EQ(next, pages_.next_page());
  }

  uint32_t second_ = 0;
};

TEST_F(DamagedTableCatalog, LoadStopsAtTheDamageAndRefusesNewTables) {
  struct Case {
    const char* what;
    std::function<void(Bytes& first, Bytes& second)> damage;
    // What loads is whatever comes before the damage. UseSize 600 cuts through the area of "b",
    // which runs from 436 to 692, leaving "a". 732 ends 40 bytes into a record after "b", so both
    // load but "c" on the next page is not reached. In the loop case "c" loads too, as its page is
    // read before its link is followed.
    std::vector<std::string> loaded;
  } cases[] = {
      {"UseSize past the page",
       [](Bytes& p, Bytes&) { StoreLE32(p, hdr::kUseSize, 0x80000000); },
       {"a", "b"}},
      {"UseSize below the header", [](Bytes& p, Bytes&) { StoreLE32(p, hdr::kUseSize, 3); }, {}},
      {"UseSize ends inside a record",
       [](Bytes& p, Bytes&) { StoreLE32(p, hdr::kUseSize, 692 + 40); },
       {"a", "b"}},
      {"schema area past UseSize",
       [](Bytes& p, Bytes&) { StoreLE32(p, hdr::kUseSize, 600); },
       {"a"}},
      {"schema area past the page", [](Bytes& p, Bytes&) { StoreLE16(p, kB + 58, 16200); }, {"a"}},
      {"area below its slot", [](Bytes& p, Bytes&) { StoreLE16(p, kB + 58, 5); }, {"a"}},
      {"field name past the schema bytes", [](Bytes& p, Bytes&) { p[kBSchema + 3] = 255; }, {"a"}},
      {"field count past the schema bytes", [](Bytes& p, Bytes&) { p[kBSchema + 1] = 250; }, {"a"}},
      {"version list past the schema bytes",
       [](Bytes& p, Bytes&) { p[kBSchema + 17] = 200; },
       {"a"}},
      {"version lists field 3 of 3", [](Bytes& p, Bytes&) { p[kBSchema + 22] = 3; }, {"a"}},
      {"catalog page of another kind", [](Bytes&, Bytes& q) { q[0] = HeapIndex; }, {"a", "b"}},
      {"chain loops",
       [this](Bytes&, Bytes& q) { StoreLE32(q, hdr::kNextPage, first_); },
       {"a", "b", "c"}},
  };
  // The undamaged pages must give all three tables, or the shorter lists below would prove
  // nothing.
  ASSERT_EQ((std::vector<std::string>{"a", "b", "c"}), Names(*Reopened()));
  const Bytes first = pages_.Page(first_);
  const Bytes second = pages_.Page(second_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Damage must not add up from case to case, so each starts from the saved bytes.
    pages_.Page(first_) = first;
    pages_.Page(second_) = second;
    c.damage(pages_.Page(first_), pages_.Page(second_));
    ExpectLoadStopsAt(c.loaded);
  }
}

// Table "b" rewritten with a 64-byte schema area whose bytes go on in a heap
// page: 58 bytes in the catalog page, the rest at offset 100 of the heap page.
class SchemaContinuation : public DamagedTableCatalog {
 protected:
  void SetUp() override {
    DamagedTableCatalog::SetUp();
    // The field list takes 1 + 12 + 20 + 14 + 28 = 75 bytes and the version list 7 more. Of these
    // 82, 58 stay in the catalog page and 24 go to the heap page.
    fields_ = {{4, "identifier"},
               {6, "a_rather_long_name"},
               {2, "age_in_years"},
               {9, "free_text_with_a_long_name"}};
    Bytes schema(256, 0);
    writeNewSchema(schema, fields_);  // 82 bytes: more than one 58-byte part

    // Page "first": a, then b with a 64-byte area, and nothing after it.
    Bytes& page = pages_.Page(first_);
    // 64 is 58 bytes of schema and a 6-byte slot at the end: four for the page where it goes on
    // and two for the offset there.
    StoreLE16(page, kB + 58, 64);
    // Wipes the old area and everything after it. From here on `catalog_` no longer matches the
    // page, so the tests look only at reopened catalogs.
    std::fill(page.begin() + kBSchema, page.end(), uint8_t{0});
    std::copy_n(schema.begin(), 58, page.begin() + kBSchema);
    heap_ = pages_.Handle().NewPage();
    StoreLE32(page, kBSchema + 58, heap_);
    StoreLE16(page, kBSchema + 62, 100);
    // "b" now ends at 500 instead of 692. With the old size the zeros after it would count as used
    // space.
    StoreLE32(page, hdr::kUseSize, kBSchema + 64);

    Bytes& heap = pages_.Page(heap_);
    PageHdr{.Type = HeapIndex, .PageID = heap_, .UseSize = 20}.Write(heap);
    // Only the first 24 of these bytes are schema, the rest are zeros from the buffer.
    std::copy_n(schema.begin() + 58, 58, heap.begin() + 100);
  }

  std::vector<FieldInfo> fields_;
  uint32_t heap_ = 0;
};

TEST_F(SchemaContinuation, SchemaIsReadAcrossTheHeapPage) {
  Error status;
  std::unique_ptr<TablePage> again = Reopened(&status);
  ASSERT_TRUE(status.ok()) << status.message();
  Table* b = again->Find("b");
  ASSERT_NE(nullptr, b);
  ASSERT_EQ(fields_.size(), b->Field.size());
  // The last name runs across the cut: 9 of its 26 bytes are in the catalog page and 17 in the
  // heap page, so the parts have to be joined before they are read.
  for (size_t i = 0; i < fields_.size(); ++i)
    EXPECT_EQ(fields_[i].FieldName, b->Field[i].FieldName);
  // The version list lies wholly in the heap part.
  EXPECT_EQ((std::vector<SchemaVersion>{{1, {0, 1, 2, 3}}}), b->versions);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Names(*again));
}

TEST_F(SchemaContinuation, DamagedChainStopsTheLoadAtItsTable) {
  struct Case {
    const char* what;
    // In the first case the part at 100 names itself as the next one, and the load must give up
    // instead of going round. A part at 16330 would end at 16388, past the 16384-byte page, and
    // one at 8 would lie within the 20-byte header.
    std::function<void(Bytes& first, Bytes& heap)> damage;
  } cases[] = {
      {"heap slot points back at itself",
       [this](Bytes&, Bytes& h) {
         StoreLE32(h, 100 + 58, heap_);
         StoreLE16(h, 100 + 62, 100);
       }},
      {"part runs past the heap page",
       [](Bytes& p, Bytes&) { StoreLE16(p, kBSchema + 62, 16330); }},
      {"part starts inside the header", [](Bytes& p, Bytes&) { StoreLE16(p, kBSchema + 62, 8); }},
      {"continuation to a page of another kind", [](Bytes&, Bytes& h) { h[0] = DataIndex; }},
  };
  const Bytes first = pages_.Page(first_);
  const Bytes heap = pages_.Page(heap_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pages_.Page(first_) = first;
    pages_.Page(heap_) = heap;
    c.damage(pages_.Page(first_), pages_.Page(heap_));
    // "b" is the damaged table, so "c" is not reached although its page is intact.
    ExpectLoadStopsAt({"a"});
  }
}

TEST_F(SchemaContinuation, UnreadableHeapPageStopsTheLoadAtItsTable) {
  pages_.MakeUnreadable(heap_);
  Error status;
  std::unique_ptr<TablePage> again = Reopened(&status);
  EXPECT_EQ(std::vector<std::string>{"a"}, Names(*again));
  // A failed read keeps its own code and is not reported as corruption, so ExpectLoadStopsAt,
  // which wants kCorrupt, does not fit here.
  EXPECT_EQ(ErrorCode::kIO, status.code());
}

}  // namespace
}  // namespace harbor::core
