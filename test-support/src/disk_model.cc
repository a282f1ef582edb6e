/*
 * Keeps an in-memory model of a file system that is driven with protocol requests, then read back
 * and audited. Inodes live in inodes_ keyed by id. Each directory holds entries (name to inode and
 * offset) and a listing (offset to name), and each child carries back-pointers to the names that
 * reach it. Every public change validates first and only then calls step() and the low-level
 * helpers (make, add_entry, remove_entry, drop_link), so a refused request changes nothing.
 * Between begin_batch and end_batch, mutate, make, link_name and unlink_name record undo state so
 * a dropped batch rolls back. Request claims that contradict the model go to disagreements_, which
 * check_consistency reports.
 */
#include "ostrel_test_support/disk_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace ostrel_test_support {

namespace fp = file_protocol;

namespace {

// Wall-clock seconds since the epoch; make() uses it for all four timestamps of a new inode.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns back-pointers into a multiset of (parent, name) pairs so they compare with the names
// directories give an inode regardless of field order; duplicates still count twice.
std::multiset<std::pair<InodeId, std::string>> backpointers_of(const fp::InodeAttributes& attributes) {
  std::multiset<std::pair<InodeId, std::string>> out;
  for (const fp::InodeBackpointer& backpointer : attributes.backpointers()) {
    out.emplace(backpointer.parent_id(), backpointer.name());
  }
  return out;
}

// Falls back to the raw number so an invalid kind still shows up readably in a message.
std::string type_name(int type) {
  return fp::InodeType_IsValid(type) ? fp::InodeType_Name(static_cast<fp::InodeType>(type))
                                     : std::to_string(type);
}

bool valid_type(int type) {
  return fp::InodeType_IsValid(type);
}

}  // namespace

// Accepts a single path component: non-empty, not "." or "..", at most kMaxNameLength bytes, with
// no '/' and no NUL. Every path that adds an entry checks this first.
bool valid_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameLength &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Unix-style check that picks exactly one class of bits: owner if the uid matches, else group if
// the gid matches, else other. Every requested bit must be present, and the owner class wins even
// when others grant more. Example: mode 0750 for a group member who is not the owner gives (0750
// >> 3) & 7 = 5, so read and search pass and write fails.
bool permits(const fp::InodeAttributes& attributes, const Caller& caller, unsigned access) {
  const std::uint32_t mode = attributes.mode();
  if (caller.uid == 0) {
    // The superuser may do anything but run a file that nobody may run.
    if ((access & kSearchAccess) == 0 || attributes.inode_type() == fp::Directory) return true;
    // For a non-directory, search means execute, and root passes only if any execute bit is set:
    // mode 0644 fails, 0744 passes.
    return (mode & 0111) != 0;
  }
  std::uint32_t bits = mode & 7;
  if (caller.uid == attributes.uid()) {
    bits = (mode >> 6) & 7;
  } else if (caller.gid == attributes.gid()) {
    bits = (mode >> 3) & 7;
  }
  return (bits & access) == access;
}

// step() runs first so the root gets a journal position of its own. The root is made without
// add_entry, so it has no back-pointer, which check_consistency expects and list() relies on to
// report the root as its own "..".
DiskModel::DiskModel(ModelOptions options) {
  step();
  Inode& root = make(kRootInode, fp::Directory);
  root.attributes.set_nlink(2);
  root.attributes.set_mode(0755);
  root.attributes.set_size(4096);
  // open_client_directory later makes one subdirectory per client inside this optional directory.
  if (options.client_directory) clients_directory_ = add_directory(kRootInode, *options.client_directory);
}

// ---- Reading -----------------------------------------------------------------------------------------

const Inode* DiskModel::find(InodeId id) const {
  auto found = inodes_.find(id);
  return found == inodes_.end() ? nullptr : &found->second;
}

// Walks components from the root, splitting on '/' and skipping empty ones, so "", "/" and "//"
// give the root and "a//b/" equals "a/b". No permission checks apply. "." and ".." are looked up
// literally and, being invalid entry names, never match.
std::optional<InodeId> DiskModel::resolve(std::string_view path) const {
  InodeId current = kRootInode;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) continue;
    const Inode* directory = find(current);
    if (directory == nullptr) return std::nullopt;
    auto entry = directory->entries.find(name);
    if (entry == directory->entries.end()) return std::nullopt;
    current = entry->second.inode;
  }
  return current;
}

std::optional<InodeId> DiskModel::client_directory(ClientId client) const {
  auto found = client_directories_.find(client);
  // The map entry is kept after its inode is removed; a stale mapping just reads as absent.
  if (found == client_directories_.end() || find(found->second) == nullptr) return std::nullopt;
  return found->second;
}

// Renders the subtree at path depth first, one line per name: path, kind, size, then " -> target"
// for symbolic links and " nlink=N" for non-directories not linked exactly once. An unresolvable
// path gives an empty string.
std::string DiskModel::tree(std::string_view path) const {
  std::string out;
  const std::optional<InodeId> start = resolve(path);
  if (!start) return out;
  std::set<InodeId> seen;
  // Recursive lambda that receives itself as a parameter. seen stops descent into a directory
  // already expanded, so a cycle or a doubly named directory prints its line again but its
  // children only once, and the recursion ends.
  auto describe = [&](const std::string& path, InodeId id, auto& self) -> void {
    const Inode* inode = find(id);
    if (inode == nullptr) {
      out += fmt::format("{} -> missing inode {}\n", path, id);
      return;
    }
    out += fmt::format("{} {} {}", path, type_name(inode->type()), inode->attributes.size());
    if (inode->type() == fp::Symlink) out += fmt::format(" -> {}", inode->attributes.link_target());
    if (!inode->is_directory() && inode->attributes.nlink() != 1) {
      out += fmt::format(" nlink={}", inode->attributes.nlink());
    }
    out += '\n';
    if (!inode->is_directory() || !seen.insert(id).second) return;
    for (const auto& [name, entry] : inode->entries) {
      self(path == "/" ? "/" + name : path + "/" + name, entry.inode, self);
    }
  };
  // Normalises the first line's label: trailing slashes are trimmed down to one character and a
  // leading slash is added, so "a/b/" shows as "/a/b" and "" as "/".
  std::string start_path(path);
  while (start_path.size() > 1 && start_path.back() == '/') start_path.pop_back();
  if (start_path.empty() || start_path.front() != '/') start_path = fmt::format("/{}", start_path);
  describe(start_path, *start, describe);
  return out;
}

// Returns one message per broken rule, empty when all hold. It first inverts the directories into
// named (inode to the pairs naming it) and checks each inode against that. It then walks down from
// the root to find unreachable inodes and finally appends the recorded disagreements.
std::vector<std::string> DiskModel::check_consistency() const {
  std::vector<std::string> problems;
  const Inode* root = find(kRootInode);
  if (root == nullptr || !root->is_directory()) problems.push_back("root inode 1 is missing or no directory");

  // Who names each inode, from the directories' side.
  std::map<InodeId, std::multiset<std::pair<InodeId, std::string>>> named;
  for (const auto& [id, inode] : inodes_) {
    if (!inode.is_directory()) {
      if (!inode.entries.empty())
        problems.push_back(fmt::format("inode {} has entries but is no directory", id));
      continue;
    }
    // entries and listing are two views of the same names. Each entry's offset must be a listing
    // key mapping back to its name, below next_offset and not below kFirstEntryOffset, the range
    // list() treats as real entries.
    if (inode.listing.size() != inode.entries.size()) {
      problems.push_back(fmt::format("directory {} lists {} offsets for {} entries", id, inode.listing.size(),
                                     inode.entries.size()));
    }
    for (const auto& [name, entry] : inode.entries) {
      if (find(entry.inode) == nullptr) {
        problems.push_back(
            fmt::format("entry \"{}\" of directory {} names missing inode {}", name, id, entry.inode));
      }
      auto listed = inode.listing.find(entry.offset);
      if (listed == inode.listing.end() || listed->second != name || entry.offset >= inode.next_offset ||
          entry.offset < kFirstEntryOffset) {
        problems.push_back(
            fmt::format("entry \"{}\" of directory {} has a bad offset {}", name, id, entry.offset));
      }
      named[entry.inode].emplace(id, name);
    }
  }

  for (const auto& [id, inode] : inodes_) {
    const fp::InodeAttributes& attributes = inode.attributes;
    // Attributes carry their own id, which must equal the map key.
    if (attributes.inode_id() != id) {
      problems.push_back(fmt::format("inode {} carries the id {}", id, attributes.inode_id()));
    }
    if (!valid_type(attributes.inode_type()))
      problems.push_back(fmt::format("inode {} has no valid kind", id));
    // operator[] yields an empty set for an inode no entry names, which the orphan and nlink
    // checks below need.
    const auto& names = named[id];
    if (id == kRootInode) {
      if (!names.empty()) problems.push_back("the root is named by a directory entry");
    } else if (names.empty()) {
      problems.push_back(fmt::format("inode {} is an orphan: no entry names it", id));
    }
    // A directory is named by at most one entry and always has nlink 2, however many
    // subdirectories it holds. Its single back-pointer must lead to that entry's directory, which
    // list() reports as "..".
    if (inode.is_directory()) {
      if (id != kRootInode && names.size() > 1) {
        problems.push_back(fmt::format("directory {} is named by {} entries", id, names.size()));
      }
      if (attributes.nlink() != 2) {
        problems.push_back(fmt::format("directory {} has nlink {}, not 2", id, attributes.nlink()));
      }
      if (id != kRootInode && names.size() == 1) {
        const InodeId parent = names.begin()->first;
        const auto backpointers = backpointers_of(attributes);
        if (backpointers.size() != 1 || backpointers.begin()->first != parent) {
          problems.push_back(fmt::format("\"..\" of directory {} is not its parent {}", id, parent));
        }
      }
    } else if (attributes.nlink() != names.size()) {
      // Reached for non-directories whose nlink differs from the count of naming entries; two hard
      // links must give nlink 2.
      problems.push_back(
          fmt::format("inode {} has nlink {} but {} entries name it", id, attributes.nlink(), names.size()));
    }
    // Compared as multisets, so order does not matter, but each back-pointer must match one naming
    // entry exactly, parent and name.
    if (backpointers_of(attributes) != names) {
      problems.push_back(fmt::format("back-pointers of inode {} differ from the entries that name it", id));
    }
    if (inode.type() == fp::File && attributes.size() != inode.data.size()) {
      problems.push_back(
          fmt::format("file {} has size {} but {} bytes", id, attributes.size(), inode.data.size()));
    }
    if (inode.type() != fp::File && inode.data.size() != 0) {
      problems.push_back(fmt::format("inode {} holds bytes but is no file", id));
    }
    if (inode.type() == fp::Symlink && attributes.size() != attributes.link_target().size()) {
      problems.push_back(fmt::format("symbolic link {} has size {} for a target of {} bytes", id,
                                     attributes.size(), attributes.link_target().size()));
    }
  }

  // Everything hangs from the root; a directory cycle cut off from it shows here.
  std::set<InodeId> reached;
  // Iterative depth-first walk; reached.insert fails on a second visit, so cycles and hard links
  // are followed once.
  std::vector<InodeId> pending{kRootInode};
  while (!pending.empty()) {
    const InodeId id = pending.back();
    pending.pop_back();
    const Inode* inode = find(id);
    if (inode == nullptr || !reached.insert(id).second) continue;
    for (const auto& [name, entry] : inode->entries) pending.push_back(entry.inode);
  }
  for (const auto& [id, inode] : inodes_) {
    if (!reached.contains(id)) {
      problems.push_back(fmt::format("{} {} is unreachable from the root",
                                     inode.is_directory() ? "directory" : "inode", id));
    }
  }
  for (const auto& [id, holder] : delegations_) {
    if (find(id) == nullptr) problems.push_back(fmt::format("a delegation names missing inode {}", id));
  }
  for (InodeId id : immutable_) {
    if (find(id) == nullptr)
      problems.push_back(fmt::format("an immutable subtree names missing inode {}", id));
  }
  // Disagreements come last; undo_batch trims them back to the count saved when a batch began.
  problems.insert(problems.end(), disagreements_.begin(), disagreements_.end());
  return problems;
}

// ---- Queries ------------------------------------------------------------------------------------------

std::expected<InodeId, Status> DiskModel::lookup(InodeId parent, std::string_view name,
                                                 const std::optional<Caller>& caller) const {
  // Checks run in a fixed order: a missing parent is FileNotFound even for a bad name, and a
  // denied search hides whether the name is valid or exists. Permissions are skipped when no
  // caller is given.
  const Inode* directory = find(parent);
  if (directory == nullptr) return std::unexpected(fp::FileNotFound);
  if (!directory->is_directory()) return std::unexpected(fp::NotDirectory);
  if (caller && !permits(directory->attributes, *caller, kSearchAccess)) {
    return std::unexpected(fp::PermissionDenied);
  }
  if (!valid_entry_name(name)) return std::unexpected(fp::InvalidRequest);
  auto entry = directory->entries.find(name);
  if (entry == directory->entries.end()) return std::unexpected(fp::NoEntry);
  return entry->second.inode;
}

// Pages through a directory in offset order, the order names were linked. cursor is the offset to
// resume at; below kFirstEntryOffset it starts at the first real entry and also emits "." and ".."
// when at or below their offsets. verifier 0 skips the staleness check; otherwise it must equal
// listing_version, which moves whenever a name in the directory is linked or unlinked.
std::expected<ListingPage, Status> DiskModel::list(InodeId id, std::uint64_t cursor, std::uint64_t verifier,
                                                   std::size_t page_size, bool dot_entries,
                                                   const std::optional<Caller>& caller) const {
  const Inode* directory = find(id);
  if (directory == nullptr) return std::unexpected(fp::FileNotFound);
  if (!directory->is_directory()) return std::unexpected(fp::NotDirectory);
  if (caller && !permits(directory->attributes, *caller, kReadAccess)) {
    return std::unexpected(fp::PermissionDenied);
  }
  if (verifier != 0 && verifier != directory->listing_version) return std::unexpected(fp::DirectoryModified);
  if (cursor >= kFirstEntryOffset) {
    // A cursor at or past next_offset was never handed out and is malformed. A lower cursor whose
    // name has since been removed means the directory changed under the caller.
    if (cursor >= directory->next_offset) return std::unexpected(fp::InvalidRequest);
    if (!directory->listing.contains(cursor)) return std::unexpected(fp::DirectoryModified);
  }
  ListingPage page;
  page.verifier = directory->listing_version;
  // A page size of 0 acts as 1, so each call returns something when entries remain.
  page_size = std::max<std::size_t>(page_size, 1);
  // Fills up to page_size. The first entry that does not fit sets next_offset to its own offset,
  // and later calls do nothing, so the next request resumes exactly there. With nothing left over
  // next_offset stays empty, marking the last page. Example: page_size 2 with dot entries from the
  // start returns "." and ".." and points next_offset at the first real entry.
  auto add = [&](std::string_view name, InodeId inode, std::uint64_t offset) {
    if (page.next_offset) return;
    if (page.entries.size() == page_size) {
      page.next_offset = offset;
      return;
    }
    page.entries.push_back(ListedEntry{std::string(name), inode, offset});
  };
  if (dot_entries) {
    // ".." is the first back-pointer's parent, or the directory itself for the root, which has
    // none.
    const InodeId parent =
        directory->attributes.backpointers().empty() ? id : directory->attributes.backpointers(0).parent_id();
    if (cursor <= kDotOffset) add(".", id, kDotOffset);
    if (cursor <= kDotDotOffset) add("..", parent, kDotDotOffset);
  }
  for (auto it = directory->listing.lower_bound(cursor); it != directory->listing.end(); ++it) {
    // link_name, unlink_name and undo_batch change listing and entries together, so the name from
    // listing is found in entries.
    add(it->second, directory->entries.find(it->second)->second.inode, it->first);
  }
  return page;
}

// Only regular files are read. Directories get IsDirectory; other kinds, and lengths above
// kMaxReadLength, get InvalidRequest. These come before the permission check, so they are reported
// even to a caller without read access.
std::expected<std::string, Status> DiskModel::read(InodeId id, std::uint64_t offset, std::uint64_t length,
                                                   const std::optional<Caller>& caller) const {
  const Inode* inode = find(id);
  if (inode == nullptr) return std::unexpected(fp::FileNotFound);
  if (inode->is_directory()) return std::unexpected(fp::IsDirectory);
  if (inode->type() != fp::File || length > kMaxReadLength) return std::unexpected(fp::InvalidRequest);
  if (caller && !permits(inode->attributes, *caller, kReadAccess))
    return std::unexpected(fp::PermissionDenied);
  return inode->data.read(offset, length);
}

// No permission or delegation check, and any kind of inode may carry extended attributes.
std::expected<std::string, Status> DiskModel::get_xattr(InodeId id, std::string_view name) const {
  const Inode* inode = find(id);
  if (inode == nullptr) return std::unexpected(fp::FileNotFound);
  auto found = inode->xattrs.find(name);
  if (found == inode->xattrs.end()) return std::unexpected(fp::NoSuchXattr);
  return found->second;
}

// ---- Rules shared by changes --------------------------------------------------------------------------

std::set<InodeId> DiskModel::ancestors_or_self(InodeId id) const {
  // Collects id and everything above it by following every back-pointer, not just the first, so a
  // file linked from several directories gets all their ancestors. The set doubles as the visited
  // mark, ending the walk on cycles; a missing id is still included but adds no parents.
  std::set<InodeId> line;
  std::vector<InodeId> pending{id};
  while (!pending.empty()) {
    const InodeId current = pending.back();
    pending.pop_back();
    if (!line.insert(current).second) continue;
    if (const Inode* inode = find(current)) {
      for (const auto& backpointer : inode->attributes.backpointers())
        pending.push_back(backpointer.parent_id());
    }
  }
  return line;
}

// Gate for each client change. It refuses if any ancestor-or-self is immutable or carries a
// delegation held by another client. A strict actor must also hold a delegation somewhere on that
// line. Immutability is checked first, so it wins over a delegation conflict.
Status DiskModel::allowed(const Actor& actor, InodeId id) const {
  const std::set<InodeId> line = ancestors_or_self(id);
  for (InodeId above : line) {
    if (immutable_.contains(above)) return fp::ImmutableSubtreeConflict;
  }
  bool own = false;
  for (InodeId above : line) {
    auto delegation = delegations_.find(above);
    if (delegation == delegations_.end()) continue;
    if (delegation->second != actor.client) return fp::InodeDelegationUnavailable;
    own = true;
  }
  if (actor.strict && !own) return fp::InodeDelegationUnavailable;
  return fp::Ok;
}

// Shared front check for operations naming an entry in parent: parent must exist and be a
// directory, the name must be valid, and the actor must be allowed to change parent. After Ok,
// callers dereference find(parent) without a null check.
Status DiskModel::allowed_parent(const Actor& actor, InodeId parent, std::string_view name) const {
  const Inode* directory = find(parent);
  if (directory == nullptr) return fp::FileNotFound;
  if (!directory->is_directory()) return fp::NotDirectory;
  if (!valid_entry_name(name)) return fp::InvalidRequest;
  return allowed(actor, parent);
}

// Finds delegations of clients other than except that overlap id in either direction: the root is
// id or one of its ancestors, or id lies above the root. Each candidate costs its own ancestor
// walk.
std::vector<InodeId> DiskModel::overlapping_delegations(InodeId id, ClientId except) const {
  std::vector<InodeId> roots;
  const std::set<InodeId> line = ancestors_or_self(id);
  for (const auto& [root, holder] : delegations_) {
    if (holder == except) continue;
    if (line.contains(root) || ancestors_or_self(root).contains(id)) roots.push_back(root);
  }
  return roots;
}

// reserved_ maps the first id of each handed-out range to one past its last. upper_bound finds the
// first range starting after id; only the range before it can contain id. Example: with {100:
// 105}, id 104 is reservable unless used, while 99 and 105 are not.
bool DiskModel::reservable(InodeId id) const {
  auto range = reserved_.upper_bound(id);
  if (range == reserved_.begin()) return false;
  --range;
  return id < range->second && !used_.contains(id);
}

// A disagreement never refuses a request; it only shows up later in check_consistency.
void DiskModel::disagree(std::string text) {
  disagreements_.push_back(std::move(text));
}

// Records each mismatch between a request's view of an inode and the model. A claimed id of 0
// counts as no claim; kind, nlink and back-pointers are always compared. In create this runs after
// the inode is made and linked, so claims must already reflect the new name and its nlink.
void DiskModel::compare_claims(InodeId id, const Inode& inode, const fp::InodeAttributes& attributes,
                               std::string_view what) {
  if (attributes.inode_id() != 0 && attributes.inode_id() != id) {
    disagree(fmt::format("{} of inode {} names inode {}", what, id, attributes.inode_id()));
  }
  if (attributes.inode_type() != inode.type()) {
    disagree(fmt::format("{} of inode {} says {}, the file system has {}", what, id,
                         type_name(attributes.inode_type()), type_name(inode.type())));
  }
  if (attributes.nlink() != inode.attributes.nlink()) {
    disagree(fmt::format("{} of inode {} says nlink {}, the file system has {}", what, id, attributes.nlink(),
                         inode.attributes.nlink()));
  }
  if (backpointers_of(attributes) != backpointers_of(inode.attributes)) {
    disagree(fmt::format("{} of inode {} has back-pointers that differ from the file system's", what, id));
  }
}

// Copies only the fields a request may set. Id, kind, nlink and back-pointers stay as the model
// keeps them, so claims about those yield disagreements, never changes. Optional fields missing
// from the request are cleared.
void DiskModel::apply_attributes(InodeId id, Inode& inode, const fp::InodeAttributes& attributes) {
  fp::InodeAttributes& target = inode.attributes;
  target.set_mode(attributes.mode());
  target.set_uid(attributes.uid());
  target.set_gid(attributes.gid());
  target.set_ctime(attributes.ctime());
  target.set_mtime(attributes.mtime());
  target.set_atime(attributes.atime());
  target.set_btime(attributes.btime());
  if (attributes.has_link_target()) {
    target.set_link_target(attributes.link_target());
  } else {
    target.clear_link_target();
  }
  if (attributes.has_rdev()) {
    target.set_rdev(attributes.rdev());
  } else {
    target.clear_rdev();
  }
  *target.mutable_inlined_xattrs() = attributes.inlined_xattrs();
  target.set_semantics(attributes.semantics());
  target.set_owner_mode(attributes.owner_mode());
  target.set_subdirectory_delegations(attributes.subdirectory_delegations());
  // For a file the size drives the bytes: the data is resized first, recorded for undo inside a
  // batch, and the size attribute set after.
  if (inode.type() == fp::File) inode.data.resize(attributes.size(), data_undo(id));
  target.set_size(attributes.size());
}

// ---- Low-level changes ----------------------------------------------------------------------------------

std::uint64_t DiskModel::step() {
  // Each change gets a new journal position, except inside a batch, where every change shares
  // batch_position_. end_batch makes that the journal position only if the batch is kept.
  position_ = batch_position_ ? *batch_position_ : ++journal_;
  return position_;
}

void DiskModel::touch(Inode& inode) {
  // Stamps the inode with the current change's position, so callers run step() before touching.
  inode.journal = position_;
}

// Returns the inode for writing and saves a copy for undo on its first change in a batch. entries,
// listing and data are moved aside during the copy, so the snapshot holds them empty. Names are
// undone through entry_changes and bytes through FileData::Undo, and undo_batch moves the current
// containers back in. inodes_.at throws std::out_of_range for an unknown id.
Inode& DiskModel::mutate(InodeId id) {
  Inode& inode = inodes_.at(id);
  if (undo_ && !undo_->inodes.contains(id)) {
    auto entries = std::move(inode.entries);
    auto listing = std::move(inode.listing);
    FileData data = std::move(inode.data);
    undo_->inodes.emplace(id, inode);
    inode.entries = std::move(entries);
    inode.listing = std::move(listing);
    inode.data = std::move(data);
  }
  return inode;
}

// Returns the byte-change log of id for the open batch, or nullptr when no batch is open.
FileData::Undo* DiskModel::data_undo(InodeId id) {
  if (!undo_) return nullptr;
  mutate(id);  // undoing the batch puts the bytes back into the inode it saved
  return &undo_->data[id];
}

// Gives name the directory's next offset, which only increases, so later names list after earlier
// ones and link_name never reuses a removed offset. That is what lets list() detect a cursor left
// on a removed name. The undo record has no prior entry, so undo just removes the name. The name
// must be absent, since emplace keeps an existing entry.
void DiskModel::link_name(InodeId parent, Inode& directory, std::string_view name, InodeId child) {
  if (undo_) undo_->entry_changes.push_back(EntryChange{parent, std::string(name), std::nullopt});
  const std::uint64_t offset = directory.next_offset++;
  directory.entries.emplace(std::string(name), Entry{child, offset});
  directory.listing.emplace(offset, std::string(name));
}

// Records the entry as it was, offset included, so undo can put it back at its old listing
// position. The name must be present in directory.
void DiskModel::unlink_name(InodeId parent, Inode& directory, std::string_view name) {
  auto entry = directory.entries.find(name);
  if (undo_) undo_->entry_changes.push_back(EntryChange{parent, std::string(name), entry->second});
  directory.listing.erase(entry->second.offset);
  directory.entries.erase(entry);
}

// Creates or overwrites id with a fresh inode of the given kind, timestamps set to now and journal
// and listing_version at the current position. In a batch, try_emplace marks the id as absent
// before the batch unless it was already saved, so undo erases it. undo->used lets undo free the
// id in used_ again. nlink is left for add_entry to set.
Inode& DiskModel::make(InodeId id, fp::InodeType type) {
  if (undo_) {
    undo_->inodes.try_emplace(id, std::nullopt);
    undo_->used.insert(id);
  }
  used_.insert(id);
  Inode& inode = inodes_[id];
  inode = Inode{};
  const std::int64_t now = now_seconds();
  inode.attributes.set_inode_id(id);
  inode.attributes.set_inode_type(type);
  inode.attributes.set_ctime(now);
  inode.attributes.set_mtime(now);
  inode.attributes.set_atime(now);
  inode.attributes.set_btime(now);
  inode.listing_version = position_;
  touch(inode);
  return inode;
}

// Removes the inode together with any delegation rooted at it and any immutable mark on it. In a
// batch, mutate saves it first and its bytes are moved into that snapshot so undo restores them.
// For an inode made in the same batch the snapshot is empty and nothing is kept.
void DiskModel::erase(InodeId id) {
  mutate(id);
  auto erased = inodes_.find(id);
  if (undo_) {
    if (std::optional<Inode>& saved = undo_->inodes.at(id)) saved->data = std::move(erased->second.data);
  }
  inodes_.erase(erased);
  delegations_.erase(id);
  immutable_.erase(id);
}

// Links name in parent to child and adds the back-pointer on the child. A directory's nlink is set
// to 2, not incremented, matching check_consistency; other kinds gain one. The parent's
// listing_version moves so a listing in progress sees the change.
void DiskModel::add_entry(InodeId parent, std::string_view name, InodeId child) {
  Inode& directory = mutate(parent);
  link_name(parent, directory, name, child);
  directory.listing_version = position_;
  touch(directory);
  Inode& inode = mutate(child);
  auto& backpointer = *inode.attributes.add_backpointers();
  backpointer.set_name(std::string(name));
  backpointer.set_parent_id(parent);
  inode.attributes.set_nlink(inode.is_directory() ? 2 : inode.attributes.nlink() + 1);
  touch(inode);
}

// Undoes add_entry's naming only: removes the entry and the first back-pointer matching (parent,
// name). nlink is left to drop_link, which callers run next.
void DiskModel::remove_entry(InodeId parent, std::string_view name, InodeId child) {
  Inode& directory = mutate(parent);
  unlink_name(parent, directory, name);
  directory.listing_version = position_;
  touch(directory);
  Inode& inode = mutate(child);
  auto* backpointers = inode.attributes.mutable_backpointers();
  for (int i = 0; i < backpointers->size(); ++i) {
    if (backpointers->Get(i).parent_id() == parent && backpointers->Get(i).name() == name) {
      backpointers->DeleteSubrange(i, 1);
      break;
    }
  }
  touch(inode);
}

// Lowers nlink by one and erases the inode when none remain. Directories go straight to 0 because
// they hold one name, and an nlink of 0 stays 0 instead of wrapping. Example: a file at nlink 2
// lives on at 1; at 1 it is erased.
void DiskModel::drop_link(InodeId child) {
  Inode& inode = mutate(child);
  const std::uint32_t links =
      inode.is_directory() || inode.attributes.nlink() == 0 ? 0 : inode.attributes.nlink() - 1;
  inode.attributes.set_nlink(links);
  if (links == 0) erase(child);
}

// ---- Changes ----------------------------------------------------------------------------------------------

Status DiskModel::create(const Actor& actor, const std::optional<Caller>& caller, InodeId parent,
                         std::string_view name, InodeId id, fp::InodeType type,
                         const fp::InodeAttributes& attributes) {
  // Makes an inode at a reserved id and links it under name. Every check precedes step(), so a
  // refusal changes neither the model nor the journal. Unix permission (write and search on
  // parent) is checked only when a caller is given, and the id must be reserved and unused.
  const Inode* directory = find(parent);
  if (directory == nullptr) return fp::FileNotFound;
  if (!directory->is_directory()) return fp::NotDirectory;
  if (!valid_entry_name(name)) return fp::InvalidRequest;
  if (caller && !permits(directory->attributes, *caller, kWriteAccess | kSearchAccess))
    return fp::PermissionDenied;
  if (const Status status = allowed(actor, parent); status != fp::Ok) return status;
  if (directory->entries.contains(name)) return fp::FileExists;
  if (!reservable(id) || !valid_type(type)) return fp::InvalidRequest;
  // A file's claimed size becomes its byte length in apply_attributes, so it is bounded here.
  if (type == fp::File && attributes.size() > kMaxFileSize) return fp::InvalidRequest;
  step();
  make(id, type);
  add_entry(parent, name, id);
  Inode& made = mutate(id);
  compare_claims(id, made, attributes, "CreateInode");
  apply_attributes(id, made, attributes);
  return fp::Ok;
}

// With create_type, makes a new inode at a reserved id and links it, giving a new directory size
// 4096. Without it, adds another name to an existing non-directory that the actor must also be
// allowed to change. Hard links to directories get PermissionDenied.
Status DiskModel::link(const Actor& actor, InodeId parent, std::string_view name, InodeId target,
                       std::optional<fp::InodeType> create_type) {
  if (const Status status = allowed_parent(actor, parent, name); status != fp::Ok) return status;
  // allowed_parent returned Ok, so find(parent) is non-null.
  if (find(parent)->entries.contains(name)) return fp::FileExists;
  if (create_type) {
    if (!reservable(target) || !valid_type(*create_type)) return fp::InvalidRequest;
  } else {
    const Inode* inode = find(target);
    if (inode == nullptr) return fp::FileNotFound;
    if (inode->is_directory()) return fp::PermissionDenied;
    if (const Status status = allowed(actor, target); status != fp::Ok) return status;
  }
  step();
  if (create_type) {
    Inode& made = make(target, *create_type);
    if (made.is_directory()) made.attributes.set_size(4096);
  }
  add_entry(parent, name, target);
  return fp::Ok;
}

// Removes one name, and a directory only when empty. A directory always counts as its last link,
// other kinds when nlink is at most 1. Claims about the child's id, kind and last-link status are
// compared before the change and recorded, not enforced.
Status DiskModel::unlink(const Actor& actor, InodeId parent, std::string_view name,
                         const UnlinkClaims& claims) {
  if (const Status status = allowed_parent(actor, parent, name); status != fp::Ok) return status;
  const Inode& directory = *find(parent);
  auto entry = directory.entries.find(name);
  if (entry == directory.entries.end()) return fp::NoEntry;
  const InodeId child = entry->second.inode;
  const Inode& inode = *find(child);
  if (const Status status = allowed(actor, child); status != fp::Ok) return status;
  if (inode.is_directory() && !inode.entries.empty()) return fp::NotEmpty;
  const bool last = inode.is_directory() || inode.attributes.nlink() <= 1;
  if (claims.inode && *claims.inode != child) {
    disagree(fmt::format("UnlinkInode of \"{}\" in {} names inode {}, the entry names {}", name, parent,
                         *claims.inode, child));
  }
  if (claims.inode_type && *claims.inode_type != inode.type()) {
    disagree(fmt::format("UnlinkInode of \"{}\" in {} says {}, the file system has {}", name, parent,
                         type_name(*claims.inode_type), type_name(inode.type())));
  }
  if (claims.is_last_link && *claims.is_last_link != last) {
    disagree(fmt::format("UnlinkInode of \"{}\" in {} says is_last_link {}, the file system has {}", name,
                         parent, *claims.is_last_link, last));
  }
  step();
  remove_entry(parent, name, child);
  // Entry first, then the count; drop_link erases the inode once it reaches 0.
  drop_link(child);
  return fp::Ok;
}

// Moves or renames an entry, possibly replacing what new_name names. Both parents, the moved inode
// and any replaced inode must pass allowed, and claims are compared before any state changes. The
// moved name gets a fresh offset, so it lists after existing names even when renamed within one
// directory.
Status DiskModel::rename(const Actor& actor, InodeId old_parent, std::string_view old_name,
                         InodeId new_parent, std::string_view new_name, const RenameClaims& claims) {
  if (const Status status = allowed_parent(actor, old_parent, old_name); status != fp::Ok) return status;
  if (const Status status = allowed_parent(actor, new_parent, new_name); status != fp::Ok) return status;
  const Inode& from = *find(old_parent);
  auto source = from.entries.find(old_name);
  if (source == from.entries.end()) return fp::NoEntry;
  const InodeId child = source->second.inode;
  const Inode& moved = *find(child);
  if (const Status status = allowed(actor, child); status != fp::Ok) return status;
  if (claims.child && *claims.child != child) {
    disagree(fmt::format("RenameInode of \"{}\" in {} names inode {}, the entry names {}", old_name,
                         old_parent, *claims.child, child));
  }
  if (claims.child_type && *claims.child_type != moved.type()) {
    disagree(fmt::format("RenameInode of \"{}\" in {} says {}, the file system has {}", old_name, old_parent,
                         type_name(*claims.child_type), type_name(moved.type())));
  }
  const Inode& to = *find(new_parent);
  auto target = to.entries.find(new_name);
  std::optional<InodeId> clobbered;
  if (target != to.entries.end()) clobbered = target->second.inode;
  // Another name of the same inode: nothing to do, as rename(2) does.
  if (clobbered == child) return fp::Ok;
  // A directory cannot move into itself or below itself. Example: moving a into its child b fails
  // because ancestors_or_self(b) contains a.
  if (moved.is_directory() && ancestors_or_self(new_parent).contains(child)) return fp::InvalidRequest;
  // Kinds must match as in rename(2): a directory replaces only an empty directory, a
  // non-directory only a non-directory.
  if (clobbered) {
    const Inode& replaced = *find(*clobbered);
    if (const Status status = allowed(actor, *clobbered); status != fp::Ok) return status;
    if (moved.is_directory() && !replaced.is_directory()) return fp::NotDirectory;
    if (!moved.is_directory() && replaced.is_directory()) return fp::IsDirectory;
    if (replaced.is_directory() && !replaced.entries.empty()) return fp::NotEmpty;
  }
  // The replaced inode's kind and last-link status are compared only when the request agrees on
  // what is replaced.
  if (claims.clobbered != clobbered) {
    disagree(fmt::format("RenameInode to \"{}\" in {} says it replaces {}, the file system has {}", new_name,
                         new_parent, claims.clobbered ? std::to_string(*claims.clobbered) : "nothing",
                         clobbered ? std::to_string(*clobbered) : "nothing"));
  } else if (clobbered) {
    const Inode& replaced = *find(*clobbered);
    const bool final_link = replaced.is_directory() || replaced.attributes.nlink() <= 1;
    if (claims.clobbered_type && *claims.clobbered_type != replaced.type()) {
      disagree(
          fmt::format("RenameInode to \"{}\" in {} says the replaced inode is {}, the file system has {}",
                      new_name, new_parent, type_name(*claims.clobbered_type), type_name(replaced.type())));
    }
    if (claims.clobbered_is_final_link && *claims.clobbered_is_final_link != final_link) {
      disagree(
          fmt::format("RenameInode to \"{}\" in {} says clobbered_is_final_link {}, the file system has {}",
                      new_name, new_parent, *claims.clobbered_is_final_link, final_link));
    }
  }
  step();
  // The replaced name goes first, so link_name can insert new_name; emplace would otherwise keep
  // the old entry.
  if (clobbered) {
    remove_entry(new_parent, new_name, *clobbered);
    drop_link(*clobbered);
  }
  {
    Inode& directory = mutate(old_parent);
    unlink_name(old_parent, directory, old_name);
    directory.listing_version = position_;
    touch(directory);
  }
  {
    Inode& directory = mutate(new_parent);
    link_name(new_parent, directory, new_name, child);
    directory.listing_version = position_;
    touch(directory);
  }
  // Only the back-pointer for the old name is rewritten; other hard links keep theirs and nlink
  // does not change.
  Inode& inode = mutate(child);
  for (auto& backpointer : *inode.attributes.mutable_backpointers()) {
    if (backpointer.parent_id() == old_parent && backpointer.name() == old_name) {
      backpointer.set_parent_id(new_parent);
      backpointer.set_name(std::string(new_name));
      break;
    }
  }
  touch(inode);
  return fp::Ok;
}

// Passes offset, prepend_zeroes and data to FileData::write, then resizes to new_size when given.
// Only regular files are accepted, every bound is checked before step(), and the size attribute is
// taken from the bytes afterwards.
Status DiskModel::write(const Actor& actor, InodeId id, std::uint64_t offset, std::uint64_t prepend_zeroes,
                        std::string_view data, std::optional<std::uint64_t> new_size) {
  const Inode* file = find(id);
  if (file == nullptr) return fp::FileNotFound;
  if (file->is_directory()) return fp::IsDirectory;
  if (file->type() != fp::File) return fp::InvalidRequest;
  if (const Status status = allowed(actor, id); status != fp::Ok) return status;
  // Each term is bounded alone before they are summed, and the sum must also stay within
  // kMaxFileSize.
  if (offset > kMaxFileSize || prepend_zeroes > kMaxFileSize || data.size() > kMaxFileSize ||
      offset + prepend_zeroes + data.size() > kMaxFileSize || new_size.value_or(0) > kMaxFileSize) {
    return fp::InvalidRequest;
  }
  step();
  Inode& inode = mutate(id);
  FileData::Undo* undo = data_undo(id);
  inode.data.write(offset, prepend_zeroes, data, undo);
  // Without new_size the length left by the write is kept.
  inode.data.resize(new_size.value_or(inode.data.size()), undo);
  inode.attributes.set_size(inode.data.size());
  touch(inode);
  return fp::Ok;
}

// Same comparison and copy as create's attribute step, for any kind of inode; only a file's size
// is bounded.
Status DiskModel::set_attributes(const Actor& actor, InodeId id, const fp::InodeAttributes& attributes) {
  const Inode* inode = find(id);
  if (inode == nullptr) return fp::FileNotFound;
  if (const Status status = allowed(actor, id); status != fp::Ok) return status;
  if (inode->type() == fp::File && attributes.size() > kMaxFileSize) return fp::InvalidRequest;
  step();
  Inode& changed = mutate(id);
  compare_claims(id, changed, attributes, "SetAttributes");
  apply_attributes(id, changed, attributes);
  touch(changed);
  return fp::Ok;
}

// Inserts or replaces one extended attribute. An empty name is InvalidRequest; an over-long name
// or value is XattrInvalid. Only allowed() gates it, with no Unix permission check.
Status DiskModel::set_xattr(const Actor& actor, InodeId id, std::string_view name, std::string_view value) {
  if (find(id) == nullptr) return fp::FileNotFound;
  if (const Status status = allowed(actor, id); status != fp::Ok) return status;
  if (name.empty()) return fp::InvalidRequest;
  if (name.size() > kMaxXattrNameLength || value.size() > kMaxXattrValueLength) return fp::XattrInvalid;
  step();
  Inode& inode = mutate(id);
  inode.xattrs.insert_or_assign(std::string(name), std::string(value));
  touch(inode);
  return fp::Ok;
}

// Removing an absent name still succeeds, advances the journal and stamps the inode.
Status DiskModel::remove_xattr(const Actor& actor, InodeId id, std::string_view name) {
  if (find(id) == nullptr) return fp::FileNotFound;
  if (const Status status = allowed(actor, id); status != fp::Ok) return status;
  step();
  Inode& inode = mutate(id);
  if (auto found = inode.xattrs.find(name); found != inode.xattrs.end()) inode.xattrs.erase(found);
  touch(inode);
  return fp::Ok;
}

// ---- Delegations, immutable subtrees, ids -------------------------------------------------------------

Status DiskModel::checkout(ClientId client, InodeId id, bool force) {
  // Grants client a delegation rooted at id. It is refused under an immutable subtree, and refused
  // when another client's delegation overlaps unless force, in which case grant_delegation revokes
  // those. The client's own overlapping delegations stay.
  if (find(id) == nullptr) return fp::FileNotFound;
  for (InodeId above : ancestors_or_self(id)) {
    if (immutable_.contains(above)) return fp::ImmutableSubtreeConflict;
  }
  const std::vector<InodeId> conflicts = overlapping_delegations(id, client);
  if (!conflicts.empty() && !force) return fp::InodeDelegationUnavailable;
  grant_delegation(client, id);
  return fp::Ok;
}

// Drops overlapping delegations of other clients, then records this one; an existing delegation at
// id is replaced whoever held it.
void DiskModel::grant_delegation(ClientId client, InodeId id) {
  for (InodeId root : overlapping_delegations(id, client)) delegations_.erase(root);
  delegations_[id] = client;
}

// Releasing a delegation that does not exist succeeds; releasing another client's is refused.
Status DiskModel::checkin(ClientId client, InodeId id) {
  auto delegation = delegations_.find(id);
  if (delegation == delegations_.end()) return fp::Ok;
  if (delegation->second != client) return fp::InodeDelegationUnavailable;
  delegations_.erase(delegation);
  return fp::Ok;
}

// Returns how many delegations the client held, all now dropped.
std::uint32_t DiskModel::checkin_all(ClientId client) {
  return static_cast<std::uint32_t>(
      std::erase_if(delegations_, [client](const auto& delegation) { return delegation.second == client; }));
}

// Returns the existing directory while it is present. Otherwise it makes one named by the client
// number in decimal under the clients directory, with an id from its own counter rather than the
// reserved ranges. Gives nullopt when there is no clients directory or the name is taken.
std::optional<InodeId> DiskModel::open_client_directory(ClientId client) {
  if (const auto made = client_directory(client)) return made;
  const Inode* parent = clients_directory_ ? find(*clients_directory_) : nullptr;
  const std::string name = std::to_string(client);
  if (parent == nullptr || !parent->is_directory() || parent->entries.contains(name)) return std::nullopt;
  const InodeId id = next_client_directory_id_++;
  step();
  Inode& directory = make(id, fp::Directory);
  directory.attributes.set_mode(0755);
  directory.attributes.set_size(4096);
  add_entry(*clients_directory_, name, id);
  client_directories_.insert_or_assign(client, id);
  return id;
}

// The calling client's own delegations do not block the mark. Once set, allowed() and checkout
// refuse changes anywhere below id.
Status DiskModel::set_immutable(ClientId client, InodeId id) {
  if (find(id) == nullptr) return fp::FileNotFound;
  if (!overlapping_delegations(id, client).empty()) return fp::InodeDelegationUnavailable;
  immutable_.insert(id);
  return fp::Ok;
}

void DiskModel::set_mutable(InodeId id) {
  immutable_.erase(id);
}

// Hands out count consecutive ids from next_id_ as a half-open range in reserved_, merging it into
// the last range when they touch. Example: with next_id_ 100, reserve(5) returns 100 with [100,
// 105); reserve(3) then returns 105 and widens it to [100, 108).
std::expected<InodeId, Status> DiskModel::reserve(std::uint64_t count) {
  if (count == 0 || count > kMaxReservation) return std::unexpected(fp::InvalidRequest);
  const InodeId first = next_id_;
  next_id_ += count;
  if (!reserved_.empty() && std::prev(reserved_.end())->second == first) {
    std::prev(reserved_.end())->second = next_id_;
  } else {
    reserved_.emplace(first, next_id_);
  }
  return first;
}

// Moves the journal without changing any inode; inside a batch it returns the shared batch
// position.
std::uint64_t DiskModel::advance_journal() {
  return step();
}

// ---- Batches ----------------------------------------------------------------------------------------------

std::uint64_t DiskModel::batch_saved_data_bytes() const {
  // Bytes the open batch keeps for undoing data: the bytes of inodes erased in the batch plus each
  // file's recorded byte changes. Gives 0 with no batch open.
  if (!undo_) return 0;
  std::uint64_t bytes = 0;
  for (const auto& [id, saved] : undo_->inodes) bytes += saved ? saved->data.stored_bytes() : 0;
  for (const auto& [id, changes] : undo_->data) bytes += changes.saved_bytes();
  return bytes;
}

// Batches do not nest. Delegations and immutable marks are snapshotted whole and disagreements by
// count, and every step() inside returns journal_ + 1.
void DiskModel::begin_batch() {
  if (undo_) throw std::logic_error("a batch is open already");
  undo_.emplace(Undo{{}, {}, {}, delegations_, immutable_, {}, disagreements_.size()});
  batch_position_ = journal_ + 1;
}

// undo_ is cleared before rolling back, so the rollback records nothing. Keeping sets the journal
// to the batch position even if nothing changed; dropping leaves it as before the batch. Returns
// the resulting journal position.
std::uint64_t DiskModel::end_batch(bool keep) {
  if (!undo_) throw std::logic_error("no batch is open");
  Undo undo = std::move(*undo_);
  undo_.reset();
  if (keep) {
    journal_ = *batch_position_;
  } else {
    undo_batch(std::move(undo));
  }
  batch_position_.reset();
  return journal_;
}

// Restored inodes also get back their own journal stamps and listing_version, since mutate saved
// those with the rest.
void DiskModel::undo_batch(Undo undo) {
  // Every saved inode back, with the entries its directory has now (an inode removed in the batch had
  // none left); then the entries' changes undone, the last first.
  for (auto& [id, saved] : undo.inodes) {
    // No snapshot means the inode was made in the batch.
    if (!saved) {
      inodes_.erase(id);
      continue;
    }
    if (auto current = inodes_.find(id); current != inodes_.end()) {
      saved->entries = std::move(current->second.entries);
      saved->listing = std::move(current->second.listing);
      saved->data = std::move(current->second.data);
    }
    // Byte changes are reverted on the data just moved back in; for an erased inode that data came
    // from erase().
    if (auto changes = undo.data.find(id); changes != undo.data.end()) {
      saved->data.restore(std::move(changes->second));
    }
    inodes_.insert_or_assign(id, std::move(*saved));
  }
  for (auto change = undo.entry_changes.rbegin(); change != undo.entry_changes.rend(); ++change) {
    auto directory = inodes_.find(change->directory);
    if (directory == inodes_.end()) continue;  // made in the batch
    Inode& inode = directory->second;
    // Whatever currently holds the name is removed, then the earlier entry, if any, returns at its
    // old offset. Applied newest first, this rewinds each name step by step.
    if (auto entry = inode.entries.find(change->name); entry != inode.entries.end()) {
      inode.listing.erase(entry->second.offset);
      inode.entries.erase(entry);
    }
    if (change->before) {
      inode.entries.emplace(change->name, *change->before);
      inode.listing.emplace(change->before->offset, change->name);
    }
  }
  delegations_ = std::move(undo.delegations);
  immutable_ = std::move(undo.immutable);
  // Ids made in the batch count as unused again.
  for (InodeId id : undo.used) used_.erase(id);
  disagreements_.resize(undo.disagreements);
}

// ---- Seeding
// ------------------------------------------------------------------------------------------------

InodeId DiskModel::seed(InodeId parent, std::string_view name, InodeId id, fp::InodeType type) {
  // Setup path that skips permissions, delegations and reservations and throws
  // std::invalid_argument on a bad parent, name or id. id 0 picks next_id_. An explicit id must be
  // neither used nor inside a reserved range still open, and next_id_ moves past it so later
  // reservations cannot collide. Example: seeding id 50 with next_id_ 10 sets next_id_ to 51.
  const Inode* directory = find(parent);
  if (directory == nullptr || !directory->is_directory()) {
    throw std::invalid_argument(fmt::format("inode {} is no directory", parent));
  }
  if (!valid_entry_name(name)) throw std::invalid_argument(fmt::format("\"{}\" is no entry name", name));
  if (directory->entries.contains(name)) {
    throw std::invalid_argument(fmt::format("\"{}\" exists in directory {}", name, parent));
  }
  if (id == 0) id = next_id_;
  if (used_.contains(id) || reservable(id))
    throw std::invalid_argument(fmt::format("inode id {} is taken", id));
  next_id_ = std::max(next_id_, id + 1);
  step();
  make(id, type);
  add_entry(parent, name, id);
  return id;
}

// Seeded directories get mode 0755 and size 4096, like the root.
InodeId DiskModel::add_directory(InodeId parent, std::string_view name, InodeId id) {
  id = seed(parent, name, id, fp::Directory);
  Inode& directory = inodes_.at(id);
  directory.attributes.set_mode(0755);
  directory.attributes.set_size(4096);
  return id;
}

// Oversized data is rejected before seed, so nothing is created or linked.
InodeId DiskModel::add_file(InodeId parent, std::string_view name, std::string data, InodeId id) {
  if (data.size() > kMaxFileSize) throw std::invalid_argument("file too large");
  id = seed(parent, name, id, fp::File);
  Inode& file = inodes_.at(id);
  file.attributes.set_mode(0644);
  file.attributes.set_size(data.size());
  file.data = FileData(data);
  return id;
}

// Size equals the target's length, which check_consistency requires of symbolic links.
InodeId DiskModel::add_symlink(InodeId parent, std::string_view name, std::string_view target, InodeId id) {
  id = seed(parent, name, id, fp::Symlink);
  Inode& link = inodes_.at(id);
  link.attributes.set_mode(0777);
  link.attributes.set_link_target(std::string(target));
  link.attributes.set_size(target.size());
  return id;
}

// Mutable access that skips mutate and touch, so changes through it are neither rolled back by a
// dropped batch nor stamped with a journal position.
Inode* DiskModel::unchecked(InodeId id) {
  auto found = inodes_.find(id);
  return found == inodes_.end() ? nullptr : &found->second;
}

// Seeding counterpart of set_xattr with no delegation or length checks; it throws for a missing
// inode and goes through mutate, so a dropped batch undoes it.
void DiskModel::add_xattr(InodeId id, std::string_view name, std::string value) {
  if (find(id) == nullptr) throw std::invalid_argument(fmt::format("no inode {}", id));
  step();
  Inode& inode = mutate(id);
  inode.xattrs.insert_or_assign(std::string(name), std::move(value));
  touch(inode);
}

}  // namespace ostrel_test_support
