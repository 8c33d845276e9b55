// Starts up and imports the shared factorization types; exposes nothing.
#include "quorvane_imports.h"

namespace {
ModuleInfo info = {
    .short_name = "_kern_math",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_math",
    .source_file = "_kern_math.cpp",
    .binds_numpy = false,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = nullptr,
};
}  // namespace

HALVENDRIX_MODULE(_kern_math, info)
