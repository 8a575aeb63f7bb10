// The entries a network's moderation keeps in memory: mutes and blocks,
// administrators and access (rights) records, with the text forms that go
// to clients (version 0 and version 1) and into the data files.
//
// These are the network's own light records; the data-file readers hand
// their parsed entries over as the same plain data. Each entry rebuilds its
// three forms whenever its data change (Rebuild).
//
// Thread contract: plain values, owned by the network's moderation on the
// timer thread; built on the service thread only while a file is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/svc_globals.h"

namespace plx {

class TPLXSVCContext;

// A client's details as an entry keeps them (ANSI and UTF-8 forms).
struct TPLXModDetails {
    std::string CountryANSI, CityANSI, BandANSI, CallANSI;
    std::string CountryUTF8, CityUTF8, BandUTF8, CallUTF8;
    std::uint8_t ClientType = clt_PC;
    bool UTF8 = false;

    // Copies the details of a connected client.
    static TPLXModDetails FromContext(const TPLXSVCContext& aCtx);
    bool operator==(const TPLXModDetails&) const = default;
};

// What every entry has: its key, its registration time and its forms.
struct TPLXModEntryBase {
    std::string Key;              // client ID; the e-mail sort key for rights
    std::int64_t RegUnixTime = 0; // 0: unknown
    TPLXModDetails Details;
    std::string ForClientV0, ForClientV1, ForFile;
};

// A mute or a block.
struct TPLXModMuteBlock : TPLXModEntryBase {
    std::string ByAdminNameANSI, ByAdminNameUTF8, ByAdminId;
    TPLXClientPrivilege ByAdminPrivilege = clpr_ADMIN;
    std::int32_t Time = 0; // seconds of a temporary entry; 0: permanent

    // RegUnixTime + Time for a temporary entry, else 0.
    std::int64_t ReleaseUnixTime() const { return Time >= 1 ? RegUnixTime + Time : 0; }
    bool Expired(std::int64_t aNow) const { return Time >= 1 && ReleaseUnixTime() < aNow; }
    void Rebuild(std::string_view aNetworkNameUTF8);
};

// An administrator.
struct TPLXModAdmin : TPLXModEntryBase {
    void Rebuild(std::string_view aNetworkNameUTF8);
};

// An access (rights) record, keyed by the e-mail address.
struct TPLXModAccess : TPLXModEntryBase {
    std::string EMailA; // as given
    bool Marked = false;
    void Rebuild(std::string_view aNetworkNameUTF8);
};

// The list key of an e-mail address: the address padded with zero bytes to
// a multiple of four bytes.
std::string PLXEMailSortKey(std::string_view aEMail);

// Upper-case hex of the bytes of a text (data-file fields).
std::string PLXHexOfBytes(std::string_view aText);

} // namespace plx
