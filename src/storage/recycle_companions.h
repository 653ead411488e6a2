// Whether a file about to be recycled may have "-wal" and "-shm" companions beside it. Asking the
// file system costs two failed lookups per file, the dearest part of a move; a run that recycles
// a good share of one directory lists that directory once instead and answers from the listing.
#pragma once

#include <string_view>

namespace tidyd::recycle {

inline constexpr unsigned kMayHaveWal = 1;
inline constexpr unsigned kMayHaveShm = 2;

// Bits of the companions of `name` (in the directory open as `dirfd`) that may exist; a bit
// that is clear means that companion does not. What a listing says is kept for the calling
// thread until the directory or the batch (`batch_seq`) changes, so a companion made after it is
// missed, as one made after the move would be.
unsigned companions_may_exist(int dirfd, unsigned batch_seq, std::string_view name);

}  // namespace tidyd::recycle
