// Opens a database, stores a row, reads it back after a reopen.
#include <cstdio>
#include <string>

#include "harbor/db.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = argv[1];
  // On a new path, round one creates T and its row. After Close, round two opens the same path,
  // and finding T skips the creation, so the search reads what round one stored.
  for (int round = 0; round < 2; ++round) {
    auto opened = harbor::DB::Open(path);
    // The comma operator prints the message, then makes 1 the exit code.
    if (!opened.ok()) return std::printf("open: %s\n", opened.error().message().c_str()), 1;
    harbor::DB& db = **opened;
    harbor::Table* t = db.FindTable("T");
    if (t == nullptr) {
      auto created = db.CreateTable("T", {{harbor::FieldType_8byte, "ID"}});
      if (!created.ok()) return 1;
      t = *created;
      if (!t->CreateIndex("pk", harbor::kIndexPrimary, {0}).ok()) return 1;
      if (!t->InsertRow({{"ID", uint64_t{7}}}).ok()) return 1;
    }
    if (!t->SearchByIndex("pk", harbor::EncodeKey(7)).ok()) return 1;
    if (!db.Close().ok()) return 1;
  }
  std::printf("consumer ok\n");
  return 0;
}
