// Stand-in for the operating system's named, paging-file-backed memory sections: POSIX shared
// memory objects (shm_open) mapped with mmap. A section lives under its name until the handle of
// the create call that made it is closed; views already mapped (in any process) stay valid after
// that. Handles that attached to an existing section or opened one never remove the name.
#pragma once

#include <cstddef>

namespace platform {

struct SharedSection;  // opaque section handle

// Creates a read/write section of `size` bytes, or attaches to the existing one of that name.
// Null when the name cannot be used or the system call fails.
SharedSection* createSharedSection(const char* name, size_t size);
// Opens an existing section; null when none exists under the name.
SharedSection* openSharedSection(const char* name);
// Maps `size` bytes from offset 0 for reading and writing; null when the section is smaller
// than `size` or mapping fails.
void* mapSharedSection(SharedSection* section, size_t size);
// 0, or -1 when unmapping fails.
int unmapSharedSection(void* view, size_t size);
// Closes the handle (removing the name when this handle's create made the section); 0 or -1.
int closeSharedSection(SharedSection* section);

}  // namespace platform
