// Charset conversions. Properties: in every known charset, text that decoded
// without a replacement character encodes and decodes to the same text; valid
// UTF-8 survives the way through UTF-16 byte for byte; BIN keeps every byte.
#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"
#include "foundation/inifile_utf8.h"
#include "foundation/text.h"
#include "fuzz_support.h"

namespace plx::fuzz {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// One converter per name of the code list, and one in byte mode.
std::vector<std::unique_ptr<TAnsiUnicodeConverter>>& Converters() {
    static std::vector<std::unique_ptr<TAnsiUnicodeConverter>> converters = [] {
        std::vector<std::unique_ptr<TAnsiUnicodeConverter>> all;
        const TPLXCharsetCodeList& list = SharedCharsetCodeList();
        for (std::size_t i = 0; i < list.Count(); ++i)
            all.push_back(std::make_unique<TAnsiUnicodeConverter>(list, list.Entry(i).cce_Name));
        all.push_back(std::make_unique<TAnsiUnicodeConverter>(list, "BIN"));
        return all;
    }();
    return converters;
}

void CheckRoundTrip(TAnsiUnicodeConverter& rConverter, std::string_view aBytes) {
    const std::u16string text = rConverter.AnsiToUnicode(aBytes);
    if (rConverter.IsBinary()) {
        FUZZ_CHECK(rConverter.UnicodeToAnsi(text) == aBytes);
        return;
    }
    if (text.find(kReplacement) != std::u16string::npos)
        return;
    const std::string encoded = rConverter.UnicodeToAnsi(text);
    if (rConverter.AnsiToUnicode(encoded) != text) {
        std::fprintf(stderr, "charset %s loses text\n", rConverter.GetCharsetName().c_str());
        FUZZ_CHECK(false);
    }
}

} // namespace
} // namespace plx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    using namespace plx;
    fuzz::TFuzzInput input(aData, aSize);
    auto& converters = fuzz::Converters();
    auto& converter = *converters[input.Byte() % converters.size()];
    const std::string_view bytes = input.Rest();
    fuzz::CheckRoundTrip(converter, bytes);
    if (PLXIsValidUtf8(bytes))
        FUZZ_CHECK(UnicodeToUtf8(Utf8ToUnicode(bytes)) == bytes);
    return 0;
}
