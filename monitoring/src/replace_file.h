// The operating system's side of TextfileWriter: one file per system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varnok::monitoring::detail {

// Writes text into temporary, flushes it to the disk and renames it over file (both in
// one folder). Returns an empty text on success, otherwise what failed and the system's
// reason; the temporary file is gone then.
std::string replaceFile(const std::filesystem::path& temporary, const std::filesystem::path& file,
                        std::string_view text);

}  // namespace varnok::monitoring::detail
