// Thin wrapper over the C library's iconv: opening, resetting and driving one
// conversion descriptor.
#include "platform/iconv_conv.h"

#include <cerrno>
#include <iconv.h>
#include <mutex>
#include <utility>

namespace plx {

namespace {

const iconv_t kInvalidHandle = reinterpret_cast<iconv_t>(-1);

iconv_t AsIconv(void* handle) {
    return static_cast<iconv_t>(handle);
}

// Opening and closing load and unload the C library's converter modules and
// update their shared use counts. The library guards that with an internal
// lock the thread sanitizer cannot see, so every open and close goes through
// this one mutex as well; conversions on open descriptors need no lock.
std::mutex& OpenCloseMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

TIconvConverter::~TIconvConverter() {
    Close();
}

TIconvConverter::TIconvConverter(TIconvConverter&& other) noexcept
    : f_Handle(std::exchange(other.f_Handle, nullptr)) {}

TIconvConverter& TIconvConverter::operator=(TIconvConverter&& other) noexcept {
    if (this != &other) {
        Close();
        f_Handle = std::exchange(other.f_Handle, nullptr);
    }
    return *this;
}

bool TIconvConverter::Open(const std::string& toCode, const std::string& fromCode) {
    Close();
    std::lock_guard<std::mutex> lock(OpenCloseMutex());
    iconv_t handle = iconv_open(toCode.c_str(), fromCode.c_str());
    if (handle == kInvalidHandle)
        return false;
    f_Handle = handle;
    return true;
}

void TIconvConverter::Close() {
    if (f_Handle == nullptr)
        return;
    std::lock_guard<std::mutex> lock(OpenCloseMutex());
    iconv_close(AsIconv(f_Handle));
    f_Handle = nullptr;
}

void TIconvConverter::Reset() {
    if (f_Handle == nullptr)
        return;
    iconv(AsIconv(f_Handle), nullptr, nullptr, nullptr, nullptr);
}

bool TIconvConverter::Convert(const char*& in, std::size_t& inLeft, std::string& out) {
    if (f_Handle == nullptr)
        return false;
    char buffer[1024];
    while (inLeft > 0) {
        char* inPtr = const_cast<char*>(in);
        char* outPtr = buffer;
        std::size_t outLeft = sizeof(buffer);
        std::size_t rc = iconv(AsIconv(f_Handle), &inPtr, &inLeft, &outPtr, &outLeft);
        int error = errno;
        in = inPtr;
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc != static_cast<std::size_t>(-1))
            continue;
        if (error != E2BIG)
            return false;
    }
    Flush(out);
    return true;
}

void TIconvConverter::Flush(std::string& out) {
    if (f_Handle == nullptr)
        return;
    char buffer[64];
    char* outPtr = buffer;
    std::size_t outLeft = sizeof(buffer);
    iconv(AsIconv(f_Handle), nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
}

bool TIconvConverter::IsSupported(const std::string& toCode, const std::string& fromCode) {
    TIconvConverter probe;
    return probe.Open(toCode, fromCode);
}

} // namespace plx
