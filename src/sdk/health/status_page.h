#pragma once

#include <string_view>

namespace sdk {

// The status page: one self-contained HTML document (status_page.html in
// this folder, built into the program), whose script reads /status.json
// every second.
std::string_view statusPageHtml();

}  // namespace sdk
