/*
 * Picks, once at module import, which instruction-set variant this module's kernels run. The
 * choice comes from the HALVENDRIX_ISA environment variable, or else from the best variant the CPU
 * supports. It is stored for active_isa().
 */
#include "isa.h"

#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics.h"

namespace {

constexpr Isa kAllIsas[] = {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512};

// Comma-separated names of the variants this CPU runs, in kAllIsas order: on a CPU with AVX2 but
// not AVX-512, "baseline, avx2".
std::string runnable_list() {
    std::string list;
    for (Isa isa : kAllIsas) {
        if (!isa_runs_here(isa)) continue;
        if (!list.empty()) list += ", ";
        list += isa_name(isa);
    }
    return list;
}

}  // namespace

int isa_select(const char* module_name) {
    const char* requested = std::getenv("HALVENDRIX_ISA");
    // An unset or empty variable takes the best variant silently; only an explicit value writes
    // the stderr line.
    if (requested == nullptr || requested[0] == '\0') {
        isa_detail::chosen = static_cast<int>(isa_best());
        return 0;
    }
    Isa isa = isa_best();
    // "auto" skips the name lookup and keeps the best variant, but the variant is still reported.
    if (std::strcmp(requested, "auto") != 0) {
        bool known = false;
        for (Isa candidate : kAllIsas) {
            if (std::strcmp(requested, isa_name(candidate)) == 0) {
                isa = candidate;
                known = true;
            }
        }
        if (!known) {
            // %.40s caps how much of the unrecognised value the message echoes.
            PyErr_Format(PyExc_ImportError,
                         "HALVENDRIX_ISA='%.40s' names no instruction-set variant; expected one of "
                         "auto, baseline, avx2, avx512",
                         requested);
            return -1;
        }
        if (!isa_runs_here(isa)) {
            PyErr_Format(PyExc_ImportError,
                         "HALVENDRIX_ISA=%s asks for the %s kernels, which this CPU cannot run "
                         "(it runs: %s)",
                         requested, isa_name(isa), runnable_list().c_str());
            return -1;
        }
    }
    isa_detail::chosen = static_cast<int>(isa);
    diag_line("DEBUG", module_name, "HALVENDRIX_ISA=%s: running the %s kernels", requested,
              isa_name(isa));
    return 0;
}
