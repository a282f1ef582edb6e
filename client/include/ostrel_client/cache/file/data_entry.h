#pragma once
// The value of the file data cache's engines: a file's metadata entry under the key `Metadata`, or one of
// its pages under `Page(start)`; a key never holds the other kind. An offered value always replaces the
// cached one; an idle entry may be evicted unless it is dirty, frozen by a flush, or the metadata of a
// file with dirty pages or a running flush.

#include <string>
#include <utility>
#include <variant>

#include "ostrel_client/cache/file/blockmap_metadata.h"
#include "ostrel_client/cache/file/page.h"

namespace ostrel_client::cache::file {

class DataEntry {
 public:
  DataEntry(BlockmapMetadata metadata) : value_(std::move(metadata)) {}
  DataEntry(CachedDataPage page) : value_(std::move(page)) {}

  BlockmapMetadata* metadata() noexcept { return std::get_if<BlockmapMetadata>(&value_); }
  const BlockmapMetadata* metadata() const noexcept { return std::get_if<BlockmapMetadata>(&value_); }
  CachedDataPage* page() noexcept { return std::get_if<CachedDataPage>(&value_); }
  const CachedDataPage* page() const noexcept { return std::get_if<CachedDataPage>(&value_); }

  // Offered and cached value must be of the same kind.
  bool can_overwrite(const DataEntry& cached) const;
  bool is_evictable() const;

 private:
  std::variant<BlockmapMetadata, CachedDataPage> value_;
};

// Metadata(BlockmapMetadata { .. }) or Page(CachedDataPage { .. })
void debug_fmt(std::string& out, const DataEntry& entry);

}  // namespace ostrel_client::cache::file
