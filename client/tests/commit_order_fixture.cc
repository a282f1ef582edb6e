/*
 * Builds a test world in which file operations go through the client while the server holds every
 * commit request and lets them through one at a time, so its state can be checked after each
 * commit against a model of the versions each file went through. perform issues one Op through fs.
 * apply and apply_racing_a_sync run it on the runtime while the calling thread releases held
 * commits and checks them. record turns each successful Op into a new FileVersion in model_.
 * Violations are gathered as text in violations_.
 */
#include "commit_order_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace ostrel_client::operations::testing {

namespace {

using ostrel_test_support::DiskModel;

// Caller identity passed to every setattr this world issues.
constexpr sollan_common::types::UnixUserV1 kRootUser{0, 0};
// Seeded files get consecutive inode numbers from 40, in the sorted order of their entry names.
constexpr std::uint64_t kFirstSeededFile = 40;

// Where the server's directories name each file.
std::map<std::uint64_t, Place> places_on(const DiskModel& server) {
  // Only the three working directories are scanned. For a file named more than once, the last name
  // visited wins.
  std::map<std::uint64_t, Place> places;
  for (const std::uint64_t directory : {kW1, kW2, kW3}) {
    const ostrel_test_support::Inode* listed = server.find(directory);
    if (listed == nullptr) continue;
    for (const auto& [name, entry] : listed->entries) places[entry.inode] = Place{directory, name};
  }
  return places;
}

std::optional<Place> place_of(const std::map<std::uint64_t, Place>& places, std::uint64_t file) {
  const auto found = places.find(file);
  if (found == places.end()) return std::nullopt;
  return found->second;
}

// How the file on the server differs from `version`; empty when they agree exactly.
std::string difference(const ostrel_test_support::Inode* found, const std::optional<Place>& place,
                       const FileVersion& version) {
  // Existence is checked first. If exactly one side has the file, that alone is reported; if
  // neither has it, they agree.
  if ((found != nullptr) != version.exists) return found != nullptr ? "exists" : "is gone";
  if (found == nullptr) return "";
  if (place != version.place) return "is at " + describe(place);
  const std::uint64_t size = found->data.size();
  if (size != version.bytes.size()) return fmt::format("has {} bytes", size);
  // Only the bits under 07777 are compared, so file-type bits in the server's mode are ignored.
  if ((found->attributes.mode() & 07777) != version.mode) {
    return fmt::format("has mode {:o}", found->attributes.mode() & 07777);
  }
  // The sizes already match, so std::mismatch over the server bytes cannot run past version.bytes.
  const std::string bytes = found->data.read(0, size);
  const auto [differs, expected] = std::mismatch(bytes.begin(), bytes.end(), version.bytes.begin());
  if (differs == bytes.end()) return "";
  const auto at = static_cast<std::uint64_t>(differs - bytes.begin());
  // A differing zero is reported as a zero. Any other byte is traced through fill_of to the fill
  // of the write that produced it at that offset.
  if (*differs == '\0') return fmt::format("holds a zero at {}", at);
  return fmt::format("holds at {} a byte of the write with fill {}", at, fill_of(*differs, at));
}

std::string describe(const FileVersion& version) {
  if (!version.exists) return "gone";
  return fmt::format("{} with {} bytes, mode {:o}", describe(version.place), version.bytes.size(), version.mode);
}

}  // namespace

std::string Op::describe() const {
  // A racing op is described as a copy without the flag plus a prefix, so the recursion stops
  // after one level.
  if (races_a_sync) {
    Op alone = *this;
    alone.races_a_sync = false;
    return "while a sync waits: " + alone.describe();
  }
  switch (kind) {
    case Kind::Write:
      return fmt::format("write {} at {} of inode {} (fill {})", amount, offset, file, fill);
    case Kind::Resize:
      return fmt::format("size of inode {} to {}", file, amount);
    case Kind::Chmod:
      return fmt::format("mode of inode {} to {:o}", file, amount);
    case Kind::Touch:
      return fmt::format("mtime of inode {} to {}", file, amount);
    case Kind::Rename:
      return "rename " + testing::describe(from) + " to " + testing::describe(to);
    case Kind::Unlink:
      return "unlink " + testing::describe(from);
    case Kind::Create:
      return "create " + testing::describe(from);
    case Kind::Open:
      return fmt::format("open inode {}", file);
    case Kind::Release:
      return fmt::format("release inode {}", file);
    case Kind::Checkout:
      // Directories are numbered by their distance from kW1, starting at /w1.
      return "checkout /w" + std::to_string(from.directory - kW1 + 1);
    case Kind::Checkin:
      return "checkin /w" + std::to_string(from.directory - kW1 + 1);
    case Kind::Sync:
      return "sync";
  }
  // Reached only for a kind value outside the enumeration.
  return "?";
}

CommitOrderWorld::CommitOrderWorld(std::map<std::string, SeededFile> seeded)
    : NamespaceWorld(cache::testing::small_builder(4096)) {
  files.add_directory(1, "w1", kW1);
  files.add_directory(1, "w2", kW2);
  files.add_directory(1, "w3", kW3);
  // Inode numbers are assigned in the map's key order while each file is seeded in w1 with its
  // fill.
  std::uint64_t inode = kFirstSeededFile;
  for (const auto& [entry, seed] : seeded) {
    files.add_file(kW1, entry, inode, written_bytes(0, seed.length, seed.fill));
    seeded_[entry] = inode++;
  }
  files.set_strict_delegations(true);
  // Only w1 and w2 are delegated before the test starts.
  delegate(kW1);
  delegate(kW2);

  // Each seeded file's first version, made_by 0, is read back from the server snapshot, so the
  // model starts out equal to what the server shows.
  const DiskModel server = files.snapshot();
  const auto places = places_on(server);
  for (const auto& [entry, file] : seeded_) {
    const ostrel_test_support::Inode* found = server.find(file);
    model_[file].versions.push_back(FileVersion{.made_by = 0,
                                                .exists = true,
                                                .place = place_of(places, file),
                                                .mode = found->attributes.mode() & 07777,
                                                .bytes = found->data.read(0, found->data.size())});
  }
  // From here on every commit request waits at the server until release_held_commits_until lets it
  // through; the destructor opens the gate again.
  files.hold(kCommit);
}

CommitOrderWorld::~CommitOrderWorld() {
  // What a failed test left behind must not wait at the server for ever.
  files.open(kCommit);
}

// Issues one Op through the client filesystem and returns outcome's text, which callers compare
// against ok. Create and Open remember the new inode and the handle, which record and a later
// Release rely on.
boost::asio::awaitable<std::string> CommitOrderWorld::perform(Op op) {
  using Kind = Op::Kind;
  switch (op.kind) {
    case Kind::Write: {
      const std::string bytes = written_bytes(op.offset, op.amount, op.fill);
      co_return outcome(co_await fs.write(id(op.file), op.offset, bytes_of(bytes), std::nullopt));
    }
    case Kind::Resize:
    case Kind::Chmod:
    case Kind::Touch: {
      setattr::AttributeChange change;
      if (op.kind == Kind::Resize) change.size = op.amount;
      if (op.kind == Kind::Chmod) change.mode = static_cast<std::uint16_t>(op.amount);
      if (op.kind == Kind::Touch) {
        change.mtime = setattr::SetTime::at(vfs::SystemTime{static_cast<std::int64_t>(op.amount), 0});
      }
      co_return outcome(co_await fs.setattr(id(op.file), change, kRootUser));
    }
    case Kind::Rename:
      co_return outcome(co_await fs.rename(id(op.from.directory), name(op.from.name), id(op.to.directory),
                                           name(op.to.name), std::nullopt));
    case Kind::Unlink:
      co_return outcome(co_await fs.unlink(id(op.from.directory), name(op.from.name), std::nullopt));
    case Kind::Create: {
      auto made = co_await fs.create(id(op.from.directory), name(op.from.name), params_of(vfs::InodeType::File),
                                     std::nullopt);
      if (made) created_ = made->first.value;
      co_return outcome(made);
    }
    case Kind::Open: {
      auto opened = co_await fs.open_file(id(op.file), 6, std::nullopt);
      // The handle is kept by inode so that Release can hand it back.
      if (opened) handles_[op.file] = opened->handle;
      co_return outcome(opened);
    }
    case Kind::Release:
      // handles_.at throws if this inode was never opened through Open.
      co_return outcome(co_await fs.release_file(id(op.file), handles_.at(op.file), std::nullopt));
    case Kind::Checkout:
      co_return outcome(co_await fs.checkout(id(op.from.directory), CheckoutForce::Normal, std::nullopt));
    case Kind::Checkin:
      co_return outcome(co_await fs.checkin(id(op.from.directory), std::nullopt));
    case Kind::Sync:
      co_return outcome(co_await fs.sync());
  }
  co_return "unknown operation";
}

void CommitOrderWorld::release_held_commits_until(const std::future<std::string>& done) {
  // Polls the op's future without blocking. While the op runs, each commit reaching the server is
  // let through alone and checked before the next one is released.
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (files.held(kCommit) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    // The log's length before the release tells the wait below to expect exactly one more answered
    // commit.
    const std::size_t answered = files.log(kCommit).size();
    files.release(kCommit, 1);
    if (!files.wait_for_requests(kCommit, answered + 1)) {
      // If that answer never comes, the gate is opened for good and checking stops, so the op can
      // still finish.
      violations_.push_back("a commit let through was never answered");
      files.open(kCommit);
      return;
    }
    check_after_commit();
  }
}

std::string CommitOrderWorld::apply(const Op& op) {
  if (op.races_a_sync) return apply_racing_a_sync(op);
  // A checkin commits everything pending before it gives the delegation back, as a sync does.
  const bool syncs = op.kind == Op::Kind::Sync || op.kind == Op::Kind::Checkin;
  // The latest version of each file is captured before the op starts; a sync or checkin must make
  // all of them visible on the server.
  const auto promised = latest_versions();
  std::future<std::string> done = ostrel_test_support::spawn_on(runtime, perform(op));
  release_held_commits_until(done);
  std::string outcome = done.get();
  // Only successful ops change the model.
  if (outcome == "ok") record(op);
  if (outcome == "ok" && syncs) check_after_sync(promised);
  return outcome;
}

std::string CommitOrderWorld::apply_racing_a_sync(const Op& op) {
  const auto promised = latest_versions();
  std::future<std::string> synced = ostrel_test_support::spawn_on(runtime, perform(Op::sync()));
  // The change is made once the sync's first commit waits at the server, or once the sync ended, when it
  // had nothing to commit.
  while (files.held(kCommit) == 0 && synced.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // The change runs while the sync's first commit is held. If it does not finish within 10s, the
  // gate is opened and the case reports that the change was blocked behind the sync.
  std::future<std::string> done = ostrel_test_support::spawn_on(runtime, perform(op));
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    files.open(kCommit);
    return "the change waited for the sync";
  }
  std::string outcome = done.get();
  if (outcome == "ok") record(op);
  // Only now are the sync's held commits released one by one and checked. The sync must then show
  // every version promised before it began, not the racing change.
  release_held_commits_until(synced);
  if (std::string sync_outcome = synced.get(); sync_outcome != "ok") return "sync: " + sync_outcome;
  check_after_sync(promised);
  return outcome;
}

void CommitOrderWorld::check_after_commit() {
  ++commits_seen_;
  const DiskModel server = files.snapshot();
  const auto places = places_on(server);
  for (auto& [file, model] : model_) {
    const ostrel_test_support::Inode* found = server.find(file);
    const std::optional<Place> place = place_of(places, file);
    std::optional<std::size_t> shown;
    // Scans forward from the version last shown: the server may skip versions but must not go back
    // before model.shown.
    for (std::size_t i = model.shown; i < model.versions.size() && !shown; ++i) {
      if (difference(found, place, model.versions[i]).empty()) shown = i;
    }
    if (shown) {
      model.shown = *shown;
      continue;
    }
    // The message lists every candidate version together with how the server differs from it.
    std::string text = fmt::format("after commit {}, inode {} shows no state the client had from its version {} on:",
                                   commits_seen_, file, model.shown);
    for (std::size_t i = model.shown; i < model.versions.size(); ++i) {
      text += fmt::format(" [{}: {}: {}]", i, describe(model.versions[i]),
                          difference(found, place, model.versions[i]));
    }
    violations_.push_back(std::move(text));
  }
}

std::map<std::uint64_t, std::uint64_t> CommitOrderWorld::latest_versions() const {
  std::map<std::uint64_t, std::uint64_t> latest;
  // made_by of the last version is the count of successful ops at the time it was recorded.
  for (const auto& [file, model] : model_) latest[file] = model.versions.back().made_by;
  return latest;
}

void CommitOrderWorld::check_after_sync(const std::map<std::uint64_t, std::uint64_t>& promised) {
  ++syncs_seen_;
  const DiskModel server = files.snapshot();
  const auto places = places_on(server);
  for (const auto& [file, made_by] : promised) {
    ModelFile& model = model_.at(file);
    const ostrel_test_support::Inode* found = server.find(file);
    const std::optional<Place> place = place_of(places, file);
    // Identical versions may follow one another: the promised one or any later one will do.
    std::optional<std::size_t> shown;
    for (std::size_t i = model.shown; i < model.versions.size() && !shown; ++i) {
      if (model.versions[i].made_by >= made_by && difference(found, place, model.versions[i]).empty())
        shown = i;
    }
    if (shown) {
      model.shown = *shown;
      continue;
    }
    // The promised version or a later one stays in the list, because trimming never removes the
    // last version and made_by only grows.
    const auto promised_version = std::ranges::find_if(
        model.versions, [&](const FileVersion& version) { return version.made_by >= made_by; });
    violations_.push_back(fmt::format("after sync {}, inode {} lacks a change made before it: it {}, not {}",
                                      syncs_seen_, file, difference(found, place, *promised_version),
                                      describe(*promised_version)));
  }
}

void CommitOrderWorld::push_version(std::uint64_t file, FileVersion version) {
  ModelFile& model = model_[file];
  // Each version is stamped with the count of successful ops so far, which check_after_sync
  // compares against its promise.
  version.made_by = operations_;
  // Versions older than the one the server shows are never shown again.
  model.versions.erase(model.versions.begin(), model.versions.begin() + static_cast<std::ptrdiff_t>(model.shown));
  model.shown = 0;
  model.versions.push_back(std::move(version));
}

void CommitOrderWorld::record(const Op& op) {
  using Kind = Op::Kind;
  ++operations_;
  // current copies the last version, so each case edits the copy and pushes it as a new version.
  const auto current = [&](std::uint64_t file) { return model_.at(file).versions.back(); };
  switch (op.kind) {
    case Kind::Write: {
      FileVersion next = current(op.file);
      const std::uint64_t end = op.offset + op.amount;
      // A write past the end pads the gap with zeros. A 4-byte write at 10 into 6 bytes grows the
      // file to 14, leaving bytes 6 to 9 zero.
      if (end > next.bytes.size()) next.bytes.resize(end, '\0');
      next.bytes.replace(op.offset, op.amount, written_bytes(op.offset, op.amount, op.fill));
      push_version(op.file, std::move(next));
      break;
    }
    case Kind::Resize: {
      FileVersion next = current(op.file);
      next.bytes.resize(op.amount, '\0');
      push_version(op.file, std::move(next));
      break;
    }
    case Kind::Chmod: {
      FileVersion next = current(op.file);
      next.mode = static_cast<std::uint32_t>(op.amount & 07777);
      push_version(op.file, std::move(next));
      break;
    }
    case Kind::Rename: {
      // Renaming a place onto itself changes nothing.
      if (op.from == op.to) break;
      const std::uint64_t moved = *file_at(op.from);
      // A different file already at the target is replaced and recorded as gone; another name of
      // the same file is not.
      if (const auto replaced = file_at(op.to); replaced && *replaced != moved) {
        FileVersion gone = current(*replaced);
        gone.exists = false;
        gone.place.reset();
        push_version(*replaced, std::move(gone));
      }
      FileVersion next = current(moved);
      next.place = op.to;
      push_version(moved, std::move(next));
      break;
    }
    case Kind::Unlink: {
      const std::uint64_t file = *file_at(op.from);
      FileVersion next = current(file);
      next.place.reset();
      next.exists = is_open(file);  // an open file waits aside for its last release
      push_version(file, std::move(next));
      break;
    }
    case Kind::Create:
      // A created file first gets a non-existent version, so a commit that has not yet brought the
      // file to the server still matches a version.
      model_[*created_].versions.push_back(FileVersion{.exists = false});
      // A new file is expected with mode 0644 and no bytes.
      push_version(*created_, FileVersion{.exists = true, .place = op.from, .mode = 0644});
      break;
    case Kind::Release: {
      handles_.erase(op.file);
      FileVersion next = current(op.file);
      // An unlinked file kept only for its handle is gone once that handle is released.
      if (next.exists && !next.place) {
        next.exists = false;
        push_version(op.file, std::move(next));
      }
      break;
    }
    // These kinds leave the model unchanged, so a Touch's mtime is not modelled.
    case Kind::Touch:
    case Kind::Open:
    case Kind::Checkout:
    case Kind::Checkin:
    case Kind::Sync:
      break;
  }
}

std::vector<std::string> CommitOrderWorld::final_differences() const {
  std::vector<std::string> found;
  const DiskModel server = files.snapshot();
  const auto places = places_on(server);
  std::set<std::uint64_t> modelled;
  for (const auto& [file, model] : model_) {
    modelled.insert(file);
    // Only the latest version counts here, unlike the per-commit checks that accept any later
    // version.
    const std::string differs = difference(server.find(file), place_of(places, file), model.versions.back());
    if (!differs.empty()) found.push_back(fmt::format("inode {} {}, not {}", file, differs, describe(model.versions.back())));
  }
  // Any file the server names in w1 to w3 that the model never knew of is reported as well.
  for (const auto& [file, place] : places) {
    if (!modelled.contains(file)) found.push_back(fmt::format("{} names inode {}, unknown to the model", describe(place), file));
  }
  return found;
}

std::map<std::uint64_t, const FileVersion*> CommitOrderWorld::current_files() const {
  std::map<std::uint64_t, const FileVersion*> files;
  for (const auto& [file, model] : model_) {
    // The pointers refer into model_'s version lists and stay valid only until the next record or
    // push_version changes them.
    if (model.versions.back().exists) files[file] = &model.versions.back();
  }
  return files;
}

// Linear search over each file's latest version for the existing one named at this place.
std::optional<std::uint64_t> CommitOrderWorld::file_at(const Place& place) const {
  for (const auto& [file, model] : model_) {
    if (model.versions.back().exists && model.versions.back().place == place) return file;
  }
  return std::nullopt;
}

}  // namespace ostrel_client::operations::testing
