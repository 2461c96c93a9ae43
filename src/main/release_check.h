#pragma once
// Verification of a downloaded engine archive against the checksum list ("sha256sum.txt") of the
// release it came from, for the three programs. The release is named by the download's redirect
// chain: the hop to ".../releases/download/<tag>/<file>" names the tag.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace launcher {

// `hops` are the addresses met while downloading `url` (each redirect's Location, in order) when
// the caller downloaded it itself; when absent, our own request to `url` follows the redirects
// and stops at the headers. Error texts are Spanish and name what could not be confirmed.
platform::Status verify_release_archive(const std::filesystem::path& archive,
                                        const std::string& url, std::string_view file_name,
                                        const std::optional<std::vector<std::string>>& hops =
                                            std::nullopt);

}  // namespace launcher
