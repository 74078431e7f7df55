#pragma once
// A check of an LMDB data file against its own header, run before LMDB maps it.
//
// LMDB trusts its file: a page number past the end of a truncated file, or a damaged page
// whose node offsets or child pages point anywhere, is followed through the memory map and
// ends the process with SIGBUS or SIGSEGV. `CheckLMDBFile` reads the file with plain reads
// instead: both meta pages (magic, version, page size), the newest meta's last page against
// the file's size, and every page reachable from the newest meta's trees (the free list, the
// main tree and each named database in it): each page number lies inside the file and is
// used once, each page has the type its place in the tree calls for and carries its own
// number, node offsets, keys, values and overflow runs lie inside their pages, and free-list
// entries name pages inside the file. What passes can be mapped and read without a fault.
//
// Thread safety: reads only; the caller keeps writers away (the store's exclusive lock).

#include <cstdint>

#include "internal/errx/error.h"

namespace halyx::storage {

// What the header says, for a file that passed.
struct LMDBFileInfo {
  uint64_t page_size = 0;
  uint64_t last_page = 0;  // the highest page number in use
};

// Checks the data file open on `fd`. An empty file is sound (LMDB starts it afresh) and
// gives page_size 0. The error says what is wrong, without the file's name.
Result<LMDBFileInfo> CheckLMDBFile(int fd);

}  // namespace halyx::storage
