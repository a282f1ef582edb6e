#pragma once
// What the service layer uses of the client cache and of the file-system layer. Both are built on top of
// the service, so the service declares the little it needs as interfaces that they implement: the cache
// takes the answers the server pushes unasked, the delegation manager learns of server grants, and commits
// carry cache references and metadata transactions that convert themselves to the wire.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "ostrel_client/err.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/bytes/bytes.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/types.h"

namespace ostrel_client::service {

// The client cache, as the network delegate stores the server's hints in it. Every insert is best effort:
// one without room, or refused by the cache's overwrite rules, stores nothing and reports nothing.
//
// Threading: the calls come on a connection's read task, between two frames; while one runs, that
// connection reads nothing, and the requests waiting for its answers wait too. So an implementation returns
// promptly and never waits for anything a request may be holding: it never awaits (the calls are plain
// functions for that reason), never waits for room or for a flush, and takes only locks that are never held
// across I/O or an await (the cache engine's mutex qualifies). A lock that an operation may hold while it
// waits for the service, such as a cached value's lock, is only tried: when it is taken, the hint is dropped.
// Calls for different connections may run at once.
class HintCache {
 public:
  virtual ~HintCache() = default;

  // The cache's time-to-live: a hint is clean until now, by the cache's clock, plus this.
  virtual std::chrono::nanoseconds ttl() const = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // The inode's metadata, known to the server, clean until `expiration` with the hint's journal nonce. The
  // reference the insert may give is returned to the cache at once.
  virtual void insert_inode(sollan_common::types::InodeIdV1 inode, vfs::InodeType inode_type,
                            vfs::InodeAttributes attributes, std::chrono::steady_clock::time_point expiration,
                            vfs::JournalNonce journal_nonce) = 0;
  // Clean file data that the server pushed, from the population source "hint".
  virtual void try_insert_file_data(sollan_common::types::InodeIdV1 inode,
                                    sollan_common::types::FileOffset offset,
                                    sollan_common::bytes::Bytes data) = 0;
  // A positive entry, clean for the directory cache's time-to-live, where the cache holds none valid now.
  virtual void insert_directory_entry(sollan_common::types::InodeIdV1 parent,
                                      sollan_common::types::DirectoryEntryName name,
                                      sollan_common::types::InodeIdV1 child) = 0;
};

// The delegation manager, as the connection handshake tells it of the delegation of the client's own
// directory.
class DelegationNotes {
 public:
  virtual ~DelegationNotes() = default;
  virtual void note_active_delegation_from_server(sollan_common::types::InodeIdV1 inode) = 0;
};

// A counted reference to a cache entry: while a commit carries it, the entry cannot be evicted. The
// commit only prints it.
class CacheEntryRef {
 public:
  virtual ~CacheEntryRef() = default;
  virtual void debug_fmt(std::string& out) const = 0;
};

inline void debug_fmt(std::string& out, const CacheEntryRef& reference) {
  reference.debug_fmt(out);
}

// One metadata transaction of the file-system layer: an optional namespace or attribute command and the
// attributes it sets.
class MetadataTransaction {
 public:
  virtual ~MetadataTransaction() = default;
  // The command the commit sends for this transaction.
  virtual boost::asio::awaitable<std::expected<::file_protocol::UnconditionalCommand, err::FileError>>
  into_wire() = 0;
  virtual void debug_fmt(std::string& out) const = 0;
};

inline void debug_fmt(std::string& out, const MetadataTransaction& transaction) {
  transaction.debug_fmt(out);
}

}  // namespace ostrel_client::service
