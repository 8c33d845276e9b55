// How a kernel reads and writes the elements of shared model arrays. Plain inline
// C++, no Python; shared by the lock-free training loops of both model families.
//
// PlainAccess is ordinary loads and stores, for arrays no other thread touches
// meanwhile (a single-threaded epoch, or read-only arrays). RelaxedAccess makes every
// load and store of a shared element a relaxed atomic one, so lock-free training on
// several threads is defined behaviour; it adds no ordering and no locks, lost updates
// stay possible, and on x86-64 each access is still a single plain move.
#pragma once

#include <atomic>
#include <type_traits>

struct PlainAccess {
    static constexpr bool kPlain = true;
    template <class T>
    static T load(const T* p) { return *p; }
    template <class T>
    static void store(T* p, std::type_identity_t<T> v) { *p = v; }
};

struct RelaxedAccess {
    static constexpr bool kPlain = false;
    template <class T>
    static T load(const T* p) {
        // std::atomic_ref needs a non-const referent; a relaxed load does not write.
        return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_relaxed);
    }
    template <class T>
    static void store(T* p, std::type_identity_t<T> v) {
        std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
    }
};
