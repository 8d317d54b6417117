// The replacement allocation functions. They live in the executable, so the
// dynamic linker binds every operator new of the shared libraries to them.
#include "countdown.h"

#include <cstdlib>
#include <new>

namespace {

using torture::Fails;

// Unaligned forms of new end here and aligned ones in Aligned, so while armed a request advances
// the count once. Null means either the armed failure or real exhaustion; the throwing forms turn
// it into std::bad_alloc, the nothrow forms hand it on.
void* Plain(std::size_t size) noexcept
{
    if (Fails()) return nullptr;
    // malloc(0) may return null, which callers would take for a failure, so an empty request gets
    // one byte.
    return std::malloc(size ? size : 1);
}

void* Aligned(std::size_t size, std::align_val_t al) noexcept
{
    if (Fails()) return nullptr;
    const auto a = static_cast<std::size_t>(al);
    // Rounded up to a whole multiple of the alignment, as aligned_alloc expects: with a = 64, size
    // 100 gives 163 / 64 * 64 = 128, and size 0 counts as 1 and gives 64.
    const std::size_t rounded = ((size ? size : 1) + a - 1) / a * a;
    return std::aligned_alloc(a, rounded);
}

}  // namespace

void* operator new(std::size_t size)
{
    // The first null is final: no new-handler runs and nothing is retried, so an armed failure
    // reaches the caller.
    if (void* p = Plain(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = Plain(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Plain(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Plain(size); }
void* operator new(std::size_t size, std::align_val_t al)
{
    if (void* p = Aligned(size, al)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t al)
{
    if (void* p = Aligned(size, al)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    return Aligned(size, al);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    return Aligned(size, al);
}

// free takes memory from malloc and aligned_alloc alike and ignores null, so the forms below can
// drop size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
