// Member list bookkeeping of the client tool.
#include "pcl_member_list.h"

#include <map>

namespace plx {

std::vector<TPLXMemberChange> PLXCompareMembers(const std::vector<TPLXClientMember>& aOld,
                                                const std::vector<TPLXClientMember>& aNew) {
    // If the old list repeats an ID, emplace keeps the first occurrence for comparison.
    std::map<std::string, const TPLXClientMember*> oldById;
    for (const auto& m : aOld) {
        oldById.emplace(m.Id, &m);
    }
    std::map<std::string, bool> inNew;
    std::vector<TPLXMemberChange> changes;
    for (const auto& m : aNew) {
        inNew[m.Id] = true;
        const auto it = oldById.find(m.Id);
        if (it == oldById.end()) {
            // The third field holds the previous status. It is 0 for a join, and the member's own
            // last status for a leave.
            changes.push_back({mck_Joined, m, 0});
            continue;
        }
        // A member whose shown data and status both changed yields two entries, a record change
        // followed by a status change.
        if (!m.SameShownData(*it->second)) {
            changes.push_back({mck_Record, m, it->second->Status});
        }
        if (m.Status != it->second->Status) {
            changes.push_back({mck_Status, m, it->second->Status});
        }
    }
    // Departures are listed after all joins and changes, in the order of the old list.
    for (const auto& m : aOld) {
        if (inNew.find(m.Id) == inNew.end()) {
            changes.push_back({mck_Left, m, m.Status});
        }
    }
    return changes;
}

std::vector<TPLXMemberChange>
TPLXClientMemberList::ApplyFull(std::vector<TPLXClientMember> aMembers) {
    auto changes = PLXCompareMembers(f_Members, aMembers);
    f_Members = std::move(aMembers);
    f_Known = true;
    return changes;
}

bool TPLXClientMemberList::ApplyDiff(const std::vector<TPLXListDiffEntry>& aEntries,
                                     std::vector<TPLXMemberChange>& aChanges, std::string& aError) {
    // The entries are applied to a copy, so a failing entry leaves the stored list and aChanges
    // untouched. Each position refers to the list as earlier entries have already changed it.
    std::vector<TPLXClientMember> list = f_Members;
    for (const auto& e : aEntries) {
        const std::size_t pos = e.Position;
        const bool inside = pos < list.size();
        switch (e.Op) {
        case '+':
            // An insert may go at position size, which appends to the end.
            if (pos > list.size()) {
                aError = "added entry at position " + std::to_string(pos) + " beyond the list";
                return false;
            }
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), e.Member);
            continue;
        case '-':
            // A removed run must hold at least one entry and end inside the list. With 5 entries,
            // position 3 with count 2 fits, while count 3 fails.
            if (!inside || e.Count == 0 || e.Count > list.size() - pos) {
                aError = "removed run at position " + std::to_string(pos) + " does not fit";
                return false;
            }
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(pos),
                       list.begin() + static_cast<std::ptrdiff_t>(pos + e.Count));
            continue;
        case '=':
        case '*':
            if (!inside) {
                aError = "changed entry at position " + std::to_string(pos) + " beyond the list";
                return false;
            }
            if (e.Op == '=') {
                list[pos] = e.Member;
            } else {
                list[pos].Status = e.Status;
            }
            continue;
        default:
            aError = "unknown difference entry";
            return false;
        }
    }
    // The reported changes come from comparing whole lists, not from the entries themselves, so an
    // entry removed and re-added with the same data reports nothing.
    aChanges = PLXCompareMembers(f_Members, list);
    f_Members = std::move(list);
    f_Known = true;
    return true;
}

const TPLXClientMember* TPLXClientMemberList::AtIndex(std::uint32_t aIndex) const {
    // Indexes are 1-based: 0, and anything past the size, return null.
    if (aIndex == 0 || aIndex > f_Members.size()) {
        return nullptr;
    }
    return &f_Members[aIndex - 1];
}

const TPLXClientMember* TPLXClientMemberList::FindById(const std::string& aId) const {
    // The search is linear and returns the first member with that ID.
    for (const auto& m : f_Members) {
        if (m.Id == aId) {
            return &m;
        }
    }
    return nullptr;
}

} // namespace plx
