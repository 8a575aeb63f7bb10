// The networks file and the network options. Properties: a file either reads
// or raises the list's own error; the options of every network read, and of
// any options text, print as a text that applies to the same options again
// (print, apply, print gives the same bytes).
#include <string>

#include "foundation/charset.h"
#include "fuzz_support.h"
#include "networks/network_options.h"
#include "networks/networks_list.h"

namespace plx::fuzz {
namespace {

constexpr std::string_view kServerCharset = "WINDOWS-1252";

const TPLXServiceNetOptions& Defaults() {
    static const TPLXServiceNetOptions defaults = [] {
        TPLXServiceNetOptions d;
        d.sno_CharsetName = std::string(kServerCharset);
        return d;
    }();
    return defaults;
}

void CheckOptionsPrintRoundTrip(const TPLXSVCNetworkOptions& aOptions) {
    const std::string text = NetworkOptionsText(aOptions, Defaults(), kServerCharset);
    TPLXSVCNetworkOptions again = MakeDefaultNetworkOptions(Defaults());
    ApplyNetworkOptionsText(again, text, Defaults(), SharedCharsetCodeList());
    FUZZ_CHECK(NetworkOptionsText(again, Defaults(), kServerCharset) == text);
}

void CheckOptionsText(std::string_view aText) {
    TPLXSVCNetworkOptions options = MakeDefaultNetworkOptions(Defaults());
    try {
        ApplyNetworkOptionsText(options, aText, Defaults(), SharedCharsetCodeList());
    } catch (const EPLXNetworkOptionError&) {
        return;
    }
    CheckOptionsPrintRoundTrip(options);
}

void CheckNetworksFile(std::string_view aContent) {
    try {
        ForEachNetworksFileLine(aContent, Defaults(), SharedCharsetCodeList(),
                                [](int aLineNo, const TPLXServNetworkRec& aRec) {
                                    FUZZ_CHECK(aLineNo > 0);
                                    FUZZ_CHECK(!aRec.NetworkNameUCS2.empty());
                                    CheckOptionsPrintRoundTrip(aRec.NetworkOptions);
                                });
    } catch (const EPLXNetworksListError&) {
    }
}

} // namespace
} // namespace plx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    plx::fuzz::TFuzzInput input(aData, aSize);
    if (input.Byte() & 1)
        plx::fuzz::CheckOptionsText(input.Rest());
    else
        plx::fuzz::CheckNetworksFile(input.Rest());
    return 0;
}
