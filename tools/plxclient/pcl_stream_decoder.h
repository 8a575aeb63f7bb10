// Splits the server's binary stream (everything after the handshake answer)
// into messages: keep-alives, talk approval, sound frames, client lists and
// their differences, member counts, text messages, network names, speaker
// and messenger information, the client-information cache and the
// network-change notice.
//
// Where a message ends is found by the protocol's framer under checked
// reading; the decoder reads each whole message's content.
//
// Bad input never throws out of Next(): a message the decoder cannot read is
// reported as an error and the decoder stops (the stream cannot be
// re-synchronised); an unknown type byte is reported and skipped, and a
// moderation list is reported as an unknown type and skipped whole.
//
// Thread contract: an instance belongs to the thread that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pcl_records.h"
#include "pcl_wire.h"
#include "protocol/server_stream.h"

namespace plx {

enum TPLXServerMessageType {
    smt_KeepAlive,      // 0x00
    smt_TalkApproval,   // 0x01 + own index
    smt_SoundLong,      // 0x02 + speaker index + 325 bytes
    smt_SoundShort,     // 0x81 + speaker index + 65 bytes
    smt_ListV0,         // 0x03 + speaker index + count + records
    smt_ListV1,         // 0x83 + speaker index + count + records
    smt_ListDiff,       // 0x84 + speaker index + count + entries
    smt_MemberCount,    // 0x82 + count
    smt_TextV0,         // 0x04, network charset
    smt_TextV1,         // 0x85, UTF-8
    smt_Networks,       // 0x05 + count + names
    smt_KeepAliveExt,   // 0x89
    smt_SpeakerInfo,    // 0x8E + record
    smt_MessengerInfo,  // 0x8F + record
    smt_NetChange,      // 0x90 + tagged elements
    smt_CacheSet,       // 0x91 + slot + record
    smt_CacheSpeaker,   // 0x92 + slot
    smt_CacheMessenger, // 0x93 + slot
    smt_Unknown,        // a type byte this client does not know
};

// One entry of a difference list; Position counts from 0 in the list as
// edited by the entries before it.
struct TPLXListDiffEntry {
    char Op = 0; // '=' record, '*' status, '-' removed run, '+' added
    std::uint32_t Position = 0;
    std::uint32_t Count = 0;  // '-': clients removed
    std::uint32_t Status = 0; // '*': the new status byte
    TPLXClientMember Member;  // '=' and '+'
};

struct TPLXServerMessage {
    TPLXServerMessageType Type = smt_Unknown;
    std::uint8_t TypeByte = 0;
    std::uint16_t Index = 0;               // speaker index, or own index for approval
    std::string Audio;                     // GSM bytes of a sound frame
    std::vector<TPLXClientMember> Members; // lists; one for info and cache records
    std::vector<TPLXListDiffEntry> Diff;
    std::uint64_t Number = 0;       // member count, cache slot
    std::vector<std::string> Names; // network names
    std::string Sender;             // text message sender ID
    std::string Text;
    bool Private = false;
    TPLXTaggedElements Elements; // network-change notice
};

enum class TPLXDecodeResult { dr_Message, dr_NeedMore, dr_Error };

class TPLXServerStreamDecoder {
public:
    // Largest message kept while waiting for its end, and the largest count
    // a list may announce.
    static constexpr std::size_t kMaxMessageBytes = 4u << 20;
    static constexpr std::uint64_t kMaxListCount = kPLXCheckedMaxCount;

    void Feed(std::string_view aBytes);

    // The next complete message, dr_NeedMore when the buffer holds only a
    // part, dr_Error (with aError) when the stream is unreadable; after an
    // error every call returns dr_Error.
    TPLXDecodeResult Next(TPLXServerMessage& aMessage, std::string& aError);

    // Bytes received but not yet part of a complete message.
    std::size_t Pending() const { return f_Buffer.size() - f_Pos; }

    // How the decoder frames the stream.
    static TPLXServerStreamOptions FramingOptions();

private:
    TPLXDecodeResult Fail(std::string aText, std::string& aError);

    TPLXServerStreamFramer f_Framer{FramingOptions()};
    std::string f_Buffer;
    std::size_t f_Pos = 0;    // start of the message being framed
    std::size_t f_Framed = 0; // bytes up to here are taken by the framer
    bool f_Failed = false;
    std::string f_FailText;
};

} // namespace plx
