/*
 * Tests the buffer pool against a map-backed fake disk, first from one thread and then with
 * writers, a reader and a collector running together; a one-shot signal is tested on its own.
 * Written images stay in the pool as dirty entries until a collection hands them to the caller,
 * which does not put them on disk. UpdatePage and RefreshIfCached store clean images instead. A
 * test that expects a call to block runs it in a Background and must release it before that object
 * is destroyed.
 */
#include "core/pool/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/util/errors.h"

namespace harbor::core {
namespace {

using namespace std::chrono_literals;

// Long enough for a blocked thread to show it is blocked; short enough to
// keep the suite quick.
constexpr auto kStillBlocked = 50ms;
// Generous bound for a released thread to finish on a loaded machine.
constexpr auto kReleased = 10s;

Bytes Image(uint8_t fill, size_t len = 64) { return Bytes(len, fill); }
Bytes Plain(const PageBytes& b) { return Bytes(b.begin(), b.end()); }

// The file behind the pool: counts reads and records writes; writes to
// chosen pages fail.
class FakeDisk {
 public:
  // The returned function keeps a pointer to this object, so the disk must outlive the pool that
  // holds it. It copies the shorter of the two lengths and leaves the rest of the output
  // untouched.
  DiskRead Reader() {
    return [this](uint32_t page, MutableByteView out) {
      std::lock_guard lock(mu_);
      // Counted before the lookup, so a read of a missing page counts too.
      ++reads_;
      auto it = pages_.find(page);
      if (it == pages_.end()) return IOError("page not on disk");
      std::copy_n(it->second.begin(), std::min(out.size(), it->second.size()), out.begin());
      return Error();
    };
  }
  DiskWrite Writer() {
    return [this](uint32_t page, ByteView data) {
      std::lock_guard lock(mu_);
      // Recorded before the failure check, so an injected failure still shows up as an attempt
      // while the stored page keeps its old bytes.
      writeOrder_.push_back(page);
      if (failWrites_.count(page) != 0) return IOError("injected write failure");
      pages_[page].assign(data.begin(), data.end());
      return Error();
    };
  }
  void Put(uint32_t page, Bytes data) {
    std::lock_guard lock(mu_);
    pages_[page] = std::move(data);
  }
  void FailWritesTo(uint32_t page) { failWrites_.insert(page); }
  bool Has(uint32_t page) {
    std::lock_guard lock(mu_);
    return pages_.count(page) != 0;
  }
  Bytes Get(uint32_t page) {
    std::lock_guard lock(mu_);
    // at() throws for a page that was never stored; use Has when absence is a valid outcome.
    return pages_.at(page);
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<uint32_t> writeOrder() {
    std::lock_guard lock(mu_);
    return writeOrder_;
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, Bytes> pages_;
  std::set<uint32_t> failWrites_;
  std::vector<uint32_t> writeOrder_;
  int reads_ = 0;
};

// Runs a call on its own thread so a test can tell whether it is blocked
// without hanging when it is. The test unblocks the call before the object
// goes out of scope; a call that is still blocked then (the fault under test)
// aborts the run instead of hanging it.
class Background {
 public:
  explicit Background(std::function<void()> fn)
      : future_(promise_.get_future()), thread_([this, fn = std::move(fn)] {
          fn();
          promise_.set_value();
        }) {}
  ~Background() {
    // A plain join would hang on a blocked call, and destroying a joinable std::thread would
    // terminate without saying why, so the wait is bounded and the abort prints a message first.
    if (!DoneWithin(kReleased)) {
      std::fprintf(stderr, "a background call is still blocked; aborting\n");
      std::abort();
    }
    thread_.join();
  }
  bool DoneWithin(std::chrono::milliseconds d) {
    // wait_for does not consume the result, so a test can ask repeatedly: first to see the call
    // blocked, later to see it finish. A duration of zero just polls.
    return future_.wait_for(d) == std::future_status::ready;
  }

 private:
  // Members are initialised in declaration order. The thread comes last because it may use the
  // promise at once, and the future must be taken from the promise before that.
  std::promise<void> promise_;
  std::future<void> future_;
  std::thread thread_;
};

std::map<uint32_t, Bytes> ByPage(std::vector<DirtyPage> pages) {
  std::map<uint32_t, Bytes> out;
  for (DirtyPage& p : pages) {
    // emplace refuses a key that is already there, so a page handed out twice fails here instead
    // of being merged. The map also frees callers from the order in which the pool returns pages.
    EXPECT_TRUE(out.emplace(p.PageID, Plain(p.Data)).second) << "page " << p.PageID;
  }
  return out;
}

Bytes Read(BufferPool& pool, uint32_t page, size_t len = 64) {
  // The 0xEE fill exposes bytes the pool did not write: reading a 32-byte image with a length of
  // 64 would leave 0xEE in the second half.
  Bytes out(len, 0xEE);
  EXPECT_TRUE(pool.ReadPage(page, out).ok()) << "page " << page;
  return out;
}

class BufferPoolTest : public ::testing::Test {
 protected:
  BufferPool NewPool(int64_t capacity = 1000) {
    // The pool is constructed directly in the caller's variable, so it need not be movable. It is
    // a local of the test and is destroyed before the fixture's disk_, whose address its two
    // functions hold.
    return BufferPool(capacity, disk_.Reader(), disk_.Writer());
  }
  FakeDisk disk_;
};

TEST_F(BufferPoolTest, SecondWriteToDirtyPageReplacesBytesAndCountsOnce) {
  BufferPool pool = NewPool();
  ASSERT_TRUE(pool.WritePage(9, Image(1, 64)).ok());
  // The shorter image replaces the old data whole; the result is 32 bytes, not 32 new bytes
  // followed by 32 old ones.
  ASSERT_TRUE(pool.WritePage(9, Image(2, 32)).ok());
  EXPECT_EQ(1, pool.DirtyCount());
  EXPECT_EQ(1, pool.Size());

  std::vector<DirtyPage> dirty = pool.CollectDirty();
  ASSERT_EQ(1u, dirty.size());
  EXPECT_EQ(9u, dirty[0].PageID);
  EXPECT_EQ(Image(2, 32), Plain(dirty[0].Data));
  EXPECT_EQ(64, dirty[0].PageLen);  // the entry keeps the length of the write that created it
}

TEST_F(BufferPoolTest, ReadHitCopiesOutAndNeverSharesTheBuffer) {
  BufferPool pool = NewPool();
  Bytes src = Image(7);
  ASSERT_TRUE(pool.WritePage(4, src).ok());
  src[0] = 99;  // the caller's buffer is not the pool's

  Bytes got = Read(pool, 4);
  EXPECT_EQ(Image(7), got);
  // Changing the bytes that were read must not reach the pool either; the next read would show it.
  got[1] = 99;
  EXPECT_EQ(Image(7), Read(pool, 4));
  EXPECT_EQ(0, disk_.reads());
}

TEST_F(BufferPoolTest, ReadMissGoesToDiskEveryTimeAndIsNotCached) {
  BufferPool pool = NewPool();
  disk_.Put(3, Image(5));
  EXPECT_EQ(Image(5), Read(pool, 3));
  // The first read left nothing in the pool, so this one goes to disk again and brings the count
  // to 2.
  EXPECT_EQ(Image(5), Read(pool, 3));
  EXPECT_EQ(2, disk_.reads());
  EXPECT_EQ(0, pool.Size());

  Bytes out(64);
  EXPECT_EQ(ErrorCode::kIO, pool.ReadPage(8, out).code());  // the disk's error comes back
}

TEST_F(BufferPoolTest, ShortReadBufferIsFilledOnlyToItsLength) {
  BufferPool pool = NewPool();
  ASSERT_TRUE(pool.WritePage(2, Image(3, 16)).ok());
  Bytes backing(16, 0);
  // The view covers 8 of the 16 bytes, so writing past its end would show up in the zeros of the
  // second half.
  ASSERT_TRUE(pool.ReadPage(2, MutableByteView(backing).first(8)).ok());
  EXPECT_EQ(Bytes({3, 3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0}), backing);
}

TEST_F(BufferPoolTest, ThresholdRunsOnceAt500thPageAfterStoringAndAgainAt501st) {
  BufferPool pool = NewPool();
  struct Seen {
    int64_t size, dirty;
    Bytes lastPage;
    std::thread::id thread;
    bool insideWrite;
  };
  std::vector<Seen> seen;
  uint32_t lastWritten = 0;
  bool insideWrite = false;
  pool.SetDirtyThreshold(500, [&] {
    // The callback itself calls Size, DirtyCount and ReadPage on the pool, so WritePage must not
    // hold a lock that these need when it runs the callback.
    seen.push_back(Seen{pool.Size(), pool.DirtyCount(), Read(pool, lastWritten),
                        std::this_thread::get_id(), insideWrite});
  });

  auto write = [&](uint32_t page) {
    lastWritten = page;
    insideWrite = true;
    ASSERT_TRUE(pool.WritePage(page, Image(static_cast<uint8_t>(page))).ok());
    insideWrite = false;
  };
  for (uint32_t page = 1; page <= 499; ++page) write(page);
  EXPECT_TRUE(seen.empty());
  write(500);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(500, seen[0].size);
  EXPECT_EQ(500, seen[0].dirty);
  EXPECT_EQ(Image(static_cast<uint8_t>(500)), seen[0].lastPage);  // stored before the callback
  EXPECT_EQ(std::this_thread::get_id(), seen[0].thread);
  EXPECT_TRUE(seen[0].insideWrite);  // WritePage had not returned yet
  // The callback collected nothing, so the pool is still over the threshold and the next write
  // triggers it again. It is a level that is checked per write, not a one-time crossing.
  write(501);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(501, seen[1].dirty);
}

TEST_F(BufferPoolTest, ThresholdCountsDirtyOrAllEntriesAndCanBeOff) {
  struct Case {
    const char* name;
    int64_t threshold;
    bool withCallback;
    int cleanEntries;  // cached by UpdatePage before the writes
    int writes;        // distinct pages written after them
    int wantCalls;
  } cases[] = {
      {"dirty count reaches it", 3, true, 0, 3, 1},
      {"clean entries count toward the total", 3, true, 2, 1, 1},
      {"below it", 3, true, 1, 1, 0},
      {"threshold zero is off", 0, true, 0, 10, 0},
      {"negative threshold is off", -1, true, 0, 10, 0},
      {"no callback is off", 3, false, 0, 10, 0},
  };
  for (const Case& c : cases) {
    BufferPool pool = NewPool();
    int calls = 0;
    // Both branches need the same type, hence the explicit std::function; the empty one stands for
    // having no callback.
    pool.SetDirtyThreshold(c.threshold, c.withCallback ? std::function<void()>([&] { ++calls; })
                                                       : std::function<void()>());
    uint32_t page = 1;
    // With a threshold of 3, two clean entries and one write make 3 and trigger one call, while
    // one clean entry and one write make 2 and trigger none. The running page number keeps the
    // pages distinct.
    for (int i = 0; i < c.cleanEntries; ++i) pool.UpdatePage(page++, Image(1));
    for (int i = 0; i < c.writes; ++i) ASSERT_TRUE(pool.WritePage(page++, Image(2)).ok());
    EXPECT_EQ(c.wantCalls, calls) << c.name;
  }
}

TEST_F(BufferPoolTest, ThresholdCallbackMayCollectFromTheWritingThread) {
  BufferPool pool = NewPool();
  std::vector<size_t> collected;
  pool.SetDirtyThreshold(3, [&] { collected.push_back(pool.CollectDirty().size()); });
  for (uint32_t page = 1; page <= 10; ++page) ASSERT_TRUE(pool.WritePage(page, Image(1)).ok());
  // Each collection empties the pool, so the count starts over: the callback runs at writes 3, 6
  // and 9, and the tenth page is left behind.
  EXPECT_EQ(std::vector<size_t>({3, 3, 3}), collected);
  EXPECT_EQ(1, pool.Size());
  EXPECT_EQ(1, pool.DirtyCount());
}

TEST_F(BufferPoolTest, PageWriteCallbackRunsBeforeTheNewBytesAreStored) {
  BufferPool pool = NewPool();
  disk_.Put(6, Image(60));
  ASSERT_TRUE(pool.WritePage(5, Image(50)).ok());

  std::vector<std::pair<uint32_t, Bytes>> before;
  std::vector<int64_t> dirtyBefore;
  // Reading the page from inside the callback shows what is about to be replaced: page 5 comes
  // from the pool and page 6, which is not cached, from disk.
  pool.SetOnPageWriteCallback([&](uint32_t page) {
    before.emplace_back(page, Read(pool, page));
    dirtyBefore.push_back(pool.DirtyCount());
    return Error();
  });
  ASSERT_TRUE(pool.WritePage(5, Image(51)).ok());
  ASSERT_TRUE(pool.WritePage(6, Image(61)).ok());

  ASSERT_EQ(2u, before.size());
  EXPECT_EQ(5u, before[0].first);
  EXPECT_EQ(Image(50), before[0].second);  // the previous cached image
  EXPECT_EQ(6u, before[1].first);
  EXPECT_EQ(Image(60), before[1].second);  // the on-disk image
  // Page 5 was dirty already and page 6 is not stored yet, so the count is 1 both times.
  EXPECT_EQ(std::vector<int64_t>({1, 1}), dirtyBefore);
  EXPECT_EQ(Image(61), Read(pool, 6));
}

TEST_F(BufferPoolTest, WriteRefusedByThePageWriteCallbackStoresNothing) {
  BufferPool pool = NewPool();
  disk_.Put(6, Image(60));
  ASSERT_TRUE(pool.WritePage(5, Image(50)).ok());
  pool.SetOnPageWriteCallback(
      [](uint32_t page) { return page == 5 ? Error() : Error(ErrorCode::kIO, "refused"); });
  // The callback's error comes back to the writer as it is, and the refusal happens before the
  // pool changes.
  EXPECT_EQ("refused", pool.WritePage(6, Image(61)).message());
  EXPECT_EQ(Image(60), Read(pool, 6));  // still the file's image, not cached
  EXPECT_EQ(1, pool.Size());
  EXPECT_EQ(1, pool.DirtyCount());
  ASSERT_TRUE(pool.WritePage(5, Image(51)).ok());
  EXPECT_EQ(Image(51), Read(pool, 5));
}

// The in-place path: the change sees the current image where it lies, and
// the page counts as written only when the change says it changed something.
TEST_F(BufferPoolTest, ModifyPageChangesTheImageInPlaceAndOnlyAChangeMakesItDirty) {
  BufferPool pool = NewPool();
  disk_.Put(3, Image(5));
  int calls = 0;
  // The comma operator counts the call and then returns false, meaning the image was not changed.
  // The page came from disk just for this call.
  ASSERT_TRUE(pool.ModifyPage(3, [&](MutableByteView) { return ++calls, false; }).ok());
  EXPECT_EQ(0, pool.Size());  // only read: not kept
  EXPECT_EQ(0, pool.DirtyCount());

  ASSERT_TRUE(pool.ModifyPage(3,
                              [&](MutableByteView image) {
                                EXPECT_EQ(5, image[1]);  // the file's image
                                image[0] = 9;
                                return ++calls, true;
                              })
                  .ok());
  EXPECT_EQ(1, pool.DirtyCount());
  // Taken after the first change so that the next one can show it worked on the pool's entry
  // without another disk read.
  const int readsAfter = disk_.reads();
  ASSERT_TRUE(pool.ModifyPage(3,
                              [&](MutableByteView image) {
                                EXPECT_EQ(9, image[0]);  // the pool's entry, changed in place
                                image[1] = 8;
                                return ++calls, true;
                              })
                  .ok());
  EXPECT_EQ(1, pool.DirtyCount());  // a dirty page does not count again
  EXPECT_EQ(readsAfter, disk_.reads());
  Bytes seen;
  EXPECT_TRUE(pool.ViewCached(3, [&](ByteView image) { seen.assign(image.begin(), image.end()); }));
  // The read asks for as many bytes as the entry holds, so the comparison does not depend on the
  // length ModifyPage gives an entry it loads from disk.
  EXPECT_EQ(seen, Read(pool, 3, seen.size()));
  EXPECT_EQ(9, seen[0]);
  EXPECT_EQ(8, seen[1]);
  // For a page that is not cached the function is not called and the disk is not tried; a call
  // here would spoil the total of 3 checked below.
  EXPECT_FALSE(pool.ViewCached(4, [&](ByteView) { ++calls; }));

  // Refused by the page-write callback, or unreadable: the change never runs.
  pool.SetOnPageWriteCallback(
      [](uint32_t page) { return page == 3 ? Error(ErrorCode::kIO, "refused") : Error(); });
  EXPECT_EQ("refused",
            pool.ModifyPage(3, [&](MutableByteView) { return ++calls, true; }).message());
  // The callback lets page 7 through, but the disk does not have it, so this error comes from the
  // read.
  EXPECT_EQ(ErrorCode::kIO,
            pool.ModifyPage(7, [&](MutableByteView) { return ++calls, true; }).code());
  EXPECT_EQ(3, calls);
  std::vector<DirtyPage> dirty = pool.CollectDirty();
  ASSERT_EQ(1u, dirty.size());
  // The refused modification left the entry as it was, with 9 and 8 in its first two bytes, and
  // still dirty.
  EXPECT_EQ(seen, Plain(dirty[0].Data));
}

TEST_F(BufferPoolTest, UpdatePageOverDirtyEntryLeavesCleanEntryAndSameCount) {
  BufferPool pool = NewPool();
  int pageWrites = 0;
  pool.SetOnPageWriteCallback([&](uint32_t) {
    ++pageWrites;
    return Error();
  });
  ASSERT_TRUE(pool.WritePage(7, Image(1)).ok());
  // The clean image takes the place of the unsaved one, so the first write can no longer be
  // collected. DirtyCount stays at 1 even so; a count above zero does not prove that a dirty entry
  // exists.
  pool.UpdatePage(7, Image(2, 32));
  EXPECT_EQ(1, pageWrites);  // UpdatePage does not run it
  EXPECT_EQ(1, pool.DirtyCount());
  EXPECT_EQ(1, pool.Size());
  EXPECT_EQ(Image(2, 32), Read(pool, 7, 32));
  EXPECT_TRUE(pool.CollectDirty().empty());
}

TEST_F(BufferPoolTest, WriteAfterClearAllCountsTheCachedPageAgain) {
  BufferPool pool = NewPool();
  ASSERT_TRUE(pool.WritePage(1, Image(1)).ok());
  ASSERT_TRUE(pool.WritePage(2, Image(2)).ok());
  // Removes the dirty marks but neither the entries nor their bytes, and it does not write to
  // disk, so the pool may then hold the only copy of a change.
  pool.ClearAll();
  EXPECT_EQ(0, pool.DirtyCount());
  EXPECT_EQ(2, pool.Size());
  EXPECT_EQ(Image(2), Read(pool, 2));  // the bytes stay cached
  EXPECT_EQ(0, disk_.reads());

  // The entry turns from clean to dirty, so it counts as 1 again. Page 2 stays clean and is
  // missing from the collection that follows.
  ASSERT_TRUE(pool.WritePage(1, Image(3)).ok());
  EXPECT_EQ(1, pool.DirtyCount());
  std::map<uint32_t, Bytes> dirty = ByPage(pool.CollectDirty());
  EXPECT_EQ((std::map<uint32_t, Bytes>{{1, Image(3)}}), dirty);
}

TEST_F(BufferPoolTest, CollectDirtyTakesDirtyPagesAndEmptiesThePool) {
  BufferPool pool = NewPool();
  disk_.Put(2, Image(20));
  ASSERT_TRUE(pool.WritePage(1, Image(1)).ok());
  ASSERT_TRUE(pool.WritePage(2, Image(2)).ok());
  pool.UpdatePage(3, Image(3));

  std::map<uint32_t, Bytes> dirty = ByPage(pool.CollectDirty());
  EXPECT_EQ((std::map<uint32_t, Bytes>{{1, Image(1)}, {2, Image(2)}}), dirty);
  EXPECT_EQ(0, pool.Size());
  EXPECT_EQ(0, pool.DirtyCount());
  // The collected image 2 is now held only by the caller. Until someone writes it out or puts it
  // back, readers get the older 20 from the file.
  EXPECT_EQ(Image(20), Read(pool, 2));  // read from the file again
  EXPECT_EQ(1, disk_.reads());
}

// The pages used longest ago leave first, whether the last use was a write,
// a modification or a read; pages the caller rules out and clean entries
// stay.
TEST_F(BufferPoolTest, TakeColdDirtyTakesTheLeastRecentlyUsedEligiblePages) {
  BufferPool pool = NewPool();
  for (uint32_t p = 1; p <= 6; ++p) ASSERT_TRUE(pool.WritePage(p, Image(uint8_t(p))).ok());
  pool.UpdatePage(7, Image(7));  // clean: never taken
  // Even a plain read moves page 1 from the oldest place to the newest, which is what keeps it out
  // of the first batch.
  Read(pool, 1);
  ASSERT_TRUE(pool.ModifyPage(3,
                              [](MutableByteView b) {
                                b[0] = 33;
                                return true;
                              })
                  .ok());
  // Uses from oldest: 7 (clean), 2, 4, 5, 6, 1, 3. Page 4 is ruled out.
  const auto notFour = [](uint32_t p) { return p != 4; };
  // Six pages are dirty and the filter drops page 4, which leaves 5; page 7 is clean and not
  // counted.
  EXPECT_EQ(5, pool.CountDirty(notFour));
  // From the oldest use on, 2 is taken, 4 is skipped, and 5 and 6 fill the batch of three. A page
  // that is ruled out does not use up one of the three places.
  std::map<uint32_t, Bytes> taken = ByPage(pool.TakeColdDirty(3, notFour));
  EXPECT_EQ((std::map<uint32_t, Bytes>{{2, Image(2)}, {5, Image(5)}, {6, Image(6)}}), taken);
  EXPECT_EQ(3, pool.DirtyCount());
  // Left are the dirty pages 1, 3 and 4 and the clean page 7; unlike CollectDirty, this call does
  // not empty the pool.
  EXPECT_EQ(4, pool.Size());
  disk_.Put(5, Image(50));
  EXPECT_EQ(Image(50), Read(pool, 5)) << "a page taken out is read from the file";
  // Asking for more than there is takes what there is.
  taken = ByPage(pool.TakeColdDirty(10, notFour));
  EXPECT_EQ((std::vector<uint32_t>{1, 3}), [&] {
    std::vector<uint32_t> ids;
    for (const auto& [id, image] : taken) ids.push_back(id);
    return ids;
  }());
  // Page 4 is still dirty, because the filter held for both calls.
  EXPECT_EQ(1, pool.DirtyCount());
}

TEST_F(BufferPoolTest, CollectDirtyOfOnlyCleanEntriesIsEmptyAndEmptiesThePool) {
  BufferPool pool = NewPool();
  pool.UpdatePage(1, Image(1));
  pool.UpdatePage(2, Image(2));
  // Clean entries are dropped without being returned, since the caller has nothing to write for
  // them.
  EXPECT_TRUE(pool.CollectDirty().empty());
  EXPECT_EQ(0, pool.Size());
}

TEST_F(BufferPoolTest, FlushAndCloseWriteEveryDirtyPageAndIgnoreWriteErrors) {
  for (const bool close : {false, true}) {
    FakeDisk disk;
    disk.FailWritesTo(2);
    BufferPool pool(1000, disk.Reader(), disk.Writer());
    for (uint32_t page = 1; page <= 3; ++page) {
      ASSERT_TRUE(pool.WritePage(page, Image(static_cast<uint8_t>(page))).ok());
    }
    pool.UpdatePage(4, Image(4));
    close ? pool.Close() : pool.Flush();

    std::vector<uint32_t> order = disk.writeOrder();
    // The order of writes is not promised, so it is sorted before comparing. Page 2 must appear
    // once: its write was tried, failed and was not repeated.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(std::vector<uint32_t>({1, 2, 3}), order) << (close ? "Close" : "Flush");
    EXPECT_EQ(Image(3), disk.Get(3));  // the failure on page 2 did not stop the rest
    EXPECT_FALSE(disk.Has(4));         // clean pages are not written
    // Page 2 leaves the pool too, although its write failed. CollectDirty with PutBackDirty is the
    // route that keeps pages after a failed commit.
    EXPECT_EQ(0, pool.Size());
  }
}

TEST_F(BufferPoolTest, PutBackDirtyRestoresCollectedPagesButKeepsNewerWrites) {
  BufferPool pool = NewPool();
  for (uint32_t page = 1; page <= 4; ++page) {
    ASSERT_TRUE(pool.WritePage(page, Image(static_cast<uint8_t>(page))).ok());
  }
  std::vector<DirtyPage> collected = pool.CollectDirty();
  ASSERT_EQ(4u, collected.size());

  // While the commit ran: page 2 written again, page 3 refreshed clean.
  ASSERT_TRUE(pool.WritePage(2, Image(22)).ok());
  pool.UpdatePage(3, Image(33));
  int pageWrites = 0, thresholds = 0;
  pool.SetOnPageWriteCallback([&](uint32_t) {
    ++pageWrites;
    return Error();
  });
  // With a threshold of 1, a check made during the put-back would fire, so zero calls show that
  // none is made.
  pool.SetDirtyThreshold(1, [&] { ++thresholds; });

  // A dirty entry is newer than the collected image and stays, so page 2 keeps 22. A clean entry
  // gives way, so page 3 goes from 33 back to 3 and is dirty again. Pages 1 and 4 are simply
  // restored.
  pool.PutBackDirty(std::move(collected));
  EXPECT_EQ(0, pageWrites);
  EXPECT_EQ(0, thresholds);
  EXPECT_EQ(4, pool.DirtyCount());  // page 2's newer write plus pages 1, 3 and 4
  EXPECT_EQ(Image(1), Read(pool, 1));
  EXPECT_EQ(Image(22), Read(pool, 2));
  EXPECT_EQ(Image(3), Read(pool, 3));

  std::map<uint32_t, Bytes> retried = ByPage(pool.CollectDirty());
  EXPECT_EQ(
      (std::map<uint32_t, Bytes>{{1, Image(1)}, {2, Image(22)}, {3, Image(3)}, {4, Image(4)}}),
      retried);
}

TEST_F(BufferPoolTest, RefreshIfCachedReplacesOnlyExistingCleanEntries) {
  BufferPool pool = NewPool();
  disk_.Put(5, Image(50));
  // Page 5 is not cached, so this must do nothing; the read below still gets 50 from the disk.
  pool.RefreshIfCached(5, Image(55));
  EXPECT_EQ(0, pool.Size());
  EXPECT_EQ(Image(50), Read(pool, 5));

  ASSERT_TRUE(pool.WritePage(6, Image(6)).ok());
  pool.UpdatePage(7, Image(7));
  pool.RefreshIfCached(6, Image(66));
  pool.RefreshIfCached(7, Image(77));
  EXPECT_EQ(2, pool.Size());
  EXPECT_EQ(Image(6), Read(pool, 6)) << "a dirty entry keeps the change the file lacks";
  EXPECT_EQ(Image(77), Read(pool, 7));
  const std::vector<DirtyPage> dirty = pool.CollectDirty();
  ASSERT_EQ(1u, dirty.size());
  EXPECT_EQ(6u, dirty[0].PageID);
}

// The one-shot signal on its own. Each waiter announces itself under the
// mutex and then waits, which releases the mutex atomically; so once the test
// sees every announcement under the mutex, every waiter is waiting.
class OneShotSignalConcurrencyTest : public ::testing::Test {
 protected:
  std::unique_ptr<Background> StartWaiter() {
    return std::make_unique<Background>([this] {
      // The thread uses the fixture's mutex and signal through this, so the returned Background
      // must be destroyed before the fixture; as a local of the test it is.
      std::unique_lock lock(mu_);
      ++waiting_;
      signal_.Wait(lock);
    });
  }
  void AwaitWaiting(int n) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // waiting_ counts the waiters that ever arrived and never goes down, so a test that starts
        // a second waiter has to ask for 2 even after the first has left.
        if (waiting_ >= n) return;
      }
      // The inner block has released the mutex by now; sleeping while holding it would keep
      // waiters from announcing themselves.
      std::this_thread::sleep_for(1ms);
    }
  }
  void Fire() {
    // Firing takes the same mutex as the waiters, so it cannot fall between a waiter's
    // announcement and its wait.
    std::lock_guard lock(mu_);
    signal_.Fire();
  }

  std::mutex mu_;
  int waiting_ = 0;
  OneShotSignal signal_;
};

TEST_F(OneShotSignalConcurrencyTest, FiringWakesEveryCurrentWaiter) {
  std::vector<std::unique_ptr<Background>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(StartWaiter());
  AwaitWaiting(4);
  Fire();
  for (auto& w : waiters) EXPECT_TRUE(w->DoneWithin(kReleased));
}

TEST_F(OneShotSignalConcurrencyTest, LaterWaiterWaitsForTheNextFiring) {
  Fire();  // a firing with nobody waiting is not remembered
  auto first = StartWaiter();
  AwaitWaiting(1);
  Fire();
  EXPECT_TRUE(first->DoneWithin(kReleased));

  auto later = StartWaiter();
  AwaitWaiting(2);
  // The firing that released the first waiter came before this wait and must not carry over to it.
  EXPECT_FALSE(later->DoneWithin(kStillBlocked));
  Fire();
  EXPECT_TRUE(later->DoneWithin(kReleased));
}

class BufferPoolConcurrencyTest : public BufferPoolTest {};

TEST_F(BufferPoolConcurrencyTest, WritersWaitForTheWriteLockAndAllGoOnWhenItIsReleased) {
  BufferPool pool = NewPool();
  pool.LockWrites();
  std::vector<std::unique_ptr<Background>> writers;
  for (uint32_t page = 1; page <= 3; ++page) {
    writers.push_back(std::make_unique<Background>([&pool, page] {
      EXPECT_TRUE(pool.WritePage(page, Image(static_cast<uint8_t>(page))).ok());
    }));
  }
  EXPECT_FALSE(writers[0]->DoneWithin(kStillBlocked));
  // Just one writer was watched for the full time, but an empty pool shows that the other two have
  // stored nothing either.
  EXPECT_EQ(0, pool.Size());
  // Must come before the writers go out of scope, or their destructors would wait out the limit
  // and abort.
  pool.UnlockWrites();
  for (auto& w : writers) EXPECT_TRUE(w->DoneWithin(kReleased));
  EXPECT_EQ(3, pool.DirtyCount());
}

TEST_F(BufferPoolConcurrencyTest, WriterToAFullPoolWaitsForTheNextCollection) {
  BufferPool pool = NewPool(4);
  for (uint32_t page = 1; page <= 4; ++page) ASSERT_TRUE(pool.WritePage(page, Image(1)).ok());

  // Rewriting a cached page waits too: the test counts all entries.
  Background rewrite([&] { EXPECT_TRUE(pool.WritePage(1, Image(10)).ok()); });
  Background fresh([&] { EXPECT_TRUE(pool.WritePage(5, Image(50)).ok()); });
  EXPECT_FALSE(rewrite.DoneWithin(kStillBlocked));
  // Polling is enough here, since the check before it has already given both threads their time to
  // get through.
  EXPECT_FALSE(fresh.DoneWithin(0ms));
  EXPECT_EQ(4, pool.Size());

  // The collection takes the old images, page 1's included, and leaves an empty pool with room for
  // both waiting writers. Page 1 then comes back with the new bytes, so two pages are dirty
  // afterwards.
  EXPECT_EQ(4u, pool.CollectDirty().size());
  EXPECT_TRUE(rewrite.DoneWithin(kReleased));
  EXPECT_TRUE(fresh.DoneWithin(kReleased));
  EXPECT_EQ(2, pool.DirtyCount());
  EXPECT_EQ(Image(10), Read(pool, 1));
  EXPECT_EQ(Image(50), Read(pool, 5));
}

TEST_F(BufferPoolConcurrencyTest, DisablingCapacityWaitReleasesWaitersAndLetsThePoolGrow) {
  BufferPool pool = NewPool(2);
  ASSERT_TRUE(pool.WritePage(1, Image(1)).ok());
  ASSERT_TRUE(pool.WritePage(2, Image(2)).ok());
  Background waiter([&] { EXPECT_TRUE(pool.WritePage(3, Image(3)).ok()); });
  EXPECT_FALSE(waiter.DoneWithin(kStillBlocked));

  // Has to wake the writer that is already waiting, not just let later ones pass.
  pool.SetCapacityWait(false);
  EXPECT_TRUE(waiter.DoneWithin(kReleased));
  Background more([&] { EXPECT_TRUE(pool.WritePage(4, Image(4)).ok()); });
  EXPECT_TRUE(more.DoneWithin(kReleased));
  EXPECT_EQ(4, pool.Size());

  // The pool holds 4 entries against a capacity of 2, so a new write waits again until a
  // collection makes room.
  pool.SetCapacityWait(true);
  Background held([&] { EXPECT_TRUE(pool.WritePage(5, Image(5)).ok()); });
  EXPECT_FALSE(held.DoneWithin(kStillBlocked));
  pool.CollectDirty();
  EXPECT_TRUE(held.DoneWithin(kReleased));
}

TEST_F(BufferPoolConcurrencyTest, UpdateRefreshPutBackAndReadWaitNeitherForTheLockNorForRoom) {
  BufferPool pool = NewPool(1);
  ASSERT_TRUE(pool.WritePage(1, Image(1)).ok());
  // The pool is full and writes are locked, so a WritePage here would be held up for both reasons.
  // The calls in the background must pass both.
  pool.LockWrites();
  Background calls([&] {
    pool.UpdatePage(2, Image(2));
    pool.RefreshIfCached(2, Image(22));
    std::vector<DirtyPage> back;
    back.push_back(DirtyPage{3, PageBytes(64, 3), 64});
    pool.PutBackDirty(std::move(back));
    EXPECT_EQ(Image(22), Read(pool, 2));
  });
  EXPECT_TRUE(calls.DoneWithin(kReleased));
  pool.UnlockWrites();
  // Pages 1, 2 and 3 are cached although the capacity is 1; the limit holds back WritePage but not
  // UpdatePage or PutBackDirty.
  EXPECT_EQ(3, pool.Size());
}

// Writers, a reader, a thread swapping the page-write callback and a
// committer that sometimes fails and puts its pages back, all at once. No
// write may be lost: the versions a page reaches in successful collections
// only go up and end at its last write, and a put-back never hides a write
// that finished before it.
TEST_F(BufferPoolConcurrencyTest, CollectionsRacingWritersLoseNoWrite) {
  constexpr int kWriters = 4;
  constexpr uint32_t kPagesPerWriter = 8;
  constexpr uint32_t kVersions = 300;
  // The writers use 4 * 8 = 32 pages, twice what fits.
  BufferPool pool = NewPool(16);  // small, so writers also wait for room

  std::atomic<int> pageWriteCalls{0};
  pool.SetOnPageWriteCallback([&](uint32_t) {
    ++pageWriteCalls;
    return Error();
  });

  auto versionOf = [](ByteView b) { return LoadBE32(b, 0); };
  // The last version whose WritePage has returned, per page (index = page).
  std::vector<std::atomic<uint32_t>> finished(1 + kWriters * kPagesPerWriter);
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t v = 1; v <= kVersions; ++v) {
        for (uint32_t i = 0; i < kPagesPerWriter; ++i) {
          Bytes b(32, 0);
          StoreBE32(b, 0, v);
          // Writers own separate ranges: writer 0 has pages 1 to 8 and writer 3 has 25 to 32. With
          // one writer per page, its versions enter the pool in rising order, which the final
          // check relies on.
          const uint32_t page = 1 + w * kPagesPerWriter + i;
          EXPECT_TRUE(pool.WritePage(page, b).ok());
          // Set after WritePage has returned, so the value may lag behind the pool but never run
          // ahead of it. That makes it usable as a lower bound.
          finished[page] = v;
        }
      }
      --writersLeft;
    });
  }
  threads.emplace_back([&] {
    Bytes out(32);
    // Walks through pages 1 to 32 over and over. Results are ignored because a page that was just
    // collected is in neither the pool nor the file, and its read fails.
    for (uint32_t n = 0; writersLeft > 0; ++n) {
      (void)pool.ReadPage(1 + n % (kWriters * kPagesPerWriter), out);
    }
  });
  threads.emplace_back([&] {
    for (int n = 0; writersLeft > 0 && n < 50; ++n) {
      // The new callback counts into the same counter as the old one, so the total stays exact
      // whichever of them a write happens to run.
      pool.SetOnPageWriteCallback([&](uint32_t) {
        ++pageWriteCalls;
        return Error();
      });
      std::this_thread::sleep_for(1ms);
    }
  });

  std::map<uint32_t, std::vector<uint32_t>> committed;
  auto collect = [&](bool fail) {
    std::vector<DirtyPage> pages = pool.CollectDirty();
    if (fail) {
      std::this_thread::sleep_for(200us);  // the failed commit's I/O; writers go on meanwhile
      std::vector<std::pair<uint32_t, uint32_t>> mustSee;
      // The versions are noted before the put-back. A write finished by then is newer than the
      // collected image or equal to it, so a read after the put-back must not show anything older.
      for (const DirtyPage& p : pages) mustSee.emplace_back(p.PageID, finished[p.PageID].load());
      pool.PutBackDirty(std::move(pages));
      Bytes out(32);
      for (const auto& [page, atLeast] : mustSee) {
        // This thread is the only one that collects, so the pages it put back are still in the
        // pool and the read cannot miss.
        ASSERT_TRUE(pool.ReadPage(page, out).ok());
        EXPECT_GE(versionOf(out), atLeast) << "put-back of page " << page << " hid a newer write";
      }
      return;
    }
    // A successful collection stands for a commit: its versions are recorded and the pages are not
    // returned to the pool.
    for (const DirtyPage& p : pages) committed[p.PageID].push_back(versionOf(p.Data));
  };
  // Must go on until the last writer is done, because writers waiting for room depend on these
  // collections.
  for (int n = 0; writersLeft > 0; ++n) {
    std::this_thread::sleep_for(100us);  // let the writers fill the pool
    // Every third collection fails, starting with the third (n = 2).
    collect(n % 3 == 2);
  }
  // Joining comes before the last collection so that no write can arrive after it; that collection
  // picks up what the loop left behind.
  for (std::thread& t : threads) t.join();
  collect(false);

  ASSERT_EQ(kWriters * kPagesPerWriter, committed.size());
  for (const auto& [page, versions] : committed) {
    // Sorted with no equal neighbours means strictly rising. An older version after a newer one
    // would be a lost write, and an equal pair would mean the same write was handed out twice.
    EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()) &&
                std::adjacent_find(versions.begin(), versions.end()) == versions.end())
        << "page " << page << " went back to an older version";
    EXPECT_EQ(kVersions, versions.back()) << "page " << page << " lost its last write";
  }
  // 4 writers * 8 pages * 300 versions = 9600 writes. The callback must run once for each, also
  // for writes that had to wait for room.
  EXPECT_EQ(static_cast<int>(kWriters * kPagesPerWriter * kVersions), pageWriteCalls.load());
  EXPECT_EQ(0, pool.Size());
}

}  // namespace
}  // namespace harbor::core
