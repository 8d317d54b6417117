// A listener in a library of its own, built against the system's C++
// runtime as a client's would be, whose Invoke lets its exceptions out.
#include "throwing_listener.h"

#include <stdexcept>

namespace {

class Thrower : public molvane::ConveyorEvents {
public:
    explicit Thrower(int* calls) : m_calls(calls) {}
    // In place of the client header's Invoke, which catches.
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        // Two kinds: a class with type information, and a plain value.
        if (++*m_calls % 2) throw std::runtime_error("listener fails");
        throw 42;
    }
    void OnProgress(LONG, LONG, LONG) override {}

private:
    int* m_calls;
};

}  // namespace

std::unique_ptr<molvane::Listener> MakeThrowingListener(int* calls)
{
    return std::make_unique<Thrower>(calls);
}
