// The live objects behind one kind of the platform's handles (files, internet
// handles): a value never handed out, or closed already, fails with
// ERROR_INVALID_HANDLE instead of being dereferenced.
//
// Meant for a constinit object at namespace scope: it runs no constructor at
// load time and is never destroyed (a handle may be closed from another
// static destructor), and reaching it costs the lookup path no guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/kernel.h"

namespace molvane::core {

template <class T>
class HandleTable {
public:
    constexpr HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // Takes ownership; the object's address is the value callers see. Throws
    // when the table cannot grow.
    void* Add(std::unique_ptr<T> object)
    {
        void* value = object.get();
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_objects) m_objects = new Map();
        m_objects->emplace(value, std::move(object));
        return value;
    }

    // The live object, or null with ERROR_INVALID_HANDLE set.
    T* Find(void* value)
    {
        // A transfer looks its handle up for every small read or write: a
        // thread reuses its last answer while nothing has been taken out
        // since, and takes the lock (shared by all threads) only otherwise.
        thread_local Recent recent;
        if (value && recent.value == value && recent.table == this &&
            recent.closes == m_closes.load(std::memory_order_acquire))
            return recent.object;
        std::lock_guard<std::mutex> guard(m_lock);
        T* object = Live(value);
        if (object) recent = {this, value, object, m_closes.load(std::memory_order_relaxed)};
        return object;
    }

    // How many objects are live.
    std::size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_objects ? m_objects->size() : 0;
    }

    // Runs `f(object)` with the table's lock held, so that nobody can close
    // the object meanwhile (f must be quick and must not reach the table);
    // false with ERROR_INVALID_HANDLE set when the value is not live.
    template <class F>
    bool Visit(void* value, F f)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        T* object = Live(value);
        if (!object) return false;
        f(*object);
        return true;
    }

    // Takes the object out, for the caller to close; null with
    // ERROR_INVALID_HANDLE set when the value is not live.
    std::unique_ptr<T> Take(void* value)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!Live(value)) return nullptr;
        std::unique_ptr<T> object = std::move(m_objects->extract(value).mapped());
        m_closes.fetch_add(1, std::memory_order_release);
        return object;
    }

private:
    using Map = std::unordered_map<void*, std::unique_ptr<T>>;

    struct Recent {
        const HandleTable* table = nullptr;
        void* value = nullptr;
        T* object = nullptr;
        std::uint64_t closes = 0;
    };

    // With the lock held.
    T* Live(void* value)
    {
        if (m_objects) {
            const auto it = m_objects->find(value);
            if (it != m_objects->end()) return it->second.get();
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }

    std::mutex m_lock;
    Map* m_objects = nullptr;  // made by the first Add, never freed
    // Objects taken out so far; a remembered lookup is good while this is unchanged.
    std::atomic<std::uint64_t> m_closes{0};
};

}  // namespace molvane::core
