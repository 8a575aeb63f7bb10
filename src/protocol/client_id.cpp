// Client IDs: MD5 of the e-mail bytes in the ID alphabet's base64 form, cut
// to 22 characters and closed by two CRC-16 check characters.
#include "protocol/client_id.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <openssl/evp.h>

namespace plx {

namespace {

constexpr std::string_view kIdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]=";
constexpr char kIdPad = '=';

constexpr std::uint16_t kCrcInitial = 0xADB9;
constexpr std::uint16_t kCrcPolynomial = 0xA001;

using TMd5Digest = std::array<unsigned char, 16>;

TMd5Digest Md5(std::string_view data) {
    TMd5Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("MD5 digest failed");
    return digest;
}

// Base64 with the ID alphabet; a trailing group of one or two bytes is padded
// with "=".
std::string EncodeIdBase64(const unsigned char* data, std::size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    for (std::size_t i = 0; i < length; i += 3) {
        const std::size_t n = std::min<std::size_t>(3, length - i);
        std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
        if (n > 1)
            group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (n > 2)
            group |= data[i + 2];
        out.push_back(kIdAlphabet[(group >> 18) & 63]);
        out.push_back(kIdAlphabet[(group >> 12) & 63]);
        out.push_back(n > 1 ? kIdAlphabet[(group >> 6) & 63] : kIdPad);
        out.push_back(n > 2 ? kIdAlphabet[group & 63] : kIdPad);
    }
    return out;
}

std::uint16_t ClientIdCrc(std::string_view body) {
    std::uint16_t crc = kCrcInitial;
    for (char c : body) {
        auto b = static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            const bool carry = ((b ^ crc) & 1) != 0;
            crc = static_cast<std::uint16_t>(crc >> 1);
            b = static_cast<unsigned char>(b >> 1);
            if (carry)
                crc ^= kCrcPolynomial;
        }
    }
    return crc;
}

// The two check characters of a 22-byte body.
std::array<char, 2> CheckChars(std::string_view body) {
    const std::uint16_t crc = ClientIdCrc(body);
    return {kIdAlphabet[(crc >> 8) & 63], kIdAlphabet[crc & 63]};
}

// The 64 characters a digest's base64 form is made of ("=" only pads).
bool IsIdDigit(char c) {
    return kIdAlphabet.substr(0, 64).find(c) != std::string_view::npos;
}

// A body is 22 ID digits. Requiring this keeps separators, line ends and
// other bytes that no digest yields out of anything accepted as an ID.
bool IsIdBody(std::string_view body) {
    return body.size() == kClientIdBodyLength && std::all_of(body.begin(), body.end(), IsIdDigit);
}

bool EndsInPadding(std::string_view id) {
    return id.size() == kClientIdLength && id.substr(kClientIdBodyLength) == "==";
}

} // namespace

std::string MakeClientIdFromEMail(std::string_view email) {
    const TMd5Digest digest = Md5(email);
    return AddClientIdCheck(EncodeIdBase64(digest.data(), digest.size()));
}

std::string AddClientIdCheck(std::string_view source) {
    if (source.size() < kClientIdBodyLength)
        throw std::runtime_error("Invalid source id length");
    const std::string_view body = source.substr(0, kClientIdBodyLength);
    const std::array<char, 2> check = CheckChars(body);
    std::string id(body);
    id.append(check.data(), check.size());
    return id;
}

bool IsValidClientId(std::string_view id) {
    if (id.size() != kClientIdLength || !IsIdBody(id.substr(0, kClientIdBodyLength)))
        return false;
    const std::array<char, 2> check = CheckChars(id.substr(0, kClientIdBodyLength));
    return id[kClientIdBodyLength] == check[0] && id[kClientIdBodyLength + 1] == check[1];
}

bool IsValidClientId(const char* data, std::size_t length) {
    if (data == nullptr)
        return false;
    return IsValidClientId(std::string_view(data, length));
}

bool NormalizeClientId(std::string& id, bool& changed) {
    changed = false;
    const bool repairable = id.size() == kClientIdBodyLength || EndsInPadding(id);
    if (repairable && IsIdBody(std::string_view(id).substr(0, kClientIdBodyLength))) {
        id = AddClientIdCheck(id);
        changed = true;
        return true;
    }
    return IsValidClientId(id);
}

} // namespace plx
