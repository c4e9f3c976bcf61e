#pragma once
// The names of the files the page saves through the window's downloads: the name the page suggests,
// made one plain file name, and its numbered forms for when that name is taken.
#include <string>
#include <string_view>

namespace kestrova::platform {

// Whether a navigation to `uri` is a file the page saves from an address of its own: a blob: address of
// the app's origin (blob:kestrova://app/…). Nothing else is ever a download (a data: address neither).
bool is_page_download_uri(const char* uri);

// The suggested name as one plain file name: path separators and control characters become "_",
// leading dots and blanks are removed (no hidden file, no "." or ".."), trailing blanks too, and a
// name longer than 200 bytes is cut at a character boundary, keeping a short extension;
// "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// `name` for 0, else "stem (number).ext" ("a.tar.gz" becomes "a.tar (1).gz", "notes" "notes (1)").
std::string numbered_download_name(const std::string& name, int number);

}  // namespace kestrova::platform
