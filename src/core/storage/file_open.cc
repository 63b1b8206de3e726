#include "core/storage/file_open.h"

#include <algorithm>

#include "core/storage/header_page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

Error lockedError(const std::string& path) {
  return Error(ErrorCode::kLocked, "database is locked: " + path);
}

Error lock(OsFile& file, LockMode mode, const std::string& path) {
  Error err = file.TryLock(mode);
  return err.code() == ErrorCode::kLocked ? lockedError(path) : err;
}

// Fills a fresh file and makes it durable.
Error initialise(OsFile& file, const FileInitializer& init) {
  if (Error err = init(file); !err.ok()) return err;
  return file.Sync();
}

// The error `err` of creating `path` through the temporary file `temp`, told
// without the temporary name, which means nothing to the caller.
Error creating(const std::string& path, const std::string& temp, const Error& err) {
  std::string text = err.message();
  for (size_t at = text.find(temp); at != std::string::npos; at = text.find(temp, at)) {
    text.replace(at, temp.size(), "the new file");
  }
  if (text.find(path) == std::string::npos) text = "create " + path + ": " + text;
  return Error(err.code(), text);
}

// Builds a new file under a temporary name and moves it to `path`. Returns
// no file (and no error) when another file took the name first.
Result<std::unique_ptr<OsFile>> create(OsFileSystem& fs, const std::string& path,
                                       const FileInitializer& init) {
  Result<OsFileSystem::NewFile> made = fs.CreateTemporary(path);
  if (!made.ok()) return made.error();
  std::unique_ptr<OsFile> file = std::move(made->file);
  const std::string temp = made->path;
  // Locked before it has a name that anyone else could open.
  Error err = lock(*file, LockMode::kExclusive, path);
  if (err.ok()) err = initialise(*file, init);
  if (!err.ok()) {
    // Cleaning up after a failure that is already being reported: a
    // temporary file left behind holds no name anyone opens.
    (void)file->Close();
    (void)fs.Remove(temp);
    return err;
  }
  if (err = PublishNewFile(fs, temp, path); !err.ok()) {
    (void)file->Close();
    if (err.code() == ErrorCode::kFileExists) return std::unique_ptr<OsFile>();
    return creating(path, temp, err);
  }
  return file;
}

}  // namespace

Error PublishNewFile(OsFileSystem& fs, const std::string& temp, const std::string& path) {
  if (Error err = fs.MoveNoReplace(temp, path); !err.ok()) {
    (void)fs.Remove(temp);
    if (err.code() == ErrorCode::kFileExists)
      return Error(ErrorCode::kFileExists, path + " exists");
    return err;
  }
  // The name is durable only once its directory is.
  return fs.SyncDirectory(path);
}

Error RequireNoFile(OsFileSystem& fs, const std::string& path, const std::string& what) {
  Result<std::unique_ptr<OsFile>> there = fs.Open(path, true);
  if (there.ok()) {
    return Error(ErrorCode::kFileExists, path + " exists: " + what + " goes to a new file only");
  }
  return there.error().code() == ErrorCode::kFileMissing ? Error() : there.error();
}

Result<bool> HoldsNothingYet(OsFile& file, uint64_t limit) {
  Result<uint64_t> size = file.Size();
  if (!size.ok()) return size.error();
  if (*size > limit) return false;
  Bytes content(static_cast<size_t>(*size));
  if (Error err = file.ReadAt(0, content); !err.ok()) return err;
  return std::all_of(content.begin(), content.end(), [](uint8_t b) { return b == 0; });
}

Result<std::unique_ptr<OsFile>> OpenLockedFile(OsFileSystem& fs, const std::string& path,
                                               bool readOnly, const FileInitializer& init) {
  // Two rounds at most: a file created by someone else between our failed
  // open and our move is opened on the second.
  for (int round = 0; round < 2; ++round) {
    Result<std::unique_ptr<OsFile>> opened = fs.Open(path, readOnly);
    if (opened.ok()) {
      std::unique_ptr<OsFile> file = std::move(opened).value();
      if (Error err = lock(*file, readOnly ? LockMode::kShared : LockMode::kExclusive, path);
          !err.ok()) {
        return err;
      }
      if (!readOnly) {
        Result<bool> empty = HoldsNothingYet(*file, PageSize4K);
        if (!empty.ok()) return empty.error();
        if (*empty) {
          if (Error err = initialise(*file, init); !err.ok()) return err;
        }
      }
      return file;
    }
    if (opened.error().code() != ErrorCode::kFileMissing || readOnly) return opened.error();
    Result<std::unique_ptr<OsFile>> created = create(fs, path, init);
    if (!created.ok() || *created) return created;
  }
  return lockedError(path);
}

}  // namespace harbor::core
