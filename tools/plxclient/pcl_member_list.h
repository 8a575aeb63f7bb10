// The client's copy of its network's member list, kept current from full
// lists and difference lists, with the changes each update made.
//
// Thread contract: an instance belongs to the thread that applies updates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pcl_records.h"
#include "pcl_stream_decoder.h"

namespace plx {

enum TPLXMemberChangeKind {
    mck_Joined,
    mck_Left,
    mck_Status, // the status byte changed
    mck_Record, // the shown data changed
};

struct TPLXMemberChange {
    TPLXMemberChangeKind Kind;
    TPLXClientMember Member; // the member now (as it was, for mck_Left)
    std::uint32_t OldStatus = 0;
};

class TPLXClientMemberList {
public:
    // Replaces the list; returns what changed against the previous one.
    std::vector<TPLXMemberChange> ApplyFull(std::vector<TPLXClientMember> aMembers);

    // Applies the entries in order. False (list unchanged, aError set) when an
    // entry does not fit the list.
    bool ApplyDiff(const std::vector<TPLXListDiffEntry>& aEntries,
                   std::vector<TPLXMemberChange>& aChanges, std::string& aError);

    const std::vector<TPLXClientMember>& Members() const { return f_Members; }
    // The member at a 1-based network index, or nullptr.
    const TPLXClientMember* AtIndex(std::uint32_t aIndex) const;
    const TPLXClientMember* FindById(const std::string& aId) const;
    bool Known() const { return f_Known; }

private:
    std::vector<TPLXClientMember> f_Members;
    bool f_Known = false;
};

// The changes from aOld to aNew, members matched by ID; joins and status or
// record changes in the order of aNew, leaves in the order of aOld.
std::vector<TPLXMemberChange> PLXCompareMembers(const std::vector<TPLXClientMember>& aOld,
                                                const std::vector<TPLXClientMember>& aNew);

} // namespace plx
