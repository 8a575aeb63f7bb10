// The status page as served: one self-contained document (nothing fetched
// but /status.json, so the endpoint's Content-Security-Policy holds), and no
// way for a server text to become markup (no HTML sinks in its script).
// What it shows is checked in headless Chromium by the end-to-end tests.
#include <gtest/gtest.h>

#include <string>

#include "status/status_page.h"

namespace plx {
namespace {

TEST(StatusPage, IsSelfContainedAndFetchesOnlyTheStatusDocument) {
    const std::string page(PLXStatusPageHtml());
    for (const char* external : {"http:", "https:", "//", "src=", "<link", "@import", "url(",
                                 "<img", "<iframe", "<object", "<embed"}) {
        if (std::string(external) == "//") {
            // Only as a line comment of the script, never as a URL.
            for (std::size_t at = page.find("//"); at != std::string::npos;
                 at = page.find("//", at + 2))
                EXPECT_TRUE(at > 0 && (page[at - 1] == ' ' || page[at - 1] == '\n'))
                    << page.substr(at > 20 ? at - 20 : 0, 60);
            continue;
        }
        EXPECT_EQ(page.find(external), std::string::npos) << external;
    }
    EXPECT_NE(page.find("fetch(\"/status.json\""), std::string::npos);
}

TEST(StatusPage, ServerTextsAreNeverParsedAsMarkup) {
    const std::string page(PLXStatusPageHtml());
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                             "eval(", "new Function", "setTimeout(\"", "setInterval(\""})
        EXPECT_EQ(page.find(sink), std::string::npos) << sink;
    EXPECT_NE(page.find("textContent"), std::string::npos);
}

TEST(StatusPage, HasThePlacesTheScriptFills) {
    const std::string page(PLXStatusPageHtml());
    for (const char* id : {"id=\"server\"", "id=\"updated\"", "id=\"error\"", "id=\"heard\"",
                           "id=\"managers\"", "id=\"networks\""})
        EXPECT_NE(page.find(id), std::string::npos) << id;
}

} // namespace
} // namespace plx
