// Answer lines of a system manager: the login answer, the registration
// answers and their manager ID. Properties: a valid login answer is tagged
// (as far as it is read: its first elements up to the login answer's limit)
// and its code reads back from a line written with it; a registration
// answer gives one of the five codes; its ID comes from a tagged line only;
// the logged text of any code is built without raising.
#include <string>

#include "fuzz_support.h"
#include "protocol/tagged_fields.h"
#include "sysman/manager_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    using namespace plx;
    const std::string_view line = fuzz::AsText(aData, aSize);
    const TPLXSysManLoginAnswer login = PLXSysManParseLoginAnswer(line);
    if (login.Valid) {
        // Only a line that ends within the elements a login answer reads
        // must be tagged as a whole; the rest of a longer one is not read.
        TPLXTaggedFields read;
        read.Parse(line, kPLXSysManLoginAnswerMaxElements);
        if (read.Count() < kPLXSysManLoginAnswerMaxElements)
            FUZZ_CHECK(PLXSysManIsTagged(line));
        const TPLXSysManLoginAnswer again =
            PLXSysManParseLoginAnswer("<AL>" + std::to_string(login.Code) + "</AL>");
        FUZZ_CHECK(again.Valid && again.Code == login.Code);
        FUZZ_CHECK(!PLXSysManLoginCodeText(login.Code, "127.0.0.1", "41000").empty());
    }
    const std::int32_t code = PLXSysManAnswerCode(line);
    FUZZ_CHECK(code >= 1 && code <= 5);
    if (!PLXSysManAnswerId(line).empty())
        FUZZ_CHECK(PLXSysManIsTagged(line));
    return 0;
}
