// The status page: one self-contained HTML document (no external assets)
// that fetches /status.json every second and shows the transmissions last
// heard, the system managers' state, and per network its members (the
// parrot shown as the parrot and not counted), limits, moderation counts and
// who is talking, with the age of the snapshot ("updated N s ago") kept
// current by the page itself. Every text from the server is put into the
// page with textContent, never parsed as markup.
#pragma once

#include <string_view>

namespace plx {

std::string_view PLXStatusPageHtml();

} // namespace plx
