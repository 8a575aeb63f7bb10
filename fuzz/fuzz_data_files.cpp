// The data files: mutes and blocks, administrators, access rights, network
// modes, notices and the owner file. Properties: whatever loads, written back
// as the save writes it, reads again without a single report and writes the
// same bytes; the owner file keeps the owner it read.
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lists/svc_admins_list.h"
#include "lists/svc_data_lines.h"
#include "lists/svc_modes_list.h"
#include "lists/svc_muteblock_list.h"
#include "lists/svc_notice_list.h"
#include "lists/svc_owner_info.h"
#include "lists/svc_rights_list.h"

namespace plx::fuzz {
namespace {

// The same fixed value goes to both parses of a mutes or blocks text, so the first read and the
// reread cannot differ because of it.
constexpr std::int64_t kNow = 1000;

// Built once on first call; every grouping checks records against these three names, and the third
// name has bytes above 0x7F.
const TPLXKnownNetworks& Networks() {
    static const TPLXKnownNetworks networks = [] {
        TPLXKnownNetworks n;
        n.NamesUTF8 = {"Alpha", "Beta", "Caf\xC3\xA9"};
        return n;
    }();
    return networks;
}

// Starts with the data file header and joins each list's file lines in list order, with nothing
// added between lines.
template <typename TList> std::string Written(const std::vector<std::unique_ptr<TList>>& aLists) {
    std::string text(kPLXDataFileHeader);
    std::vector<std::string> lines;
    for (const auto& list : aLists)
        list->AppendFileLines(lines);
    for (const std::string& line : lines)
        text += line;
    return text;
}

// Parse, group, write; the written text reads without a report into the same
// text.
template <typename FParse, typename FGroup>
void CheckListRewrite(std::string_view aText, FParse&& aParse, FGroup&& aGroup) {
    // The first parse may report changes to arbitrary input; only the rewritten text must reread
    // with Changed false and write the same bytes again.
    auto first = aParse(aText);
    const std::string written = Written(aGroup(first));
    auto second = aParse(written);
    FUZZ_CHECK(!second.Changed);
    FUZZ_CHECK(Written(aGroup(second)) == written);
}

// The same for the files with one record per network.
template <typename FParse, typename FGroup, typename FLine>
void CheckSinglesRewrite(std::string_view aText, FParse&& aParse, FGroup&& aGroup, FLine&& aLine) {
    // The grouped result is indexed by network, one optional record per entry of Networks(), so
    // the loop below runs over the networks' count.
    auto first = aParse(aText);
    const auto records = aGroup(first);
    // Only networks that have a record get a line, written in network order; absent records write
    // nothing.
    std::string written;
    for (int i = 0; i < Networks().Count(); ++i)
        if (records[i].has_value())
            written += aLine(Networks().NamesUTF8[static_cast<std::size_t>(i)], *records[i]);
    auto second = aParse(written);
    FUZZ_CHECK(!second.Changed);
    // Records are compared after grouping, not as bytes, because the written text and the fuzz
    // input need not match.
    FUZZ_CHECK(aGroup(second) == records);
}

void CheckOwner(std::string_view aText) {
    const TPLXOwnerFileRead first = ParseOwnerText(aText, "/owner");
    // When no owner is found, the read must leave the owner info at its default value.
    if (!first.Found) {
        FUZZ_CHECK(first.Info == TPLXSVCOwnerInfo{});
        return;
    }
    // The owner info is written as one file line and parsed again; it must be found, unchanged and
    // equal.
    const TPLXOwnerFileRead second = ParseOwnerText(PLXOwnerFileLine(first.Info), "/owner");
    FUZZ_CHECK(second.Found && !second.Changed);
    FUZZ_CHECK(second.Info == first.Info);
}

} // namespace
} // namespace plx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    using namespace plx;
    using namespace plx::fuzz;
    TFuzzInput input(aData, aSize);
    // The first byte picks the file kind: 0 mutes, 1 blocks, 2 admins, 3 rights, 4 modes, 5
    // notices, 6 owner.
    const std::uint8_t kind = input.Byte() % 7;
    const std::string_view text = input.Rest();
    const auto& networks = Networks();
    switch (kind) {
    case 0:
    case 1: {
        // Captured by reference in the grouping lambda, so the mutes or blocks choice reaches both
        // groupings in CheckListRewrite.
        const auto listKind =
            kind == 0 ? TPLXMuteBlockKind::mbk_Mutes : TPLXMuteBlockKind::mbk_Blocks;
        CheckListRewrite(
            text, [](std::string_view t) { return ParseMutesBlocksText(t, "/m", kNow); },
            [&](auto& r) { return GroupMuteBlockRecords(r, networks, listKind); });
        break;
    }
    case 2:
        CheckListRewrite(
            text, [](std::string_view t) { return ParseAdminsText(t, "/a"); },
            [&](auto& r) { return GroupAdminRecords(r, networks); });
        break;
    case 3:
        CheckListRewrite(
            text, [](std::string_view t) { return ParseRightsText(t, "/r"); },
            [&](auto& r) { return GroupRightsRecords(r, networks); });
        break;
    case 4:
        CheckSinglesRewrite(
            text, [](std::string_view t) { return ParseModesText(t, "/o"); },
            [&](auto& r) { return GroupModesRecords(r, networks); }, PLXModesFileLine);
        break;
    case 5:
        CheckSinglesRewrite(
            text, [](std::string_view t) { return ParseNoticesText(t, "/n"); },
            [&](auto& r) { return GroupNoticeRecords(r, networks); }, PLXNoticeFileLine);
        break;
    default:
        CheckOwner(text);
    }
    return 0;
}
