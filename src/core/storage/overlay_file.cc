/*
 * Lays an in-memory copy of changed 4096-byte blocks over a base file that is only read. Reads and
 * writes meet in readBlock, which picks a stored block, the base's bytes or zeros, in that order.
 * Three pieces of state must agree: size_ is the current length, baseLimit_ is how much of the
 * base still shows through, and blocks_ overrides both base and zeros.
 */
#include "core/storage/overlay_file.h"

#include <algorithm>

namespace harbor::core {

OverlayFile::OverlayFile(std::unique_ptr<OsFile> base) : base_(std::move(base)) {}

// The constructor cannot report an error, so the size is fetched by whichever operation comes
// first. A failed fetch leaves ready_ false, and the next call tries again.
Error OverlayFile::init() {
  if (ready_) return Error();
  Result<uint64_t> size = base_->Size();
  if (!size.ok()) return size.error();
  size_ = baseLimit_ = *size;
  ready_ = true;
  return Error();
}

Error OverlayFile::readBlock(uint64_t index, uint8_t* out) {
  if (auto it = blocks_.find(index); it != blocks_.end()) {
    std::copy(it->second.begin(), it->second.end(), out);
    return Error();
  }
  std::fill(out, out + kBlock, uint8_t{0});
  const uint64_t start = index * kBlock;
  if (start >= baseLimit_) return Error();
  // With baseLimit_ at 5000, block 1 starts at 4096 and takes 904 bytes from the base; the rest
  // stay zero.
  const uint64_t n = std::min(kBlock, baseLimit_ - start);
  return base_->ReadAt(start, MutableByteView(out, static_cast<size_t>(n)));
}

Error OverlayFile::ReadAt(uint64_t offset, MutableByteView buf) {
  if (Error err = init(); !err.ok()) return err;
  // Comparing against size_ - offset avoids the overflow that offset + buf.size() could have.
  if (offset > size_ || buf.size() > size_ - offset) return Error(ErrorCode::kEndOfFile, "EOF");
  const uint64_t end = offset + buf.size();
  // Equal bounds mean no stored block lies in the range, so the base alone can answer. For an
  // empty read at 0, end - 1 wraps, but buf.empty() decides that case.
  const bool untouched = end <= baseLimit_ && blocks_.lower_bound(offset / kBlock) ==
                                                  blocks_.upper_bound((end - 1) / kBlock);
  if (buf.empty() || untouched) return base_->ReadAt(offset, buf);
  Bytes block(kBlock);
  for (uint64_t pos = offset; pos < end;) {
    const uint64_t index = pos / kBlock;
    if (Error err = readBlock(index, block.data()); !err.ok()) return err;
    const uint64_t from = pos - index * kBlock;
    const uint64_t n = std::min(kBlock - from, end - pos);
    std::copy_n(block.begin() + static_cast<ptrdiff_t>(from), n,
                buf.begin() + static_cast<ptrdiff_t>(pos - offset));
    pos += n;
  }
  return Error();
}

Error OverlayFile::WriteAt(uint64_t offset, ByteView buf) {
  if (Error err = init(); !err.ok()) return err;
  const uint64_t end = offset + buf.size();
  for (uint64_t pos = offset; pos < end;) {
    const uint64_t index = pos / kBlock;
    Bytes block(kBlock);
    if (Error err = readBlock(index, block.data()); !err.ok()) return err;
    const uint64_t from = pos - index * kBlock;
    // 200 bytes at offset 4000 put 96 into block 0 and 104 into block 1.
    const uint64_t n = std::min(kBlock - from, end - pos);
    std::copy_n(buf.begin() + static_cast<ptrdiff_t>(pos - offset), n,
                block.begin() + static_cast<ptrdiff_t>(from));
    blocks_[index] = std::move(block);
    pos += n;
  }
  size_ = std::max(size_, end);
  return Error();
}

Result<uint64_t> OverlayFile::Size() {
  if (Error err = init(); !err.ok()) return err;
  return size_;
}

Error OverlayFile::Truncate(uint64_t size) {
  if (Error err = init(); !err.ok()) return err;
  if (size < size_) {
    // The cut-off bytes read as zeros should the file grow again.
    const uint64_t index = size / kBlock;
    // A cut to 5000 keeps block 1 with its bytes from 904 on zeroed; a cut to 8192 needs no
    // partial block and drops block 2 onwards.
    if (size % kBlock != 0) {
      Bytes block(kBlock);
      if (Error err = readBlock(index, block.data()); !err.ok()) return err;
      std::fill(block.begin() + static_cast<ptrdiff_t>(size % kBlock), block.end(), uint8_t{0});
      blocks_[index] = std::move(block);
      blocks_.erase(blocks_.upper_bound(index), blocks_.end());
    } else {
      blocks_.erase(blocks_.lower_bound(index), blocks_.end());
    }
    // Growing never raises this again, so base bytes once cut off stay hidden.
    baseLimit_ = std::min(baseLimit_, size);
  }
  size_ = size;
  return Error();
}

}  // namespace harbor::core
