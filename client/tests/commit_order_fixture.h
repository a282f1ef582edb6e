#pragma once
// Test support for what a write-back client promises of a client's changes on the server: a client
// holding the delegations of directories /w1 (30) and /w2 (31) on a strict in-memory file server (and of
// /w3 (32) once it checks it out), operations on the files there applied to the client and to a model of
// what it should have made of them, and checks after every commit and after every sync.
//
// Each file's history in the model is a list of versions, one per operation that changed it. After a
// commit, every file on the server must equal a version no older than the one it equalled after the last
// commit, exactly: its existence, place, size, mode and every byte. So no change reaches the server before
// a change of the same file made earlier, and no size reaches it without the bytes of the change that made
// it. After a sync resolves, every file must equal the version it had when the sync was called, or a later
// one: nothing made before a sync is missing once it resolves. The server holds every commit and the
// fixture lets them through one at a time, checking the files after each. A flush must fit one commit for
// this to hold, so the files stay well under the 1 MiB that one commit carries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations_data_fixture.h"
#include "operations_namespace_fixture.h"
#include "ostrel_client/cache/file/page_bytes.h"
#include "ostrel_test_support/run.h"

namespace ostrel_client::operations::testing {

inline constexpr std::uint64_t kW1 = 30;
inline constexpr std::uint64_t kW2 = 31;
inline constexpr std::uint64_t kW3 = 32;
inline constexpr std::uint64_t kPageSize = cache::file::CACHE_PAGE_SIZE;

// A name in one of the directories.
struct Place {
  std::uint64_t directory = 0;
  std::string name;

  auto operator<=>(const Place&) const = default;
};

inline std::string describe(const std::optional<Place>& place) {
  if (!place) return "nowhere";
  return "/w" + std::to_string(place->directory - kW1 + 1) + "/" + place->name;
}

// The byte that a write with `fill` puts at `position`: never zero, and for fills below 255 different for
// each fill at every position, so that a byte on the server names the write that put it there.
inline char written_byte(std::uint64_t position, unsigned fill) {
  return static_cast<char>(1 + (fill * 7 + position % 97) % 255);
}
inline std::string written_bytes(std::uint64_t offset, std::uint64_t length, unsigned fill) {
  std::string bytes(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = written_byte(offset + i, fill);
  return bytes;
}
// The fill (below 255) of the write that puts the non-zero `byte` at `position`.
inline unsigned fill_of(char byte, std::uint64_t position) {
  const unsigned value = static_cast<unsigned char>(byte);
  // 73 is the inverse of 7 modulo 255.
  return (value - 1 + 255 - static_cast<unsigned>(position % 97)) % 255 * 73 % 255;
}

struct Op {
  enum class Kind { Write, Resize, Chmod, Touch, Rename, Unlink, Create, Open, Release, Checkout, Checkin, Sync };

  Kind kind = Kind::Sync;
  std::uint64_t file = 0;    // write, resize, chmod, touch, open, release
  std::uint64_t offset = 0;  // write
  std::uint64_t amount = 0;  // write: length; resize: size; chmod: mode; touch: seconds
  unsigned fill = 0;         // write
  Place from;                // rename, unlink, create; checkout and checkin: its directory
  Place to;                  // rename
  bool races_a_sync = false;  // made while a sync waits at the server for its first commit

  static Op write(std::uint64_t file, std::uint64_t offset, std::uint64_t length, unsigned fill) {
    return Op{.kind = Kind::Write, .file = file, .offset = offset, .amount = length, .fill = fill};
  }
  static Op resize(std::uint64_t file, std::uint64_t size) { return Op{.kind = Kind::Resize, .file = file, .amount = size}; }
  static Op chmod(std::uint64_t file, std::uint64_t mode) { return Op{.kind = Kind::Chmod, .file = file, .amount = mode}; }
  static Op touch(std::uint64_t file, std::uint64_t seconds) {
    return Op{.kind = Kind::Touch, .file = file, .amount = seconds};
  }
  static Op rename(Place from, Place to) { return Op{.kind = Kind::Rename, .from = std::move(from), .to = std::move(to)}; }
  static Op unlink(Place place) { return Op{.kind = Kind::Unlink, .from = std::move(place)}; }
  static Op create(Place place) { return Op{.kind = Kind::Create, .from = std::move(place)}; }
  static Op open(std::uint64_t file) { return Op{.kind = Kind::Open, .file = file}; }
  static Op release(std::uint64_t file) { return Op{.kind = Kind::Release, .file = file}; }
  static Op checkout(std::uint64_t directory) { return Op{.kind = Kind::Checkout, .from = Place{directory, ""}}; }
  static Op checkin(std::uint64_t directory) { return Op{.kind = Kind::Checkin, .from = Place{directory, ""}}; }
  static Op sync() { return Op{.kind = Kind::Sync}; }
  // This change, made while a sync waits at the server for its first commit.
  Op racing_a_sync() const {
    Op racing = *this;
    racing.races_a_sync = true;
    return racing;
  }

  std::string describe() const;
};

// One state of a file as the client made it.
struct FileVersion {
  std::uint64_t made_by = 0;   // the operation that made it, counted from 1; 0: the file as seeded
  bool exists = true;
  std::optional<Place> place;  // none: unlinked, or moved aside while open
  std::uint32_t mode = 0;      // permission bits
  std::string bytes;           // as long as the file
};

// A file in the model: its versions from the oldest that a commit may still show, and which one the server
// showed after the last commit.
struct ModelFile {
  std::vector<FileVersion> versions;
  std::size_t shown = 0;
};

// A file made in /w1 before anything else: `length` bytes written with `fill`.
struct SeededFile {
  std::uint64_t length = 0;
  unsigned fill = 0;
};

class CommitOrderWorld : public NamespaceWorld {
 public:
  // The seeded files are made in /w1, on the server, before anything else. Every fill, theirs and those of
  // the writes applied, must be below 255 and used once.
  explicit CommitOrderWorld(std::map<std::string, SeededFile> seeded = {{"a", SeededFile{20000, 0}}});
  ~CommitOrderWorld();

  // Applies `op` to the client and, when it succeeds, to the model; "ok" or the client's error. Every
  // commit made meanwhile is checked, and every file once a sync resolves. An op that races a sync starts a
  // sync first and is made while the server holds that sync's first commit (or once the sync ended, when it
  // had nothing to commit); "ok" then also needs the sync to resolve.
  std::string apply(const Op& op);

  // What the checks after each commit and each sync found wrong.
  const std::vector<std::string>& violations() const { return violations_; }
  // How the server differs from the model's latest versions, once everything is committed.
  std::vector<std::string> final_differences() const;

  // The inode of a seeded file.
  std::uint64_t inode_of(const std::string& name) const { return seeded_.at(name); }
  // The model's files that exist, by inode, with their current versions.
  std::map<std::uint64_t, const FileVersion*> current_files() const;
  std::optional<std::uint64_t> file_at(const Place& place) const;
  bool is_open(std::uint64_t file) const { return handles_.contains(file); }

 private:
  // The operation on the client: "ok" or its error.
  boost::asio::awaitable<std::string> perform(Op op);
  std::string apply_racing_a_sync(const Op& op);
  // Lets held commits through one at a time, checking the server after each, until `done` is ready.
  void release_held_commits_until(const std::future<std::string>& done);
  void check_after_commit();
  // The latest version of every file, by what made it: what a sync called now must commit.
  std::map<std::uint64_t, std::uint64_t> latest_versions() const;
  // Every file must show at least the version it had when the sync was called.
  void check_after_sync(const std::map<std::uint64_t, std::uint64_t>& promised);
  // The change that `op` made, applied to the model.
  void record(const Op& op);
  void push_version(std::uint64_t file, FileVersion version);

  std::map<std::string, std::uint64_t> seeded_;
  std::map<std::uint64_t, ModelFile> model_;
  std::map<std::uint64_t, handles::FileHandle> handles_;
  std::optional<std::uint64_t> created_;  // the inode the last create made
  std::uint64_t operations_ = 0;          // applied so far
  std::size_t commits_seen_ = 0;
  std::size_t syncs_seen_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace ostrel_client::operations::testing
