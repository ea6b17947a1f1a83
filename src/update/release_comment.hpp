#pragma once
// What ties a signed package to one release.
//
// Every release package is signed with minisign, and the signature's trusted comment (covered by
// its global signature, so it cannot be changed without the release key) is exactly
//
//     product=Tamsvelo version=<version> platform=<platform>
//
// with <version> the release's version text as the manifest gives it and <platform> the
// manifest's key for the package (update_platform_key: "linux-x86_64", "windows-x86_64", ...);
// one blank between the fields, nothing before or after. A release is signed with, for example,
//
//     minisign -S -s release.key -m tamsvelo -t "product=Tamsvelo version=0.3.6 platform=linux-x86_64"
//
// A package is installed only when its comment is exactly the one for the manifest's version and
// the platform this build runs on. So a signed file that is not that release (another release,
// another platform's package, a signed file that is no program at all) is refused before anything
// is swapped, and what is installed always reports the version the manifest promised: the
// installed program never finds itself outdated by the same manifest again.
//
// Every installer path (the executable swap, the Windows package) checks with
// check_release_comment before it installs.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tamsvelo {

inline constexpr std::string_view release_product = "Tamsvelo";

// The trusted comment a package of release `version` for `platform` carries.
std::string release_trusted_comment(std::string_view version, std::string_view platform);

// Succeeds when `comment`, the verified trusted comment of a package, is exactly the one for
// `version` and `platform`; otherwise a failure text that quotes the comment (cut short).
Status check_release_comment(std::string_view comment, std::string_view version, std::string_view platform);

}  // namespace tamsvelo
