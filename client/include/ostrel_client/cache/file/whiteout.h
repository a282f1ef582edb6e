#pragma once
// The pending whiteouts of one file: ranges that read as zeros because a size increase or a write past the
// end opened them, until the flush that carried them to the server is marked clean. Reads lay them over
// the cached bytes, clean inserts leave their ranges alone, and writes cut them.
//
// States of a whiteout: pending (in `whiteouts`) -> pending and frozen (also in `snapshot`, taken by the
// running flush; a write may still cut the pending copy) -> gone (the flush that carried it is marked
// clean with a nonce at least its own). What later pending work cuts out of a whiteout of earlier pending
// work goes to `versions` instead: reads no longer see it, but that earlier work's flush still carries it
// (it is frozen and leaves `versions` then).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_client/cache/file/accumulators.h"
#include "ostrel_client/cache/file/page_bytes.h"
#include "ostrel_client/cache/validity.h"
#include "sollan_common/bytes/range.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache::file {

struct Whiteout {
  sollan_common::bytes::Range<> range;
  CacheStatus status;

  friend bool operator==(const Whiteout&, const Whiteout&) = default;
};
// (Range(10, 100), Dirty(RequestNonce(3)))
void debug_fmt(std::string& out, const Whiteout& whiteout);

// Keyed by the whiteout's start.
using WhiteoutMap = std::map<std::uint64_t, Whiteout>;

class WhiteoutCache {
 public:
  // Replaces a whiteout that starts at the same offset. `work_start` here and below: the first change of the
  // pending work that makes the change; what it takes of older whiteouts is kept in `versions`.
  void add(sollan_common::bytes::Range<> range, vfs::RequestNonce nonce, vfs::RequestNonce work_start);

  // Lays zeros over `chain` (position 0 = file offset `base`) where a whiteout meets `range`.
  void apply_whiteouts_over(sollan_common::bytes::Range<> range, std::uint64_t base, ReadChain& chain) const;
  // New data replaces zeroing: every whiteout keeps only its parts outside `written`.
  void clear_whiteout_on_write(sollan_common::bytes::Range<> written, vfs::RequestNonce work_start);
  // Drops the whiteouts at or past `size` and cuts the others to it.
  void set_file_size(std::uint64_t size, vfs::RequestNonce work_start);

  // Whether a whiteout or version last changed at or before `up_to` is dirty.
  bool has_dirty(vfs::RequestNonce up_to) const;
  // Freezes the dirty whiteouts and versions up to `up_to` for a flush (the whiteouts stay pending, the
  // versions leave) and gives their highest nonce.
  std::optional<vfs::RequestNonce> snapshot_for_flush(vfs::RequestNonce up_to);
  // Ends the frozen whiteouts: drops the pending ones that are clean or not newer than `synced`, and gives
  // the frozen set back.
  WhiteoutMap clear_snapshot(vfs::RequestNonce synced);
  // One whiteout piece per frozen whiteout, in offset order.
  void add_whiteout_commands(sollan_common::types::InodeIdV1 inode, std::uint64_t size,
                             std::vector<FlushPiece>& pieces) const;

  WhiteoutMap whiteouts;
  std::optional<WhiteoutMap> snapshot;  // the frozen whiteouts of the running flush
  vfs::RequestNonce frozen_up_to{};     // that flush's bound, while `snapshot` is set
  std::vector<Whiteout> versions;       // cut out of earlier works' whiteouts, in the order they were cut

 private:
  // Keeps `removed`, a part of `whiteout` that a change of the work from `work_start` takes away, when
  // `whiteout` belongs to earlier work that the running flush (which carries it as it was) does not hold.
  void keep_if_earlier(const Whiteout& whiteout, sollan_common::bytes::Range<> removed,
                       vfs::RequestNonce work_start);
};

// WhiteoutCache { whiteouts: {0: (Range(0, 10), Dirty(RequestNonce(1)))}, snapshot: None, versions: [] }
void debug_fmt(std::string& out, const WhiteoutCache& cache);

}  // namespace ostrel_client::cache::file
