// One member as the client lists describe it, and the readers of the two
// record forms: the version-0 line of tagged elements and the version-1
// record of length-prefixed fields.
//
// Pure data and functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plx {

// Bits of a member's status byte (the version-1 status; version-0 records are
// mapped onto the same bits).
enum : std::uint32_t {
    cms_VisibleMask = 0x03, // visible status 0..3
    cms_ListenOnly = 0x04,  // may not talk
    cms_Muted = 0x08,
    cms_TypeMask = 0x30, // client type: 0 crosslink, 1 gateway, 2 PC
    cms_Utf8 = 0x80,     // the texts are UTF-8 (else the network charset)
};

struct TPLXClientMember {
    std::uint32_t Status = 0;
    std::string Country;
    std::string City;
    std::string BandChannel;
    std::string Callsign;
    std::string Id;
    std::string Description;
    bool SameShownData(const TPLXClientMember& aOther) const;
};

enum class TPLXRecordRead { rr_Ok, rr_NeedMore, rr_Bad };

// Reads a version-1 record (two hexadecimal status digits, tagged
// length-prefixed fields, CR LF) at aPos; on rr_Ok aPos is past it.
TPLXRecordRead PLXReadRecordV1(std::string_view aBytes, std::size_t& aPos,
                               TPLXClientMember& aMember, std::string& aError);

// Parses one version-0 record line (without its line end).
bool PLXParseRecordV0(std::string_view aLine, TPLXClientMember& aMember, std::string& aError);

} // namespace plx
