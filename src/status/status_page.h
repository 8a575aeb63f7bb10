// The status page: one self-contained HTML document (no external assets)
// that fetches /status.json every second and shows the networks, their
// members and who is talking. Every text from the server is put into the
// page with textContent, never parsed as markup.
#pragma once

#include <string_view>

namespace plx {

std::string_view PLXStatusPageHtml();

} // namespace plx
