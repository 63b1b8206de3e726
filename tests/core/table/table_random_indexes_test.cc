// Random inserts, updates, deletes and lookups through every kind of index,
// checked against an in-memory model, with commits, close/reopen and
// simulated crashes at random writes. One table keeps its rows in a primary
// index, with a secondary B-tree and a compose chain whose keys repeat (the
// tree's keys are 256 bytes wide, so its leaves split and runs of one key
// cross leaves); the other keeps wide rows in a time index over several data
// pages, with a secondary B-tree of kind 5.
// Updates and deletes go through any index; a lookup through any index must
// find a row of the model with that key exactly when the model has one.
// After every reopen both tables must equal the model at a commit that
// completed (or the one under way when the crash came), and the file must
// pass the integrity check.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "core/db/database.h"
#include "core/table/random_model_testing.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

constexpr int kAges = 25;   // ages repeat, in the compose chain
constexpr int kNames = 60;  // names repeat too: the secondary B-tree keeps duplicates
constexpr int kKinds = 15;  // and event kinds, in a kind-5 secondary B-tree
constexpr size_t kWide = 256;

struct Person {
  int name;
  int16_t age;
  bool operator==(const Person&) const = default;
};
struct Event {
  uint64_t at;  // unique: the time index is looked up exactly
  int32_t kind;
  bool operator==(const Event&) const = default;
};
// People by row id; events by their note, which names each one uniquely.
struct State {
  std::map<uint64_t, Person> people;
  std::map<std::string, Event> events;
  bool operator==(const State&) const = default;
};

std::string NameOf(int n) { return "name" + std::to_string(n); }

ByteString Fixed(const std::string& s, size_t width) {
  ByteString b = ToBytes(s);
  b.resize(width, 0);
  return b;
}
ByteString AgeKey(int16_t age) {
  return {static_cast<uint8_t>(static_cast<uint16_t>(age) >> 8), static_cast<uint8_t>(age)};
}
ByteString KindKey(int32_t kind) {
  const auto v = static_cast<uint32_t>(kind);
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::vector<FieldValue> PersonRow(uint64_t id, const Person& p) {
  return {{"ID", id}, {"Name", ToBytes(NameOf(p.name))}, {"Age", p.age}};
}
std::vector<FieldValue> EventRow(const std::string& note, const Event& e) {
  return {{"At", e.at}, {"Kind", e.kind}, {"Note", ToBytes(note)}};
}

class TableRandomIndexes : public testing::RandomModelTest<State> {
 protected:
  void OpenTables() override {
    people_ = db_->FindTable("People");
    events_ = db_->FindTable("Events");
    if (people_ == nullptr) {
      auto t = db_->CreateTable(
          "People",
          {{FieldType_8byte, "ID"}, {FieldType_256byte, "Name"}, {FieldType_2byte, "Age"}});
      ASSERT_TRUE(t.ok());
      people_ = *t;
      ASSERT_TRUE(people_->CreateIndex("pk_id", kIndexPrimary, {0}).ok());
      ASSERT_TRUE(people_->CreateIndex("by_name", kIndexSecondary, {1}).ok());
      ASSERT_TRUE(people_->CreateIndex("by_age", kIndexCompose, {2}).ok());
      auto e = db_->CreateTable(
          "Events",
          {{FieldType_8byte, "At"}, {FieldType_4byte, "Kind"}, {FieldType_256byte, "Note"}});
      ASSERT_TRUE(e.ok());
      events_ = *e;
      ASSERT_TRUE(events_->CreateIndex("ev_at", kIndexTime, {0}).ok());
      ASSERT_TRUE(events_->CreateIndex("ev_kind", 5, {1}).ok());
    }
    ASSERT_NE(nullptr, events_);
  }
  void ForgetTables() override { people_ = events_ = nullptr; }
  bool Holds(const State& want) override { return Check(want, "", true); }
  void ExpectHolds(const State& want, const std::string& where) override {
    Check(want, where, false);
  }

  // The person a lookup finds: its row id and values, or nullopt.
  std::optional<std::pair<uint64_t, Person>> FindPerson(const std::string& index, ByteView key) {
    auto row = people_->SearchByIndex(index, key);
    if (!row.ok()) return std::nullopt;
    const ByteString& name = std::get<ByteString>((*row)[1].value);
    const std::string text(name.begin(), std::find(name.begin(), name.end(), 0));
    return std::make_pair(std::get<uint64_t>((*row)[0].value),
                          Person{std::stoi(text.substr(4)), std::get<int16_t>((*row)[2].value)});
  }
  std::optional<std::pair<std::string, Event>> FindEvent(const std::string& index, ByteView key) {
    auto row = events_->SearchByIndex(index, key);
    if (!row.ok()) return std::nullopt;
    const ByteString& note = std::get<ByteString>((*row)[2].value);
    return std::make_pair(
        std::string(note.begin(), std::find(note.begin(), note.end(), 0)),
        Event{std::get<uint64_t>((*row)[0].value), std::get<int32_t>((*row)[1].value)});
  }

  // Whether a lookup result agrees with the model: a row of it that has the
  // key, or nothing when no row has.
  template <typename Map, typename Found, typename HasKey>
  static bool Agrees(const Map& model, const Found& found, HasKey hasKey) {
    const bool any =
        std::any_of(model.begin(), model.end(), [&](const auto& kv) { return hasKey(kv.second); });
    if (!found) return !any;
    const auto it = model.find(found->first);
    return it != model.end() && it->second == found->second && hasKey(found->second);
  }

  // Every lookup through every index agrees with `want`; `quiet` only tells.
  bool Check(const State& want, const std::string& where, bool quiet) {
    bool ok = true;
    const auto expect = [&](bool cond, const std::string& what) {
      if (!cond && !quiet) ADD_FAILURE() << where << ": " << what;
      ok = ok && cond;
    };
    expect(people_->TotalRows() == want.people.size(), "people count");
    expect(events_->TotalRows() == want.events.size(), "event count");
    for (const auto& [id, p] : want.people) {
      const auto got = FindPerson("pk_id", EncodeKey(id));
      expect(got && got->second == p, "person " + std::to_string(id) + " by id");
    }
    for (const auto& [note, e] : want.events) {
      const auto got = FindEvent("ev_at", EncodeKey(e.at));
      expect(got && got->first == note && got->second == e, "event " + note + " by time");
    }
    for (int16_t age = 0; age < kAges; ++age) {
      expect(Agrees(want.people, FindPerson("by_age", AgeKey(age)),
                    [&](const Person& p) { return p.age == age; }),
             "age " + std::to_string(age));
    }
    for (int n = 0; n < kNames; ++n) {
      expect(Agrees(want.people, FindPerson("by_name", Fixed(NameOf(n), kWide)),
                    [&](const Person& p) { return p.name == n; }),
             NameOf(n));
    }
    for (int32_t kind = 0; kind < kKinds; ++kind) {
      expect(Agrees(want.events, FindEvent("ev_kind", KindKey(kind)),
                    [&](const Event& e) { return e.kind == kind; }),
             "kind " + std::to_string(kind));
    }
    return ok;
  }

  harbor::Table* people_ = nullptr;
  harbor::Table* events_ = nullptr;
};

TEST_F(TableRandomIndexes, LookupsThroughEveryIndexMatchAModelAcrossCommitsReopensAndCrashes) {
  Seed(20261216);
  Open();
  int serial = 0;

  auto person = [&] { return Person{int(Pick(kNames)), int16_t(Pick(kAges))}; };
  auto freshTime = [&] {
    uint64_t at;
    do at = 1 + Pick(1u << 20);
    while (std::any_of(model_.events.begin(), model_.events.end(),
                       [&](const auto& kv) { return kv.second.at == at; }));
    return at;
  };
  auto event = [&] { return Event{freshTime(), int32_t(Pick(kKinds))}; };

  for (int op = 0; op < 4000; ++op) {
    const std::string where = "op " + std::to_string(op);
    const uint64_t kind = Pick(100);
    // A person's key in one of the three indexes, from a live row.
    auto personKey = [&](const std::string& index) -> ByteString {
      auto it = model_.people.begin();
      std::advance(it, static_cast<long>(Pick(model_.people.size())));
      if (index == "pk_id") return EncodeKey(it->first);
      if (index == "by_age") return AgeKey(it->second.age);
      return Fixed(NameOf(it->second.name), kWide);
    };
    auto eventKey = [&](const std::string& index) -> ByteString {
      auto it = model_.events.begin();
      std::advance(it, static_cast<long>(Pick(model_.events.size())));
      return index == "ev_at" ? EncodeKey(it->second.at) : KindKey(it->second.kind);
    };
    static const std::string kPeopleIndexes[] = {"pk_id", "by_age", "by_name"};
    static const std::string kEventIndexes[] = {"ev_at", "ev_kind"};

    if (kind < 18 || model_.people.size() < 5) {
      const Person p = person();
      Result<uint64_t> id = people_->InsertRow(PersonRow(Pick(3) == 0 ? 0 : 1 + Pick(100000), p));
      if (id.ok()) model_.people[*id] = p;
    } else if (kind < 28) {
      // Through any index: the row a lookup there finds is the one changed.
      const std::string& index = kPeopleIndexes[Pick(3)];
      const ByteString key = personKey(index);
      const auto target = FindPerson(index, key);
      ASSERT_TRUE(target) << where;
      const Person p = person();
      const uint64_t newID = Pick(4) == 0 ? 1 + Pick(100000) : 0;
      const Error err = people_->UpdateRow(index, key, PersonRow(newID, p));
      if (err.ok()) {
        model_.people.erase(target->first);
        model_.people[newID == 0 ? target->first : newID] = p;
      }
    } else if (kind < 34) {
      const std::string& index = kPeopleIndexes[Pick(3)];
      const ByteString key = personKey(index);
      const auto target = FindPerson(index, key);
      ASSERT_TRUE(target) << where;
      if (people_->DeleteRow(index, key).ok()) model_.people.erase(target->first);
    } else if (kind < 50 || model_.events.size() < 5) {
      const Event e = event();
      const std::string note = "e" + std::to_string(serial++);
      if (events_->InsertRow(EventRow(note, e)).ok()) model_.events[note] = e;
    } else if (kind < 58) {
      const std::string& index = kEventIndexes[Pick(2)];
      const ByteString key = eventKey(index);
      const auto target = FindEvent(index, key);
      ASSERT_TRUE(target) << where;
      const Event e = event();
      if (events_->UpdateRow(index, key, EventRow(target->first, e)).ok()) {
        model_.events[target->first] = e;
      }
    } else if (kind < 62) {
      const std::string& index = kEventIndexes[Pick(2)];
      const ByteString key = eventKey(index);
      const auto target = FindEvent(index, key);
      ASSERT_TRUE(target) << where;
      if (events_->DeleteRow(index, key).ok()) model_.events.erase(target->first);
    } else if (kind < 94) {
      if (!disk_->crashed()) {
        const std::string& index = kPeopleIndexes[Pick(3)];
        const ByteString key = Pick(2) == 0        ? personKey(index)
                               : index == "pk_id"  ? EncodeKey(1 + Pick(100000))
                               : index == "by_age" ? AgeKey(int16_t(Pick(kAges)))
                                                   : Fixed(NameOf(int(Pick(kNames))), kWide);
        const auto found = FindPerson(index, key);
        const bool agrees = Agrees(model_.people, found, [&](const Person& p) {
          return index == "by_age" ? AgeKey(p.age) == key : Fixed(NameOf(p.name), kWide) == key;
        });
        // Only a primary key is a row id (the others are narrower than one).
        const auto agreesByID = [&] {
          return found ? EncodeKey(found->first) == key && model_.people.count(found->first) != 0 &&
                             model_.people.at(found->first) == found->second
                       : model_.people.count(LoadBE64(key, 0)) == 0;
        };
        ASSERT_TRUE(index == "pk_id" ? agreesByID() : agrees)
            << where << ": lookup through " << index;
        const std::string& eindex = kEventIndexes[Pick(2)];
        const ByteString ekey = eventKey(eindex);
        const auto efound = FindEvent(eindex, ekey);
        ASSERT_TRUE(Agrees(model_.events, efound,
                           [&](const Event& e) {
                             return eindex == "ev_at" ? EncodeKey(e.at) == ekey
                                                      : KindKey(e.kind) == ekey;
                           }))
            << where << ": lookup through " << eindex;
      }
    } else if (kind < 97) {
      Commit();
    } else if (kind < 98) {
      CloseAndReopen(where + " reopen");
    } else {
      ArmCrash();
    }
    ReopenIfCrashed(where);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
  }
  EXPECT_GT(crashes_, 3);
  EXPECT_GT(reopens_, 3);
  // A last close and reopen; a crash still armed may cut the close short.
  CloseAndReopen("end");
}

}  // namespace
}  // namespace harbor::core
