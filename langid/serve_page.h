// The page of zemo-langid --serve. __LANGUAGES__, __RAW__ and __LIMIT__ are
// filled in when the server starts.
#pragma once

#include <string_view>

namespace zemo::langid {

std::string_view serve_page();

}  // namespace zemo::langid
