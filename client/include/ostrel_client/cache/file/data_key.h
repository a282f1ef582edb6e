#pragma once
// The key of an entry inside one file's partition of the file data cache: the file's one metadata entry,
// or the page that starts at a given offset. Metadata sorts before every page.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ostrel_client::cache::file {

struct DataKey {
  enum class Kind : std::uint8_t { Metadata, Page };

  Kind kind = Kind::Metadata;
  std::uint64_t page_start = 0;  // 0 for Metadata

  static DataKey metadata() noexcept { return DataKey{}; }
  static DataKey page(std::uint64_t start) noexcept { return DataKey{Kind::Page, start}; }
  bool is_page() const noexcept { return kind == Kind::Page; }

  friend bool operator==(const DataKey&, const DataKey&) = default;
  friend auto operator<=>(const DataKey&, const DataKey&) = default;
};

// Metadata, or Page(32768)
void debug_fmt(std::string& out, const DataKey& key);

}  // namespace ostrel_client::cache::file

template <>
struct std::hash<ostrel_client::cache::file::DataKey> {
  std::size_t operator()(const ostrel_client::cache::file::DataKey& key) const noexcept {
    return std::hash<std::uint64_t>()(key.page_start) ^ static_cast<std::size_t>(key.kind);
  }
};
