// The guarded region every operation of the component's objects runs its
// validation and body in, after the result-pointer check, and the reference
// an object holds on itself meanwhile.
#pragma once

#include <new>

#include "error.h"
#include "operations.h"

// A reference the object holds on itself for the length of one call: a
// listener may let go of the caller's reference from its handler, and the
// call still runs on this object until it returns.
class CallReference {
public:
    explicit CallReference(IUnknown* self) : m_self(self) { m_self->AddRef(); }
    ~CallReference() { m_self->Release(); }
    CallReference(const CallReference&) = delete;
    CallReference& operator=(const CallReference&) = delete;

private:
    IUnknown* m_self;
};

// A required argument is missing when it is null or empty.
inline bool IsMissing(BSTR s) { return !s || s[0] == 0; }

// Runs `body`. Its one handler takes CMyException: it closes what the
// operation still holds and hands the text to the caller's error object.
// Running out of memory (or any other C++ exception, which no body should
// raise) closes the handles as well and ends the call with a code, so that
// no exception leaves the interface.
// `report` hands the text over; Conveyor's names IConveyor and its ProgID.
template <typename Body>
HRESULT RunGuarded(OperationHandles& h, Body&& body,
                   HRESULT (*report)(const std::u16string&) = ReportError) noexcept
{
    try {
        try {
            body();
            return S_OK;
        } catch (CMyException& e) {
            h.CloseAll();
            return report(e.message);
        }
    } catch (const std::bad_alloc&) {
        h.CloseAll();
        return E_OUTOFMEMORY;
    } catch (...) {
        h.CloseAll();
        return E_UNEXPECTED;
    }
}
