#pragma once
// The deployment environment that tags a process's metrics, parsed from a text of the form
// [stage].[provider.]region.cell. Immutable, and shared by reference count.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sollan_common::environment {

class Environment {
 public:
  // Three parts are stage, region and cell with the provider "aws"; four are stage, provider, region and
  // cell; any other count is an error text. Parts may be empty.
  static std::expected<std::shared_ptr<const Environment>, std::string> parse(std::string_view text);

  const std::string& stage() const noexcept { return stage_; }
  const std::string& provider() const noexcept { return provider_; }
  const std::string& region() const noexcept { return region_; }
  const std::string& cell() const noexcept { return cell_; }
  // The whole text it was parsed from.
  const std::string& text() const noexcept { return text_; }

 private:
  Environment(std::string stage, std::string provider, std::string region, std::string cell, std::string text)
      : stage_(std::move(stage)),
        provider_(std::move(provider)),
        region_(std::move(region)),
        cell_(std::move(cell)),
        text_(std::move(text)) {}

  std::string stage_;
  std::string provider_;
  std::string region_;
  std::string cell_;
  std::string text_;
};

}  // namespace sollan_common::environment
