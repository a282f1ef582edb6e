// Random creates, unlinks, renames and syncs in a few delegated directories, each outcome checked against
// a model of the namespace, lookups checked against it as the run goes, and after the final sync the
// server's tree and its consistency check. Seeded and bounded: a failure names its seed and step.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "operations_namespace_fixture.h"
#include "ostrel_test_support/run.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;

// uid 0 and gid 0. The chmod steps run as this caller, so their permission checks pass whoever
// owns the directory.
constexpr sollan_common::types::UnixUserV1 kRoot{0, 0};
// Every seed in the release build. The sanitizer builds run about forty times slower, so they take the
// first eight, among them seed 7, whose moves reach the server in an order it refuses whenever moves of
// directories across parents are not committed in the order they were made.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kDirectoryMoveSeeds = 8;
#else
// Number of seeds in the directory-move test, counted from 1. The other random test always runs
// 16.
constexpr std::uint32_t kDirectoryMoveSeeds = 24;
#endif

// The namespace as it should be: directories by inode, with their entries, and each inode's kind.
class NamespaceModel {
 public:
  NamespaceModel() {
    // The model starts with /w alone: a directory that is empty, with no parent link. Because of
    // that, within() stops when it reaches it.
    directories_[kDelegated];
    is_directory_[kDelegated] = true;
  }

  std::vector<std::uint64_t> directories() const {
    // The ids come in ascending order because directories_ is a std::map. Picking by index from
    // this list therefore picks the same directory for the same seed on every run.
    std::vector<std::uint64_t> ids;
    for (const auto& [directory, entries] : directories_) ids.push_back(directory);
    return ids;
  }
  std::optional<std::uint64_t> find(std::uint64_t directory, const std::string& entry) const {
    // at() throws for a directory the model does not hold. Callers pass only ids that came from
    // directories() or from a directory's own entries.
    const auto& entries = directories_.at(directory);
    const auto found = entries.find(entry);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }

  std::string create(std::uint64_t directory, const std::string& entry, bool is_directory,
                     std::optional<std::uint64_t> made) {
    // A taken name fails first. If the client's create failed for any other reason, made is empty
    // and the model answers "ok", which does not match the client's error, so the assertion
    // reports it.
    if (find(directory, entry)) return "FileExists";
    if (!made) return "ok";
    directories_[directory][entry] = *made;
    is_directory_[*made] = is_directory;
    if (is_directory) {
      // A new directory gets an empty entry map, which also makes it selectable by pick_directory.
      // It also gets a parent link, which within() follows.
      directories_[*made];
      parents_[*made] = directory;
    }
    return "ok";
  }

  std::string unlink(std::uint64_t directory, const std::string& entry) {
    const auto child = find(directory, entry);
    if (!child) return "NoSuchFile";
    // A directory that still has entries is refused. forget() depends on this, because it drops
    // only the directory's own map.
    if (non_empty_directory(*child)) return "DirectoryNotEmpty";
    forget(directory, entry);
    return "ok";
  }

  std::string rename(std::uint64_t old_parent, const std::string& old_name, std::uint64_t new_parent,
                     const std::string& new_name) {
    const auto moved = find(old_parent, old_name);
    // Renaming a name onto itself succeeds without changes if the name exists.
    if (old_parent == new_parent && old_name == new_name) return moved ? "ok" : "NoSuchFile";
    const auto replaced = find(new_parent, new_name);
    // Two names for the same inode: the rename is a no-op that succeeds.
    if (moved && replaced && *moved == *replaced) return "ok";
    // The order of these checks sets which error wins when several apply, and it must match the
    // client's. For example, a missing source replacing a non-empty directory yields
    // DirectoryNotEmpty, not NoSuchFile.
    if (replaced && non_empty_directory(*replaced)) return "DirectoryNotEmpty";
    if (!moved) return "NoSuchFile";
    if (replaced && is_directory_.at(*moved) && !is_directory_.at(*replaced)) return "NotDirectory";
    if (replaced && !is_directory_.at(*moved) && is_directory_.at(*replaced)) return "IsADirectory";
    // A directory cannot be moved into itself or below itself. For example, moving directory 40
    // into 40 gives within(40, 40), which is true.
    if (is_directory_.at(*moved) && within(new_parent, *moved)) return "InvalidArguments";
    if (replaced) forget(new_parent, new_name);
    // Erasing the old name before inserting the new one keeps a move within one directory correct.
    // With the order reversed, a rename such as 21/a to 21/b would then erase the name just
    // written if the two names were equal. That case already returned above.
    directories_[old_parent].erase(old_name);
    directories_[new_parent][new_name] = *moved;
    if (is_directory_.at(*moved)) parents_[*moved] = new_parent;
    return "ok";
  }

  // Every directory's entry, as (parent, name).
  std::vector<std::pair<std::uint64_t, std::string>> directory_entries() const {
    // Only entries whose child is a directory are listed. These are the candidates for the moves
    // in run_directory_moves_seed.
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (const auto& [directory, entries] : directories_) {
      for (const auto& [entry, child] : entries) {
        if (is_directory_.at(child)) found.emplace_back(directory, entry);
      }
    }
    return found;
  }

  // As the file server's tree shows /w.
  std::string tree() const {
    std::string out;
    // Files are listed with size 0 because every file here is created empty. Directories are
    // listed with size 4096.
    describe("/w", kDelegated, out);
    return out;
  }

 private:
  bool non_empty_directory(std::uint64_t inode) const {
    return is_directory_.at(inode) && !directories_.at(inode).empty();
  }
  bool within(std::uint64_t directory, std::uint64_t ancestor) const {
    // The walk climbs parents_ from directory until it meets ancestor, or reaches /w, which has no
    // parent link. parents_ forms no cycles because of the check at 466.
    for (std::uint64_t current = directory;;) {
      if (current == ancestor) return true;
      const auto parent = parents_.find(current);
      if (parent == parents_.end()) return false;
      current = parent->second;
    }
  }
  void forget(std::uint64_t directory, const std::string& entry) {
    // Only called for names that exist, and only for children that are empty directories or files.
    // Erasing the child's map and parent link therefore leaves no descendants behind.
    const std::uint64_t child = directories_[directory][entry];
    directories_[directory].erase(entry);
    if (is_directory_.at(child)) {
      directories_.erase(child);
      parents_.erase(child);
    }
  }
  void describe(const std::string& path, std::uint64_t directory, std::string& out) const {
    out += path + " Directory 4096\n";
    // Entries come out in byte order of their names, because the inner map is a std::map.
    for (const auto& [entry, child] : directories_.at(directory)) {
      if (is_directory_.at(child)) {
        describe(path + "/" + entry, child, out);
      } else {
        out += path + "/" + entry + " File 0\n";
      }
    }
  }

  // Each directory's entries, name to child inode. A directory is in this map exactly when it is
  // reachable.
  std::map<std::uint64_t, std::map<std::string, std::uint64_t>> directories_;
  // The parent of each directory other than /w. within() walks it upward.
  std::map<std::uint64_t, std::uint64_t> parents_;
  // The kind of every inode the model has made. It is never erased, so it also covers inodes that
  // were removed.
  std::map<std::uint64_t, bool> is_directory_;
};

void run_seed(std::uint32_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  NamespaceWorld world;
  world.delegate();
  NamespaceModel model;
  std::mt19937 random(seed);
  const std::vector<std::string> names{"a", "b", "c", "d"};
  // With only four names, collisions are frequent. That is what exercises FileExists, replacing
  // renames and the no-op cases.
  const auto pick_name = [&] { return names[random() % names.size()]; };
  const auto pick_directory = [&] {
    const std::vector<std::uint64_t> directories = model.directories();
    return directories[random() % directories.size()];
  };

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // The split out of 100: 0–11 mkdir, 12–34 file create, 35–59 unlink, 60–91 rename, 92–99 sync.
    const unsigned choice = random() % 100;
    if (choice < 35) {
      const std::uint64_t directory = pick_directory();
      const std::string entry = pick_name();
      const bool is_directory = choice < 12;
      auto created = world.create(directory, entry, is_directory ? vfs::InodeType::Directory : vfs::InodeType::File);
      const std::optional<std::uint64_t> made =
          created ? std::optional<std::uint64_t>(created->first.value) : std::nullopt;
      ASSERT_EQ(outcome(created), model.create(directory, entry, is_directory, made))
          << "create " << directory << "/" << entry;
    } else if (choice < 60) {
      const std::uint64_t directory = pick_directory();
      const std::string entry = pick_name();
      ASSERT_EQ(outcome(world.unlink(directory, entry)), model.unlink(directory, entry))
          << "unlink " << directory << "/" << entry;
    } else if (choice < 92) {
      const std::uint64_t old_parent = pick_directory();
      const std::uint64_t new_parent = pick_directory();
      const std::string old_name = pick_name();
      const std::string new_name = pick_name();
      ASSERT_EQ(outcome(world.rename(old_parent, old_name, new_parent, new_name)),
                model.rename(old_parent, old_name, new_parent, new_name))
          << "rename " << old_parent << "/" << old_name << " -> " << new_parent << "/" << new_name;
    } else {
      // A sync at a random point must always succeed. It commits the local changes made so far to
      // the server.
      ASSERT_EQ(outcome(world.sync()), "ok");
    }
    // After every step, one random name is checked against the model. This makes the lookup paths
    // cover both dirty local entries and committed ones.
    const std::uint64_t directory = pick_directory();
    const std::string entry = pick_name();
    const auto expected = model.find(directory, entry);
    ASSERT_EQ(world.found(directory, entry), expected ? std::to_string(*expected) : "EntryNotFound")
        << "lookup " << directory << "/" << entry;
  }
  // The last sync pushes every remaining change. Only then can the server's tree be compared with
  // the model's, and its own consistency check run.
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree(), model.tree());
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

// Directories made, moved across parents and moved back, with attribute changes that hold a directory's
// later moves behind them until they commit, and syncs at random points: every move the model accepts
// must be committed in an order the server accepts too, whatever the moves share.
void run_directory_moves_seed(std::uint32_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  NamespaceWorld world;
  world.delegate();
  NamespaceModel model;
  std::mt19937 random(seed);
  const std::vector<std::string> names{"a", "b", "c"};
  const auto pick_name = [&] { return names[random() % names.size()]; };
  const auto pick_directory = [&] {
    const std::vector<std::uint64_t> directories = model.directories();
    return directories[random() % directories.size()];
  };
  // The last move the model accepted, as ((old parent, old name), (new parent, new name)). It is
  // used to try to move the same entry back.
  std::optional<std::pair<std::pair<std::uint64_t, std::string>, std::pair<std::uint64_t, std::string>>>
      last_move;

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned choice = random() % 100;
    const auto moves = model.directory_entries();
    // Until at least one directory exists under /w there is nothing to move or chmod, so such a
    // step always makes a directory.
    if (choice < 25 || moves.empty()) {
      const std::uint64_t directory = pick_directory();
      const std::string entry = pick_name();
      auto created = world.create(directory, entry, vfs::InodeType::Directory);
      const std::optional<std::uint64_t> made =
          created ? std::optional<std::uint64_t>(created->first.value) : std::nullopt;
      ASSERT_EQ(outcome(created), model.create(directory, entry, true, made))
          << "mkdir " << directory << "/" << entry;
    } else if (choice < 75) {
      std::pair<std::uint64_t, std::string> from = moves[random() % moves.size()];
      std::pair<std::uint64_t, std::string> to{pick_directory(), pick_name()};
      // For 25–39 the step undoes the last accepted move, swapping from and to. This fails with
      // the model's error if the entry has moved since or the old name was taken. The random draws
      // above still happen, so the sequence stays the same for the seed.
      if (choice < 40 && last_move) {  // back where it came from
        from = last_move->second;
        to = last_move->first;
      }
      const std::string expected = model.rename(from.first, from.second, to.first, to.second);
      ASSERT_EQ(outcome(world.rename(from.first, from.second, to.first, to.second)), expected)
          << "move " << from.first << "/" << from.second << " -> " << to.first << "/" << to.second;
      // Only an accepted move can be undone, so a failed one leaves last_move as it was.
      if (expected == "ok") last_move = std::pair{from, to};
    } else if (choice < 97) {
      const auto& [parent, entry] = moves[random() % moves.size()];
      const std::uint64_t directory = *model.find(parent, entry);
      setattr::AttributeChange change;
      // A mode from 0700 to 0777 (0700 plus 0 to 077). Every draw leaves the owner full access, so
      // the directory stays searchable.
      change.mode = static_cast<std::uint16_t>(0700 + random() % 0100);
      ASSERT_TRUE(ostrel_test_support::run(world.fs.setattr(id(directory), change, kRoot)))
          << "chmod " << directory;
    } else {
      // 97–99: a sync, so only about 3 % of steps commit before the final sync.
      ASSERT_EQ(outcome(world.sync()), "ok");
    }
  }
  ASSERT_EQ(outcome(world.sync()), "ok");
  EXPECT_EQ(world.tree(), model.tree());
  EXPECT_EQ(world.files.check_consistency(), std::vector<std::string>{});
}

TEST(NamespaceRandom, DirectoryMovesAcrossParentsCommitInAnOrderTheServerAccepts) {
  for (std::uint32_t seed = 1; seed <= kDirectoryMoveSeeds; ++seed) {
    run_directory_moves_seed(seed, 300);
    // The test stops at the first seed with a fatal failure. The seed and step traces then name
    // where it happened, without later seeds piling on.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(NamespaceRandom, OperationsAgreeWithAModelAndTheServerAgreesAfterTheFinalSync) {
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    run_seed(seed, 300);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ostrel_client::operations
