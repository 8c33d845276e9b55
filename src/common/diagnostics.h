// Diagnostic lines: "[LEVEL] function: message\n" written to the C runtime's stderr
// with formatted output and no explicit flush. Safe to call without the GIL.
#pragma once

#include <cstdarg>
#include <cstdio>

#if defined(__GNUC__)
#define HALV_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define HALV_PRINTF(a, b)
#endif

inline void diag_vline(const char* level, const char* function, const char* fmt, va_list args) {
    char message[512];
    std::vsnprintf(message, sizeof message, fmt, args);
    if (function != nullptr) {
        std::fprintf(stderr, "[%s] %s: %s\n", level, function, message);
    } else {
        std::fprintf(stderr, "[%s] %s\n", level, message);
    }
}

// level is "DEBUG", "WARN" or "ERROR".
inline void diag_line(const char* level, const char* function, const char* fmt, ...) HALV_PRINTF(3, 4);

inline void diag_line(const char* level, const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    diag_vline(level, function, fmt, args);
    va_end(args);
}

// The same line without a function name: "[LEVEL] message\n". Only FastQuorvane's
// constructor prints one (its settings line has always had this form).
inline void diag_line_unnamed(const char* level, const char* fmt, ...) HALV_PRINTF(2, 3);

inline void diag_line_unnamed(const char* level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    diag_vline(level, nullptr, fmt, args);
    va_end(args);
}
