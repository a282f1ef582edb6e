/*
 * Holds a file's bytes as a vector of chunks of up to kChunkSize. A chunk may store fewer bytes
 * than it covers, and the part it does not store reads as zeros, so zero-filled ranges cost no
 * memory. size_ is the logical length. Reads fill gaps with zeros, and changes go through resize,
 * put and changed_chunk. When an Undo is passed, the first change to each chunk moves its old
 * contents into the Undo and the first size change records the old size, so restore can bring back
 * the state from before the batch.
 */
#include "ostrel_test_support/file_data.h"

#include <algorithm>
#include <utility>

namespace ostrel_test_support {

// Counts the bytes of chunk contents saved before their first change in the batch.
std::uint64_t FileData::Undo::saved_bytes() const {
  std::uint64_t bytes = 0;
  for (const auto& [index, chunk] : chunks_) bytes += chunk.size();
  return bytes;
}

FileData::FileData(std::string_view bytes) {
  write(0, 0, bytes, nullptr);
}

FileData::FileData(FileData&& other) noexcept
    : chunks_(std::exchange(other.chunks_, {})), size_(std::exchange(other.size_, 0)) {}

FileData& FileData::operator=(FileData&& other) noexcept {
  chunks_ = std::exchange(other.chunks_, {});
  size_ = std::exchange(other.size_, 0);
  return *this;
}

// Can be below size_, since the zero tails of chunks are not stored.
std::uint64_t FileData::stored_bytes() const {
  std::uint64_t bytes = 0;
  for (const std::string& chunk : chunks_) bytes += chunk.size();
  return bytes;
}

std::string FileData::read(std::uint64_t offset, std::uint64_t length) const {
  if (offset >= size_) return {};
  // Clamping length before adding keeps a huge length from overflowing: offset 5 with the largest
  // length on a 10-byte file gives end 10.
  const std::uint64_t end = offset + std::min(length, size_ - offset);
  // Starts as zeros, so positions past a chunk's stored bytes need no copy.
  std::string out(end - offset, '\0');
  for (std::uint64_t position = offset; position < end;) {
    const std::uint64_t index = position / kChunkSize;
    const std::uint64_t chunk_end = std::min(end, (index + 1) * kChunkSize);
    const std::string& chunk = chunks_[index];
    const std::uint64_t from = position - index * kChunkSize;
    if (from < chunk.size()) {
      // With kChunkSize 8, a chunk storing 3 bytes read from its position 1 to its end copies 2
      // bytes and leaves the other 5 as zeros.
      const std::uint64_t stored =
          std::min<std::uint64_t>(chunk.size(), chunk_end - index * kChunkSize) - from;
      std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(from), stored,
                  out.begin() + static_cast<std::ptrdiff_t>(position - offset));
    }
    position = chunk_end;
  }
  return out;
}

void FileData::write(std::uint64_t offset, std::uint64_t zeroes, std::string_view bytes, Undo* undo) {
  // The zeroes come before the bytes: offset 4, zeroes 2 and 3 bytes fill positions 4 and 5 with
  // zero and 6 to 8 with the bytes.
  const std::uint64_t end = offset + zeroes + bytes.size();
  // Growing first gives put every chunk index it will reach.
  if (end > size_) resize(end, undo);
  put(offset, zeroes, nullptr, undo);
  put(offset + zeroes, bytes.size(), bytes.data(), undo);
}

void FileData::resize(std::uint64_t size, Undo* undo) {
  if (size == size_) return;
  note_size(undo);
  const std::uint64_t count = chunk_count(size);
  if (size < size_) {
    for (std::uint64_t index = count; index < chunks_.size(); ++index) {
      // try_emplace keeps a copy saved earlier in the batch and then leaves chunks_[index]
      // untouched.
      if (undo != nullptr) undo->chunks_.try_emplace(index, std::move(chunks_[index]));
    }
    chunks_.resize(count);
    // What the last chunk stores past the new end would read back as the file grows again.
    const std::uint64_t kept = size - (count == 0 ? 0 : (count - 1) * kChunkSize);
    // With kChunkSize 8, shrinking to 10 keeps 2 chunks and cuts a last chunk storing 5 bytes down
    // to 2; going through changed_chunk saves that chunk first.
    if (count > 0 && chunks_.back().size() > kept) changed_chunk(count - 1, false, undo).resize(kept);
  } else {
    // New chunks start empty and so read as zeros.
    chunks_.resize(count);
  }
  size_ = size;
}

void FileData::restore(Undo undo) {
  // No recorded size means the batch changed nothing, since every change notes the size first.
  if (!undo.size_) return;
  size_ = *undo.size_;
  chunks_.resize(chunk_count(size_));
  for (auto& [index, chunk] : undo.chunks_) {
    // Saved chunks past the restored size come from growth inside the batch and are dropped.
    if (index < chunks_.size()) chunks_[index] = std::move(chunk);
  }
}

void FileData::note_size(Undo* undo) const {
  // Only the first call in a batch records, so the Undo keeps the size from before it.
  if (undo != nullptr && !undo->size_) undo->size_ = size_;
}

void FileData::put(std::uint64_t offset, std::uint64_t length, const char* bytes, Undo* undo) {
  const std::uint64_t end = offset + length;
  for (std::uint64_t position = offset; position < end;) {
    const std::uint64_t index = position / kChunkSize;
    const std::uint64_t base = index * kChunkSize;
    const std::size_t from = position - base;
    const std::size_t to = std::min(end - base, kChunkSize);
    const std::size_t stored = chunks_[index].size();
    // Zeroing that starts at or past the stored end changes nothing.
    if (bytes == nullptr && from >= stored) {
      position = base + to;
      continue;  // zeroes already
    }
    note_size(undo);
    // replaces_all holds when the change covers the chunk from its start to at least its stored
    // end, so the working copy need not repeat the saved bytes.
    std::string& chunk = changed_chunk(index, from == 0 && to >= stored, undo);
    if (bytes == nullptr) {
      // Zeroing that reaches the stored end truncates instead of storing zeros.
      if (to >= chunk.size()) {
        chunk.resize(from);
      } else {
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(from),
                  chunk.begin() + static_cast<std::ptrdiff_t>(to), '\0');
      }
    } else {
      // Writing past the stored end pads the gap with zeros first.
      if (chunk.size() < to) chunk.resize(to, '\0');
      std::copy_n(bytes + (position - offset), to - from, chunk.begin() + static_cast<std::ptrdiff_t>(from));
    }
    position = base + to;
  }
}

std::string& FileData::changed_chunk(std::uint64_t index, bool replaces_all, Undo* undo) {
  std::string& chunk = chunks_[index];
  if (undo == nullptr) return chunk;
  auto [saved, first] = undo->chunks_.try_emplace(index, std::move(chunk));
  if (!first) return chunk;  // saved by an earlier change: this one is the batch's own
  // Later changes in the same batch find the saved entry and edit this working copy.
  chunk = replaces_all ? std::string() : saved->second;
  return chunk;
}

}  // namespace ostrel_test_support
