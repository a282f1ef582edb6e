/*
 * Gathers frozen page bytes of one file into write commands for a flush. add_data is fed page
 * ranges in file order. A range that continues the open piece is appended to it, and any other
 * range closes the open piece and starts a new one. Each piece holds at most MAX_WRITE_SIZE bytes,
 * and the pieces, the open one included, never exceed max_attachments. push_data_command turns a
 * piece into a write command carrying the snapshot file size. into_vec closes the last piece and
 * hands every command over.
 */
#include "ostrel_client/cache/file/accumulators.h"

#include <algorithm>
#include <utility>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::file {

namespace {

using FrozenView = sollan_common::bytes::BufferView<PageSnapshot>;

// Wraps the bytes [in_page_start, in_page_end) of a page snapshot as one chain item. The offsets
// are relative to the page, not to the file.
FlushChain::Item frozen_bytes(std::uint64_t in_page_start, std::uint64_t in_page_end,
                              const std::shared_ptr<const PageSnapshot>& frozen) {
  return FlushChain::Item::UserData{FrozenView(in_page_start, in_page_end, frozen)};
}

}  // namespace

void debug_fmt(std::string& out, const FlushPiece& piece) {
  sollan_common::debug::StructWriter(out, "FlushPiece")
      .field("command", piece.command)
      .field("attachment", piece.attachment)
      .finish();
}

// current_file_size bounds the offset and length of every piece. max_attachments caps the closed
// pieces plus the open one.
FlushDataAccumulator::FlushDataAccumulator(sollan_common::types::InodeIdV1 inode_id_in,
                                           std::uint64_t current_file_size_in, std::size_t max_attachments_in)
    : inode_id(inode_id_in), current_file_size(current_file_size_in), max_attachments(max_attachments_in) {}

// Returns how many bytes were taken, which may be fewer than offered or zero when no slot is left;
// the caller resumes from there. For example, an open piece at 0 holding 4096 bytes, followed by
// page_start 4096 with in_page_start 0, gives 0+4096 == 4096+0, so the bytes extend that piece.
std::uint64_t FlushDataAccumulator::add_data(std::uint64_t page_start, std::uint64_t in_page_start,
                                             std::uint64_t in_page_end,
                                             const std::shared_ptr<const PageSnapshot>& frozen) {
  // An empty or inverted range takes nothing and leaves every count as it was.
  if (in_page_end <= in_page_start) return 0;
  const std::uint64_t length = in_page_end - in_page_start;
  std::uint64_t taken = 0;
  if (!current_command) {
    // With no open piece, the new range needs only the one slot it will occupy.
    if (accumulated_attachment_count >= max_attachments) return 0;
    add_range_from_scratch(page_start, in_page_start, in_page_end, frozen);
    taken = length;
  } else if (current_command->start + current_command->data.len() == page_start + in_page_start) {
    taken = extend_open_piece(page_start, in_page_start, in_page_end, frozen);
  } else {
    // The open piece will be closed and a new one opened, so two slots must fit. With max 4 and 3
    // closed, 3+1 >= 4 refuses the range.
    if (accumulated_attachment_count + 1 >= max_attachments) return 0;
    add_range_from_scratch(page_start, in_page_start, in_page_end, frozen);
    taken = length;
  }
  // Only accepted bytes count; the caller compares this total against its portion limit.
  total_length += taken;
  return taken;
}

// Appends to the open piece. When the piece reaches MAX_WRITE_SIZE, it is closed and a new piece
// opens at the next file offset. Returns the number of bytes appended, which stops short when no
// slot is left.
std::uint64_t FlushDataAccumulator::extend_open_piece(std::uint64_t page_start, std::uint64_t in_page_start,
                                                      std::uint64_t in_page_end,
                                                      const std::shared_ptr<const PageSnapshot>& frozen) {
  std::uint64_t position = in_page_start;
  while (position < in_page_end) {
    std::uint64_t room = MAX_WRITE_SIZE - current_command->data.len();
    if (room == 0) {
      // A full piece is finished only when the piece that follows it may still be sent.
      if (accumulated_attachment_count + 2 > max_attachments) break;
      push_data_command();
      // The new piece starts exactly where the full one ended, so the pieces stay contiguous in
      // the file.
      current_command.emplace(OpenPiece{page_start + position, FlushChain()});
      room = MAX_WRITE_SIZE;
    }
    // For example, with room 100 and 300 bytes left, step is 100. The next pass finds room 0 and
    // closes the piece.
    const std::uint64_t step = std::min(room, in_page_end - position);
    FlushChain& chain = current_command->data;
    chain.apply_over(chain.len(), frozen_bytes(position, position + step, frozen));
    position += step;
  }
  return position - in_page_start;
}

// Closes any open piece, then cuts the range into full MAX_WRITE_SIZE pieces that are closed at
// once. The tail is left open so that following contiguous data can extend it. add_data checks
// only the slots for the tail piece.
void FlushDataAccumulator::add_range_from_scratch(std::uint64_t page_start, std::uint64_t in_page_start,
                                                  std::uint64_t in_page_end,
                                                  const std::shared_ptr<const PageSnapshot>& frozen) {
  push_data_command();
  std::uint64_t position = in_page_start;
  // Strictly greater: a tail of exactly MAX_WRITE_SIZE stays open rather than being closed here.
  while (in_page_end - position > MAX_WRITE_SIZE) {
    if (accumulated_attachment_count + 2 > max_attachments) {
      sollan_common::panic(
          "add_range_from_scratch: pushing intermediate chunk would exceed attachment limit (accumulated={}, "
          "max={}). Page-sourced ranges should never exceed MAX_WRITE_SIZE.",
          accumulated_attachment_count, max_attachments);
    }
    current_command.emplace(OpenPiece{page_start + position, FlushChain()});
    current_command->data.apply_over(0, frozen_bytes(position, position + MAX_WRITE_SIZE, frozen));
    push_data_command();
    position += MAX_WRITE_SIZE;
  }
  current_command.emplace(OpenPiece{page_start + position, FlushChain()});
  current_command->data.apply_over(0, frozen_bytes(position, in_page_end, frozen));
}

// Does nothing without an open piece. Otherwise it moves the piece out, so current_command is
// empty afterwards, checks that it lies within current_file_size, and appends it as a write
// command.
void FlushDataAccumulator::push_data_command() {
  if (!current_command) return;
  OpenPiece piece = std::move(*current_command);
  current_command.reset();
  const std::uint64_t length = piece.data.len();
  // Written as two comparisons so that start+length cannot overflow. For example, with size 10000,
  // start 8192 and length 4096, 4096 > 1808 panics.
  if (piece.start > current_file_size || length > current_file_size - piece.start) {
    sollan_common::panic("Write cache item offset={}, len={} exceeds existing file length {}", piece.start,
                         length, current_file_size);
  }
  service::client::SerializableWriteFileData command{inode_id, sollan_common::types::FileOffset{piece.start},
                                                     current_file_size, 0, length};
  accumulated_commands.push_back(FlushPiece{command, std::move(piece.data)});
  ++accumulated_attachment_count;
}

// Consumes the accumulator: closes the open piece, checks the slot count and moves the commands
// out.
std::vector<FlushPiece> FlushDataAccumulator::into_vec() && {
  push_data_command();
  if (accumulated_attachment_count > max_attachments) {
    sollan_common::panic("into_vec: attachment count {} exceeds max_attachments {}", accumulated_attachment_count,
                         max_attachments);
  }
  return std::move(accumulated_commands);
}

// The open piece prints as Some((start, chain)), or as None when there is none.
void debug_fmt(std::string& out, const FlushDataAccumulator& accumulator) {
  std::string open = "None";
  if (accumulator.current_command) {
    open = "Some((";
    sollan_common::debug::append(open, accumulator.current_command->start);
    open.append(", ");
    sollan_common::debug::append(open, accumulator.current_command->data);
    open.append("))");
  }
  sollan_common::debug::StructWriter(out, "FlushDataAccumulator")
      .field("inode_id", accumulator.inode_id)
      .field("current_file_size", accumulator.current_file_size)
      .raw_field("current_command", open)
      .field("accumulated_commands", accumulator.accumulated_commands)
      .field("total_length", accumulator.total_length)
      .field("max_attachments", accumulator.max_attachments)
      .field("accumulated_attachment_count", accumulator.accumulated_attachment_count)
      .finish();
}

}  // namespace ostrel_client::cache::file
