// Test helper: whether this build runs under ThreadSanitizer, for tests whose amount of work is
// sized to what the build can do in their time (a thread starts many times slower under it).
#pragma once

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif
