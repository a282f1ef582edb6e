#pragma once
// What one portion of a flush hands out: the write pieces of a file, whiteouts first, then its dirty
// bytes as views of the frozen page snapshots, cut so that the portion fits one commit: each piece at most
// `MAX_WRITE_SIZE` bytes, about 1 MiB in all, and never more pieces with data than the caller allows.
//
// Accumulator states: no open piece -> open piece (bytes that continue it join it; other bytes finish it
// and open the next) -> finished by `into_vec`, which also finishes the open piece.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_client/cache/file/page_bytes.h"
#include "ostrel_client/service/client/commit.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache::file {

// The most data one write piece carries.
inline constexpr std::uint64_t MAX_WRITE_SIZE = 1048576;
// A portion stops taking pages once it holds more data than this.
inline constexpr std::uint64_t MAX_PORTION_DATA = MAX_WRITE_SIZE - 1;

// One write of a flush: a whiteout (`prepend_zeroes` zeros at `offset`, no attachment) or data (the
// attachment's bytes at `offset`, `data_len` of them).
struct FlushPiece {
  service::client::SerializableWriteFileData command;
  std::optional<FlushChain> attachment;
};
// FlushPiece { command: SerializableWriteFileData { .. }, attachment: None }
void debug_fmt(std::string& out, const FlushPiece& piece);

class FlushDataAccumulator {
 public:
  FlushDataAccumulator(sollan_common::types::InodeIdV1 inode_id, std::uint64_t current_file_size,
                       std::size_t max_attachments);

  // Takes the frozen bytes [page_start + in_page_start, page_start + in_page_end) as far as the limits
  // allow and returns how many it took.
  std::uint64_t add_data(std::uint64_t page_start, std::uint64_t in_page_start, std::uint64_t in_page_end,
                         const std::shared_ptr<const PageSnapshot>& frozen);
  // Finishes the open piece and opens one with the bytes, finishing whole pieces first when they are
  // longer than `MAX_WRITE_SIZE`.
  void add_range_from_scratch(std::uint64_t page_start, std::uint64_t in_page_start, std::uint64_t in_page_end,
                              const std::shared_ptr<const PageSnapshot>& frozen);
  // Finishes the open piece.
  void push_data_command();
  // Finishes the open piece; whiteout pieces first, then data pieces in offset order.
  std::vector<FlushPiece> into_vec() &&;

  // Pieces with data, the open one included.
  std::size_t data_pieces() const noexcept {
    return accumulated_attachment_count + (current_command ? 1 : 0);
  }
  bool is_empty() const noexcept { return accumulated_commands.empty() && !current_command && total_length == 0; }

  struct OpenPiece {
    std::uint64_t start;
    FlushChain data;
  };

  sollan_common::types::InodeIdV1 inode_id;
  std::uint64_t current_file_size;  // the flush's size snapshot, the new size of every piece
  std::optional<OpenPiece> current_command;
  std::vector<FlushPiece> accumulated_commands;
  std::uint64_t total_length = 0;  // data taken by this portion
  std::size_t max_attachments;
  std::size_t accumulated_attachment_count = 0;  // finished pieces with data

 private:
  // Appends frozen bytes to the open piece, which they continue; returns how many it took.
  std::uint64_t extend_open_piece(std::uint64_t page_start, std::uint64_t in_page_start,
                                  std::uint64_t in_page_end, const std::shared_ptr<const PageSnapshot>& frozen);
};

void debug_fmt(std::string& out, const FlushDataAccumulator& accumulator);

}  // namespace ostrel_client::cache::file
