// One training call per model at a time. An epoch that runs without the GIL updates
// the model's arrays; a second training call on any of the same arrays meanwhile is
// refused with RuntimeError. The registry belongs to the module that includes this
// header and is touched only with the GIL held; a claim lists the data pointers of the
// arrays one call updates.
#pragma once

#include <Python.h>

#include <iterator>

template <int N>
class TrainingClaim {
public:
    TrainingClaim() = default;
    TrainingClaim(const TrainingClaim&) = delete;
    TrainingClaim& operator=(const TrainingClaim&) = delete;

    // Whether a running call has claimed any of the arrays (nullptr entries never match).
    static bool claimed(const void* const (&data)[N]) {
        for (int c = 0; c < count_; ++c) {
            for (const void* mine : data) {
                for (const void* theirs : registry_[c]->data_) {
                    if (mine != nullptr && mine == theirs) return true;
                }
            }
        }
        return false;
    }

    // Refuses with RuntimeError when a running call has claimed any of the arrays.
    static bool refuse_if_claimed(const void* const (&data)[N], const char* function) {
        if (!claimed(data)) return true;
        PyErr_Format(PyExc_RuntimeError,
                     "%s: another training call is updating this model's arrays; train one model from one call at "
                     "a time",
                     function);
        return false;
    }

    // Registers the arrays for this call, or refuses with RuntimeError.
    bool take(const void* const (&data)[N], const char* function) {
        if (!refuse_if_claimed(data, function)) return false;
        if (count_ == static_cast<int>(std::size(registry_))) {
            PyErr_Format(PyExc_RuntimeError, "%s: too many training calls running at once", function);
            return false;
        }
        for (int i = 0; i < N; ++i) data_[i] = data[i];
        registry_[count_++] = this;
        taken_ = true;
        return true;
    }

    ~TrainingClaim() {
        if (!taken_) return;
        for (int c = 0; c < count_; ++c) {
            if (registry_[c] == this) {
                registry_[c] = registry_[--count_];
                break;
            }
        }
    }

private:
    static inline TrainingClaim* registry_[64] = {};
    static inline int count_ = 0;
    const void* data_[N] = {};
    bool taken_ = false;
};
