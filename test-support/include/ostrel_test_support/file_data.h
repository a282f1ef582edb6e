#pragma once
// A file's bytes as the disk model keeps them: fixed-size chunks, so that a change costs the chunks it
// touches and never the whole file. A chunk stores its bytes only as far as they were written; the rest of
// its range, up to the file's size, reads as zeroes, so a sparse or small file holds no memory for them.
//
// Undoing: a change given an `Undo` first moves each chunk it replaces there (the first version of each
// chunk only, with the size before the first change); `restore` puts all of them back. A batch of changes
// thus keeps what it replaced, not a copy of the file.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_test_support {

class FileData {
 public:
  static constexpr std::uint64_t kChunkSize = 64 * 1024;

  // What changes replaced, to be put back by `restore`.
  class Undo {
   public:
    // The bytes of the chunks kept.
    std::uint64_t saved_bytes() const;

   private:
    friend class FileData;
    std::optional<std::uint64_t> size_;            // before the first change
    std::map<std::uint64_t, std::string> chunks_;  // by index, as before the first change of each
  };

  FileData() = default;
  explicit FileData(std::string_view bytes);
  FileData(const FileData&) = default;
  FileData& operator=(const FileData&) = default;
  // A moved-from file is empty, never a size without its chunks.
  FileData(FileData&& other) noexcept;
  FileData& operator=(FileData&& other) noexcept;

  std::uint64_t size() const { return size_; }
  // The bytes the chunks store, without the zeroes they leave implicit.
  std::uint64_t stored_bytes() const;
  // The bytes [offset, min(offset + length, size)).
  std::string read(std::uint64_t offset, std::uint64_t length) const;

  // `zeroes` zero bytes at `offset` and `bytes` right after them; the file grows to hold them.
  void write(std::uint64_t offset, std::uint64_t zeroes, std::string_view bytes, Undo* undo);
  void resize(std::uint64_t size, Undo* undo);
  // Puts back what the changes given `undo` replaced.
  void restore(Undo undo);

 private:
  static std::uint64_t chunk_count(std::uint64_t size) { return (size + kChunkSize - 1) / kChunkSize; }
  void note_size(Undo* undo) const;
  // Bytes (none: zeroes) over [offset, offset + length), within the file's size.
  void put(std::uint64_t offset, std::uint64_t length, const char* bytes, Undo* undo);
  // The chunk at `index`, ready to change: the first change under `undo` moves it there and goes on with a
  // copy, or with nothing when the change replaces every byte it stores.
  std::string& changed_chunk(std::uint64_t index, bool replaces_all, Undo* undo);

  std::vector<std::string> chunks_;  // chunk_count(size_) of them, each at most kChunkSize bytes
  std::uint64_t size_ = 0;
};

}  // namespace ostrel_test_support
