/*
 * Maps the wire byte of a frame item to its ItemType, rejecting any other byte as an input error,
 * and names item types for debug output.
 */
#include "sollan_common/network/frame.h"

namespace sollan_common::network {

// Only 1 and 2 are known; for example, byte 0x7f gives the error "Invalid item type: 7f".
std::expected<ItemType, NetworkError> item_type_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1:
      return ItemType::Protobuf;
    case 2:
      return ItemType::RawAttachment;
    default:
      return std::unexpected(NetworkError::input_error(fmt::format("Invalid item type: {:x}", byte)));
  }
}

void debug_fmt(std::string& out, ItemType type) {
  out.append(type == ItemType::Protobuf ? "Protobuf" : "RawAttachment");
}

}  // namespace sollan_common::network
