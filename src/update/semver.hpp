#pragma once
// Semantic versions (major.minor.patch[-pre-release][+build]) and their order, as releases are
// compared: pre-release ranks below the release, build metadata only breaks a tie.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsvelo {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after '-'
  std::vector<std::string> build;  // dot-separated identifiers after '+'
};

// None unless `text` is a well-formed semantic version: numbers without leading zeros,
// identifiers of [0-9A-Za-z-], none empty, no numeric pre-release identifier with a leading zero.
std::optional<SemVer> parse_semver(std::string_view text);

// Major, minor, patch; then a version with a pre-release below one without; pre-release
// identifiers left to right (numeric ones by value and below alphanumeric ones, those by bytes,
// more identifiers above fewer); only when all that is equal, build metadata the same way (none
// below some).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tamsvelo
