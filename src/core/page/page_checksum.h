// The checksums pages carry in the file, so a page damaged on disk (a flipped
// bit, a torn or lost write, another page's image at its place) is found
// when it is read instead of being taken for data.
//
//  - A page with the common page header (every kind but log pages) carries
//    a 24-bit checksum of its whole image in the header's three reserved
//    bytes (1..3, little-endian), taken with those bytes as zero and seeded
//    with the page's own number, so an image written at the wrong place
//    fails too. A computed 0 is stored as 1: a page of zeros never passes.
//  - A free-list page has no page header: zeros but for the big-endian link
//    in bytes 0..3. It carries a 32-bit checksum of its number and link in
//    bytes 4..7 (0 stored as 1), so a damaged link never hands out a page
//    that is in use.
//  - Log pages carry their own stamps and CRCs; they are left alone here.
//
// Pages are stamped as they go to the file and checked as they come back
// from it, only in files whose header says its pages carry checksums: a
// file written before they existed reads as it always did.
#pragma once

#include <cstdint>

#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

// Writes the checksum of the page kind `image` holds into it: the free-list
// form for an image of zeros past byte 8 (every other page kind has its
// number and used size there), nothing for a log page, the page-header form
// otherwise. Stamping a page again gives the same image.
void StampPageChecksum(uint32_t page, MutableByteView image);

// Whether `image`, read from the file at `page`, carries a right checksum in
// one of the two forms; otherwise a CorruptPage error saying what is wrong.
Error VerifyPageChecksum(uint32_t page, ByteView image);

// Whether `image` is the free-list image of `page`: zeros past the link
// (and, with `checksums`, past its checksum, which must be right).
bool IsFreePageImage(uint32_t page, ByteView image, bool checksums);

// The 24-bit checksum a page-header page carries, as stored.
uint32_t PageHeaderChecksum(uint32_t page, ByteView image);

}  // namespace harbor::core
