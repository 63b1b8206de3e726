/*
 * Turns field values into row images through serializeRow and back through deserializeRow, and
 * checks the bytes, sizes and errors on the way. An image opens with a schema version byte, which
 * picks the slot list it is decoded by; new images follow the list of activeVersion.
 * rowInActiveVersion carries an older image over to that list, and its result can serve
 * serializeRow as the base of a partial update. The fixture gives each test a table of its own,
 * since several change its versions or fields in place; the RowSlot tests write to bare slots
 * without a table.
 */
#include "core/row/row_codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/table/table.h"
#include "core/table/table_page.h"
#include "support/mem_pages.h"

namespace harbor::core {
namespace {

using testing::MemPages;

ByteString Str(std::string_view s) { return ByteString(s.begin(), s.end()); }

// A table with the fields ID (8 bytes), Name (32 bytes) and Age (2 bytes):
// row images of 1 + 8 + 32 + 2 = 43 bytes.
class RowCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Table*> t = catalog_.Create("users", fields_);
    ASSERT_TRUE(t.ok()) << t.error().message();
    table_ = *t;
  }

  // A refused row is recorded with EXPECT, not ASSERT, because gtest's ASSERT macros cannot be
  // used in a function that returns a value; the caller gets an empty image then.
  Bytes Serialize(const std::vector<FieldValue>& values) {
    Result<Bytes> image = table_->serializeRow(values);
    EXPECT_TRUE(image.ok()) << image.error().message();
    return image.ok() ? *image : Bytes{};
  }

  // Must stay declared before catalog_, whose initializer already takes a handle from it: members
  // are initialized in order of declaration.
  MemPages pages_;
  TablePage catalog_{pages_.Handle()};
  std::vector<FieldInfo> fields_ = {{4, "ID"}, {6, "Name"}, {2, "Age"}};
  Table* table_ = nullptr;
};

TEST_F(RowCodec, ImageHoldsVersionThenBigEndianSlotsByteForByte) {
  const Bytes image =
      Serialize({{"ID", uint64_t{3}}, {"Name", Str("User_3_U")}, {"Age", int16_t{23}}});
  Bytes want = {1, 0, 0, 0, 0, 0, 0, 0, 3, 'U', 's', 'e', 'r', '_', '3', '_', 'U'};
  // Zeros fill Name up to the end of its slot, 1 + 8 + 32 = 41, where Age starts with its high
  // byte: 23 is 00 17.
  want.resize(41, 0);
  want.push_back(0x00);
  want.push_back(0x17);
  ASSERT_EQ(43u, image.size());
  EXPECT_EQ(want, image);
  EXPECT_EQ(43u, table_->calcRowDataSize());
}

TEST_F(RowCodec, EveryKindRoundTripsAtItsLimits) {
  std::vector<FieldInfo> fields = {{1, "u8"},  {2, "i16"}, {3, "i32"},
                                   {4, "u64"}, {5, "s16"}, {10, "dyn"}};
  Result<Table*> t = catalog_.Create("kinds", fields);
  ASSERT_TRUE(t.ok());
  const std::vector<std::vector<FieldValue>> rows = {
      {{"u8", uint8_t{255}},
       {"i16", std::numeric_limits<int16_t>::min()},
       {"i32", std::numeric_limits<int32_t>::min()},
       {"u64", std::numeric_limits<uint64_t>::max()},
       {"s16", ByteString(16, 0xAB)},
       {"dyn", ByteString(12, 0xCD)}},
      {{"u8", uint8_t{0}},
       {"i16", int16_t{-1}},
       {"i32", std::numeric_limits<int32_t>::max()},
       {"u64", uint64_t{0}},
       {"s16", ByteString{}},
       {"dyn", ByteString(12, 1)}},
  };
  // The empty s16 is stored as 16 zero bytes and has to come back empty, so decoding must not
  // return the padding as content.
  for (const auto& row : rows) {
    Result<Bytes> image = (*t)->serializeRow(row);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(1u + 1 + 2 + 4 + 8 + 16 + 12, image->size());
    const std::vector<FieldValue> back = (*t)->deserializeRow(*image);
    ASSERT_EQ(row.size(), back.size());
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_EQ(row[i].FieldName, back[i].FieldName);
      EXPECT_EQ(row[i].value, back[i].value) << row[i].FieldName;
    }
  }
}

TEST_F(RowCodec, FieldWithoutValueStaysZeroAndDecodesAsZero) {
  const Bytes image = Serialize({{"ID", uint64_t{7}}, {"Name", Str("x")}});
  // Age takes bytes 41 and 42. Nothing in the image marks the value as missing, so it reads back
  // like a stored 0.
  EXPECT_EQ(0, image[41]);
  EXPECT_EQ(0, image[42]);
  const std::vector<FieldValue> back = table_->deserializeRow(image);
  ASSERT_EQ(3u, back.size());
  EXPECT_EQ("Age", back[2].FieldName);
  EXPECT_EQ(Value{int16_t{0}}, back[2].value);
}

TEST_F(RowCodec, ByteStringFillingItsSlotNeverReachesTheNext) {
  // A 32-byte name leaves no room for a closing zero, so only the slot size ends it. The two bytes
  // of 0x0102 differ, which would show a swapped order as well as an overrun into Age at 41.
  const Bytes image = Serialize({{"Name", ByteString(32, 'n')}, {"Age", int16_t{0x0102}}});
  EXPECT_EQ(ByteString(32, 'n'), ByteString(image.begin() + 9, image.begin() + 41));
  EXPECT_EQ(1, image[41]);
  EXPECT_EQ(2, image[42]);
}

// A file written before field names were checked may hold two fields of one
// name (CreateTable refuses them now).
TEST_F(RowCodec, ValuesGoToTheFirstFieldOfTheirName) {
  Table dups(TableInfo{}, {{1, "a"}, {1, "b"}, {1, "a"}}, pages_.Handle(),
             std::make_unique<IndexMetaPage>(pages_.Handle()), 0, 0, 1,
             {SchemaVersion{1, Bytes{0, 1, 2}}});
  Result<Bytes> image =
      dups.serializeRow(std::vector<FieldValue>{{"b", uint8_t{2}}, {"a", uint8_t{1}}});
  ASSERT_TRUE(image.ok());
  // Version 1, then the first a = 1, b = 2, and the second a left at zero. Slots follow the
  // version's list, not the order in which the values were given.
  EXPECT_EQ((Bytes{1, 1, 2, 0}), *image);
}

// Input that could only be stored by dropping or cutting part of it.
TEST_F(RowCodec, ValuesThatCannotBeStoredAsGivenAreRefusedNamingTheField) {
  // The text in what only labels a failure; field is the name that the error message has to
  // contain.
  struct Case {
    const char* what;
    std::vector<FieldValue> values;
    std::string field;
    ErrorCode code;
  };
  const Case cases[] = {
      {"a misspelt name",
       {{"ID", uint64_t{1}}, {"Nmae", Str("x")}},
       "Nmae",
       ErrorCode::kFieldNotFound},
      {"a field given twice",
       {{"Age", int16_t{1}}, {"ID", uint64_t{1}}, {"Age", int16_t{2}}},
       "Age",
       ErrorCode::kInvalidArgument},
      {"a string one byte longer than its field",
       {{"Name", ByteString(33, 'n')}},
       "Name",
       ErrorCode::kInvalidArgument},
      {"an integer for a string field", {{"Name", uint64_t{5}}}, "Name", ErrorCode::kTypeMismatch},
  };
  for (const Case& c : cases) {
    Result<Bytes> image = table_->serializeRow(c.values);
    ASSERT_FALSE(image.ok()) << c.what;
    EXPECT_EQ(c.code, image.error().code()) << c.what;
    EXPECT_NE(std::string::npos, image.error().message().find(c.field))
        << c.what << ": " << image.error().message();
  }
}

TEST_F(RowCodec, ValueOfTheWrongKindIsRefusedNamingItsField) {
  std::vector<FieldInfo> fields = {{1, "u8"}, {2, "i16"}, {3, "i32"}, {4, "u64"}};
  Result<Table*> t = catalog_.Create("typed", fields);
  ASSERT_TRUE(t.ok());
  // No kind is converted to another, even where the value would fit: an int16_t 1 is refused for
  // the four-byte i32, and a string of exactly 8 bytes for u64.
  struct Case {
    std::string field;
    Value value;
  } cases[] = {
      {"u8", int16_t{1}},   {"u8", ByteString{1}}, {"i16", uint8_t{1}}, {"i16", Str("ab")},
      {"i32", uint64_t{1}}, {"i32", int16_t{1}},   {"u64", int32_t{1}}, {"u64", Str("12345678")},
  };
  for (const Case& c : cases) {
    Result<Bytes> image = (*t)->serializeRow(std::vector<FieldValue>{{c.field, c.value}});
    ASSERT_FALSE(image.ok()) << c.field << " kind " << c.value.index();
    // Errors naming different fields all compare equal to ErrTypeMismatch, so the name in the
    // message needs a check of its own.
    EXPECT_EQ(ErrTypeMismatch, image.error());
    EXPECT_NE(std::string::npos, image.error().message().find(c.field)) << image.error().message();
  }
}

TEST(RowSlot, MismatchedIntegerKindLeavesTheSlotUntouched) {
  // The filler is not zero, so a slot cleared or partly written before the refusal would show.
  Bytes slot(8, 0xAA);
  EXPECT_EQ(ErrTypeMismatch, writeFieldValue(slot, 4, Value{int32_t{5}}));
  EXPECT_EQ(Bytes(8, 0xAA), slot);
  EXPECT_TRUE(writeFieldValue(slot, 4, Value{uint64_t{5}}).ok());
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 5}), slot);
}

TEST(RowSlot, ByteStringSlotRefusesAnIntegerAndALongerStringUntouched) {
  Bytes slot(16, 0xAA);
  EXPECT_EQ(ErrTypeMismatch, writeFieldValue(slot, 5, Value{uint64_t{5}}));
  EXPECT_EQ(ErrorCode::kInvalidArgument, writeFieldValue(slot, 5, Value{ByteString(17, 1)}).code());
  EXPECT_EQ(Bytes(16, 0xAA), slot);
  // A shorter string has to clear the rest of the slot: 3 bytes of 1, then 13 zeros in place of
  // the 0xAA filler. Otherwise bytes of an earlier value would stay behind the new one.
  EXPECT_TRUE(writeFieldValue(slot, 5, Value{ByteString(3, 1)}).ok());
  EXPECT_EQ((Bytes{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), slot);
}

TEST_F(RowCodec, ShortImageYieldsTheLeadingFieldsThatFit) {
  const Bytes full = Serialize({{"ID", uint64_t{1}}, {"Name", Str("n")}, {"Age", int16_t{2}}});
  struct Case {
    size_t length;
    size_t fields;
  } cases[] = {{0, 0}, {1, 0}, {8, 0}, {9, 1}, {40, 1}, {41, 2}, {42, 2}, {43, 3}};
  // The slots end at bytes 9, 41 and 43, and a field counts only when its whole slot is there: 40
  // bytes give ID alone, 41 add Name, and 42 still hold just half of Age.
  for (const Case& c : cases) {
    const std::vector<FieldValue> back = table_->deserializeRow(ByteView(full).first(c.length));
    EXPECT_EQ(c.fields, back.size()) << "image of " << c.length << " bytes";
  }
}

TEST_F(RowCodec, UnknownVersionDecodesToNothing) {
  Bytes image = Serialize({{"ID", uint64_t{1}}});
  // The table knows version 1 only, so no slot list fits this image. The empty view below lacks
  // even the version byte.
  image[0] = 2;
  EXPECT_TRUE(table_->deserializeRow(image).empty());
  EXPECT_TRUE(table_->deserializeRow(ByteView{}).empty());
}

TEST_F(RowCodec, MissingActiveVersionGivesTheVersionByteAlone) {
  // No entry in versions has number 5, so there are no slots to lay out: the image shrinks to its
  // version byte, and even field 0, which the table still has, gets no slot.
  table_->activeVersion = 5;
  EXPECT_EQ(1u, table_->calcRowDataSize());
  EXPECT_EQ((Bytes{5}), Serialize({}));
  // No field is there to take a value.
  EXPECT_EQ(ErrorCode::kFieldNotFound,
            table_->serializeRow(std::vector<FieldValue>{{"ID", uint64_t{1}}}).error().code());
  EXPECT_EQ(std::nullopt, table_->fieldSlot(0));
}

TEST_F(RowCodec, OlderVersionImagesStayReadableByTheirOwnSlotList) {
  const Bytes v1 = Serialize({{"ID", uint64_t{4}}, {"Name", Str("old")}, {"Age", int16_t{9}}});
  // The list holds indexes into the table's fields in storage order: Age (2) first, then ID (0),
  // with Name left out. Version 2 images are thus 1 + 2 + 8 = 11 bytes.
  table_->versions.push_back(SchemaVersion{2, {2, 0}});
  table_->activeVersion = 2;
  const Bytes v2 = Serialize({{"ID", uint64_t{4}}, {"Age", int16_t{9}}});
  EXPECT_EQ((Bytes{2, 0, 9, 0, 0, 0, 0, 0, 0, 0, 4}), v2);
  // Name is no field of rows of version 2.
  const Error gone = table_->serializeRow(std::vector<FieldValue>{{"Name", Str("x")}}).error();
  EXPECT_EQ(ErrorCode::kFieldNotFound, gone.code());
  EXPECT_NE(std::string::npos, gone.message().find("current schema version")) << gone.message();
  // fieldSlot takes the field's index in the table, not its place in the list, and gives offset
  // and size. The active version applies unless a second argument names another, as for Name in
  // version 1 below.
  EXPECT_EQ((FieldSlot{1, 2}), table_->fieldSlot(2));
  EXPECT_EQ((FieldSlot{3, 8}), table_->fieldSlot(0));
  EXPECT_EQ(std::nullopt, table_->fieldSlot(1));
  EXPECT_EQ((FieldSlot{9, 32}), table_->fieldSlot(1, 1));

  // Version 2 is active by now, yet the leading 1 of this image selects the old list, so Name is
  // still found.
  const std::vector<FieldValue> old = table_->deserializeRow(v1);
  ASSERT_EQ(3u, old.size());
  EXPECT_EQ(Value{Str("old")}, old[1].value);
  const std::vector<FieldValue> now = table_->deserializeRow(v2);
  ASSERT_EQ(2u, now.size());
  EXPECT_EQ("Age", now[0].FieldName);
  EXPECT_EQ(Value{uint64_t{4}}, now[1].value);
}

// What a partial update starts from: the stored row in today's layout, with
// the given values written over it.
TEST_F(RowCodec, AnOlderImageTakesTheActiveLayoutKeepingTheFieldsBothHold) {
  const Bytes v1 = Serialize({{"ID", uint64_t{4}}, {"Name", Str("old")}, {"Age", int16_t{9}}});
  // An image already in the active version comes back unchanged.
  EXPECT_EQ(v1, table_->rowInActiveVersion(v1));
  table_->versions.push_back(SchemaVersion{2, {2, 0}});
  table_->activeVersion = 2;
  const Bytes v2 = table_->rowInActiveVersion(v1);
  EXPECT_EQ((Bytes{2, 0, 9, 0, 0, 0, 0, 0, 0, 0, 4}), v2);
  // The second argument is the image to start from: only Age is given, and ID keeps its 4 from v2
  // instead of falling to zero.
  Result<Bytes> patched = table_->serializeRow(std::vector<FieldValue>{{"Age", int16_t{10}}}, v2);
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ((Bytes{2, 0, 10, 0, 0, 0, 0, 0, 0, 0, 4}), *patched);
  // A damaged image gives the fields it holds whole (ID, not Age); an
  // unknown version, zeros.
  EXPECT_EQ((Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}),
            table_->rowInActiveVersion(ByteView(v1).first(v1.size() - 30)));
  EXPECT_EQ((Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), table_->rowInActiveVersion(Bytes{7, 1, 2}));
}

TEST_F(RowCodec, DeletedFieldKeepsItsSlotButIsNotReturned) {
  const Bytes image = Serialize({{"ID", uint64_t{1}}, {"Name", Str("gone")}, {"Age", int16_t{3}}});
  // Bit 7 marks Name as deleted. Decoding still has to step over its 32 bytes, or Age would not be
  // read from offset 41, and the row size stays 43 so that the layout of stored rows does not
  // shift.
  table_->Field[1].FieldType |= 0x80;
  const std::vector<FieldValue> back = table_->deserializeRow(image);
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ("Age", back[1].FieldName);
  EXPECT_EQ(Value{int16_t{3}}, back[1].value);
  EXPECT_EQ(43u, table_->calcRowDataSize());
}

}  // namespace
}  // namespace harbor::core
