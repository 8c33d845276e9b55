// Starts up and imports the shared factorization types; exposes nothing.
#include "quorvane_imports.h"

namespace {
ModuleInfo info = {
    .short_name = "_kern_representation",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_representation",
    .source_file = "_kern_representation.cpp",
    .binds_numpy = false,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = nullptr,
};
}  // namespace

HALVENDRIX_MODULE(_kern_representation, info)
