// The guarded region every operation of CConveyorObj runs its validation and
// body in, after the result-pointer check.
#pragma once

#include <new>

#include "error.h"
#include "operations.h"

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
