/*
 * Converts table schemas to and from bytes and stores those bytes in fixed-size parts. The first
 * part sits in the catalog page, later ones in heap pages, and each part ends in a slot naming the
 * next. A changed schema goes through encodeSchema and then writeSchema, while readSchema gathers
 * the parts and hands them to parseSchema. A new table's schema is written in place by
 * writeNewSchema, in an area sized by schemaAllocateSize. Page contents are checked as they are
 * read, and damage comes back as an error.
 */
#include "core/table/schema_area.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/page/catalog_chain.h"
#include "core/table/heap_page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// Field list and version list at their largest: 255 entries each of 2 + 255
// bytes, plus the three count bytes. A continuation chain that gathers more
// than this is damaged.
constexpr size_t kMaxSchemaBytes = 3 + 2 * 255 * (2 + 255);

Error damaged(const std::string& what) { return CorruptError("schema area: " + what); }

}  // namespace

uint32_t schemaAllocateSize(std::span<const FieldInfo> fields) {
  // Starts at 1 for the field count byte; each field adds its type and length bytes to its name.
  // Three fields with 2-byte names give 1 + 3 * 4 = 13, doubled to 26, so the minimum of 256
  // applies.
  uint64_t real = 1;
  for (const FieldInfo& f : fields) real += f.FieldName.size() + 2;
  const uint64_t size = std::max<uint64_t>(2 * real, MinFieldAllocateSize);
  return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

void writeNewSchema(MutableByteView area, std::span<const FieldInfo> fields) {
  // The area is twice the field list, at least 256 bytes: always room for
  // the version list and the slot too.
  assert(fields.size() <= 255 && area.size() >= schemaAllocateSize(fields));
  size_t pos = 0;
  area[pos++] = 1;  // active version
  area[pos++] = static_cast<uint8_t>(fields.size());
  for (const FieldInfo& f : fields) {
    area[pos++] = f.FieldType;
    area[pos++] = static_cast<uint8_t>(f.FieldName.size());
    pos = static_cast<size_t>(std::copy(f.FieldName.begin(), f.FieldName.end(),
                                        area.begin() + static_cast<ptrdiff_t>(pos)) -
                              area.begin());
  }
  area[pos++] = 1;  // one version
  area[pos++] = 1;  // numbered 1
  area[pos++] = static_cast<uint8_t>(fields.size());
  // The first version lists positions 0 to n - 1, so rows hold the fields in their defined order.
  for (size_t i = 0; i < fields.size(); ++i) area[pos++] = static_cast<uint8_t>(i);
}

// Counts and lengths are narrowed to one byte without a check here, so a larger value would be cut
// and the bytes would no longer parse as written.
Bytes encodeSchema(const Schema& s) {
  Bytes b;
  b.push_back(s.activeVersion);
  b.push_back(static_cast<uint8_t>(s.fields.size()));
  for (const FieldInfo& f : s.fields) {
    b.push_back(f.FieldType);
    b.push_back(static_cast<uint8_t>(f.FieldName.size()));
    b.insert(b.end(), f.FieldName.begin(), f.FieldName.end());
  }
  b.push_back(static_cast<uint8_t>(s.versions.size()));
  for (const SchemaVersion& v : s.versions) {
    b.push_back(v.Version);
    b.push_back(static_cast<uint8_t>(v.FieldIndices.size()));
    b.insert(b.end(), v.FieldIndices.begin(), v.FieldIndices.end());
  }
  return b;
}

Error writeSchema(const HandleDb& handle, MutableByteView page, uint32_t start, uint32_t allocSize,
                  ByteView bytes, HeapChain& heap) {
  // An area must have at least one content byte besides its slot, or the division below would be
  // by zero. Testing start first keeps kPageSize - start from wrapping.
  if (allocSize <= SchemaSlotSize || start > kPageSize || allocSize > kPageSize - start) {
    return damaged("area of " + std::to_string(allocSize) + " bytes at " + std::to_string(start) +
                   " does not fit its page");
  }
  const uint32_t content = allocSize - SchemaSlotSize;
  // Rounds up: an area of 256 bytes holds 250 of content, so 600 bytes take 3 parts. Empty input
  // still gets one part, which clears the area.
  const size_t parts = std::max<size_t>(1, (bytes.size() + content - 1) / content);

  // The heap chain as it stands, read whole before anything changes.
  std::vector<uint32_t> ids;
  std::vector<Bytes> images;
  // A schema that fits the catalog page needs no heap pages, so the chain is not read at all then.
  for (uint32_t p = heap.first; p != 0 && parts > 1;) {
    if (std::find(ids.begin(), ids.end(), p) != ids.end() || ids.size() > kPageSize) {
      return damaged("heap chain loops at page " + std::to_string(p));
    }
    Bytes image = NewPageBuffer();
    if (Error err = handle.ReadPage(p, image); !err.ok()) return err;
    if (image[hdr::kType] != HeapIndex) {
      return damaged("heap chain page " + std::to_string(p) + " is not a heap page");
    }
    ids.push_back(p);
    images.push_back(std::move(image));
    p = PageHdr::Read(images.back()).NextPage;
  }
  // Kept so that the saving loop can tell which of the existing pages really changed.
  const std::vector<Bytes> before = images;

  // Places of parts 1.. in the chain, adding pages at its end as needed.
  struct Place {
    size_t page;
    uint32_t offset;
  };
  std::vector<Place> places;
  size_t at = 0;
  uint32_t offset = PageHdrSize;
  // Every page of the chain is emptied first, since parts are laid out afresh from its start. A
  // page that receives none ends up with a use size of just the header.
  for (auto& image : images) {
    std::fill(image.begin() + PageHdrSize, image.end(), uint8_t{0});
    StoreLE32(image, hdr::kUseSize, PageHdrSize);
  }
  for (size_t i = 1; i < parts; ++i) {
    // Parts are never split across pages. With a 20-byte header and 256-byte areas, parts 1 and 2
    // of the example go to offsets 20 and 276 of the first heap page.
    if (offset + allocSize > kPageSize) {
      ++at;
      offset = PageHdrSize;
    }
    // Since at grows by one at a time, it can only be one past the last page here, and a single
    // new page is enough.
    if (at == ids.size()) {
      const uint32_t id = handle.NewPage();
      Bytes image = NewPageBuffer();
      PageHdr{.Type = HeapIndex, .PageID = id, .UseSize = PageHdrSize}.Write(image);
      if (ids.empty()) {
        heap.first = id;
      } else {
        // The previous last page is linked in its image only; the loop at the end saves it,
        // because it now differs from its copy in before.
        StoreLE32(images.back(), hdr::kNextPage, id);
      }
      heap.last = id;
      ids.push_back(id);
      images.push_back(std::move(image));
    }
    places.push_back({at, offset});
    offset += allocSize;
    StoreLE32(images[at], hdr::kUseSize, offset);
  }

  // Needs all places settled, because each part's slot names the page and offset of the part after
  // it. The area is zeroed first, so the last part keeps a zero slot, which ends the chain, and
  // zero padding after its bytes.
  const auto writePart = [&](MutableByteView area, size_t part) {
    const size_t from = part * content;
    const size_t n = from < bytes.size() ? std::min<size_t>(content, bytes.size() - from) : 0;
    std::fill(area.begin(), area.end(), uint8_t{0});
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(from), n, area.begin());
    if (part + 1 < parts) {
      const Place& next = places[part];  // places[k] holds part k + 1
      StoreLE32(area, content, ids[next.page]);
      StoreLE16(area, content + 4, static_cast<uint16_t>(next.offset));
    }
  };
  writePart(page.subspan(start, allocSize), 0);
  for (size_t part = 1; part < parts; ++part) {
    const Place& p = places[part - 1];
    writePart(MutableByteView(images[p.page]).subspan(p.offset, allocSize), part);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    // Added pages have no earlier image and are always saved. The catalog page is not among these
    // ids; its caller saves it.
    if (i < before.size() && images[i] == before[i]) continue;
    if (Error err = handle.SavePage(ids[i], images[i]); !err.ok()) return err;
  }
  return Error();
}

Result<Schema> parseSchema(ByteView b) {
  Schema s;
  if (b.size() < 2) return s;
  s.activeVersion = b[0];
  const size_t n = b[1];
  size_t pos = 2;
  s.fields.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The first test makes sure the length byte exists before the second reads it. As pos never
    // passes b.size(), the subtractions cannot wrap.
    if (b.size() - pos < 2 || b.size() - pos - 2 < b[pos + 1]) {
      return damaged("field " + std::to_string(i) + " runs past the schema bytes");
    }
    const size_t len = b[pos + 1];
    const auto* name = reinterpret_cast<const char*>(b.data() + pos + 2);
    s.fields.push_back(FieldInfo{b[pos], std::string(name, len)});
    pos += 2 + len;
  }
  // Bytes that stop right after the field list are accepted as a schema without versions.
  if (pos == b.size()) return s;
  const size_t v = b[pos++];
  s.versions.reserve(v);
  for (size_t i = 0; i < v; ++i) {
    if (b.size() - pos < 2 || b.size() - pos - 2 < b[pos + 1]) {
      return damaged("version entry " + std::to_string(i) + " runs past the schema bytes");
    }
    SchemaVersion ver{b[pos], Bytes(b.begin() + static_cast<ptrdiff_t>(pos + 2),
                                    b.begin() + static_cast<ptrdiff_t>(pos + 2 + b[pos + 1]))};
    for (uint8_t p : ver.FieldIndices) {
      // Checked here so that positions in a parsed schema can index its field list directly.
      if (p >= n) {
        return damaged("version " + std::to_string(ver.Version) + " lists field " +
                       std::to_string(p) + " of " + std::to_string(n));
      }
    }
    pos += 2 + ver.FieldIndices.size();
    s.versions.push_back(std::move(ver));
  }
  // Bytes after the last version are ignored, which is needed because readSchema passes whole
  // parts, padding included.
  return s;
}

Result<Schema> readSchema(const HandleDb& handle, ByteView page, uint32_t start,
                          uint32_t allocSize) {
  if (allocSize < SchemaSlotSize) {
    return damaged("allocation size " + std::to_string(allocSize) + " is below its slot");
  }
  const uint32_t content = allocSize - SchemaSlotSize;
  Bytes bytes;
  ByteView image = page;
  uint32_t off = start;
  std::optional<HeapPage> heap;          // the page being read once the chain leaves `page`
  std::unordered_set<uint64_t> visited;  // (page, offset) of every continuation taken
  for (;;) {
    // Covers the slot as well as the content, so the loads below stay inside the page.
    if (off > kPageSize || allocSize > kPageSize - off) {
      return damaged("part at " + std::to_string(off) + " runs past the page");
    }
    bytes.insert(bytes.end(), image.begin() + off, image.begin() + off + content);
    if (bytes.size() > kMaxSchemaBytes) return damaged("continuation chain is too long");

    const uint32_t nextPage = LoadLE32(image, off + content);
    const uint32_t nextOff = LoadLE16(image, off + content + 4);
    if (nextPage == 0) break;
    // A part that carries no bytes cannot make a chain worth following.
    if (content == 0) return damaged("empty part continues");
    // The offset is part of the key because one heap page can hold several parts: page 7 may
    // rightly be visited at 20 and again at 276.
    if (!visited.insert((uint64_t{nextPage} << 32) | nextOff).second) {
      return damaged("continuation chain loops at page " + std::to_string(nextPage));
    }
    Result<HeapPage> hp = LoadHeapPage(handle, nextPage);
    if (!hp.ok()) return hp.error();
    // Offsets inside the page header are refused, since header fields would otherwise be read as
    // schema bytes.
    if (hp->Get()[hdr::kType] != HeapIndex || nextOff < PageHdrSize) {
      return damaged("continuation to page " + std::to_string(nextPage) + " offset " +
                     std::to_string(nextOff) + " is not heap space");
    }
    // Replacing the held page ends the life of the bytes image viewed, so image must be pointed at
    // the new page before the next round reads through it.
    heap.emplace(std::move(hp.value()));
    image = heap->Get();
    off = nextOff;
  }
  return parseSchema(bytes);
}

}  // namespace harbor::core
