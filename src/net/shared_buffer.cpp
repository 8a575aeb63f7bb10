// Allocation and reference counting of the shared output blocks.
#include "net/shared_buffer.h"

#include <cstring>
#include <new>

namespace plx {

TSharedBuffer TSharedBuffer::Make(std::string_view aBytes) {
    TSharedBuffer result;
    if (aBytes.empty())
        return result;
    // The count and the bytes share one allocation, with the bytes placed right after the TBlock
    // header; this is why Data returns block + 1. For example, 10 bytes take sizeof(TBlock) + 10.
    // An empty input returns before anything is allocated.
    void* raw = ::operator new(sizeof(TBlock) + aBytes.size());
    // The block starts with one reference, which belongs to result.
    auto* block = new (raw) TBlock{{1}, aBytes.size()};
    std::memcpy(reinterpret_cast<char*>(block + 1), aBytes.data(), aBytes.size());
    result.f_Block = block;
    return result;
}

TSharedBuffer::TSharedBuffer(const TSharedBuffer& aOther) noexcept : f_Block(aOther.f_Block) {
    if (f_Block != nullptr)
        f_Block->Refs.fetch_add(1, std::memory_order_relaxed);
}

TSharedBuffer& TSharedBuffer::operator=(const TSharedBuffer& aOther) noexcept {
    if (this == &aOther)
        return *this;
    // The new block gains its reference before the old one is released. When both buffers share
    // one block, the count therefore never drops to zero in between.
    if (aOther.f_Block != nullptr)
        aOther.f_Block->Refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    f_Block = aOther.f_Block;
    return *this;
}

TSharedBuffer& TSharedBuffer::operator=(TSharedBuffer&& aOther) noexcept {
    if (this == &aOther)
        return *this;
    Release();
    f_Block = aOther.f_Block;
    aOther.f_Block = nullptr;
    return *this;
}

const char* TSharedBuffer::Data() const {
    return f_Block == nullptr ? nullptr : reinterpret_cast<const char*>(f_Block + 1);
}

std::uint32_t TSharedBuffer::UseCount() const {
    return f_Block == nullptr ? 0 : f_Block->Refs.load(std::memory_order_relaxed);
}

void TSharedBuffer::Release() noexcept {
    TBlock* block = f_Block;
    // The value is emptied first, so it is empty afterwards even when other holders keep the block
    // alive.
    f_Block = nullptr;
    if (block == nullptr)
        return;
    // The last reference frees the block: acquire pairs with the releases of
    // the other holders so that their reads happen before the free.
    if (block->Refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    block->~TBlock();
    ::operator delete(block);
}

} // namespace plx
