#pragma once
// The names of the files the page saves through the window's downloads: the name the page suggests,
// made one plain file name, and a name in the download folder that no file has yet, so that a download
// never writes over an existing file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform {

// Whether a navigation to `uri` is a file the page saves from an address of its own: a blob: address of
// the app's origin (blob:kestrova://app/…) or a data: address.
bool is_page_download_uri(const char* uri);

// The suggested name as one plain file name: path separators and control characters become "_",
// leading dots and blanks are removed (no hidden file, no "." or ".."), trailing blanks too, and a
// name longer than 200 bytes is cut at a character boundary, keeping a short extension;
// "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// `folder`/`name` when that is free, else the first free one of "stem (1).ext", "stem (2).ext", …;
// `taken` tells whether a path is in use (see path_taken, and downloads still on their way). None when
// the first 10,000 are all taken.
std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder, const std::string& name,
                                                        const std::function<bool(const std::filesystem::path&)>& taken);

// Whether anything is at `path`, a dangling symbolic link included.
bool path_taken(const std::filesystem::path& path);

}  // namespace kestrova::platform
