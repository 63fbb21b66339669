// Named shared memory (log source "ORVAIPC"): one side creates a section under an agreed name,
// either side opens it by name, maps a view, uses it, unmaps and closes it. Calling order:
// create (or open and store the handle in `section`, with `size`) -> map -> use -> unmap ->
// close. A record belongs to one user and is closed once. Access to the shared bytes is
// synchronised by the processes that share them.
#pragma once

#include "SharedMemory.h"

#include <cstdint>

typedef platform::SharedSection* ORVASectionHandle;

struct ORVASharedMemory {
    char name[512];             // NUL-terminated, at most 511 characters
    ORVASectionHandle section;  // or null
    int32_t size;               // bytes of the section and of a view
    void* view;                 // mapped view, or null
};

// Creates (or attaches to the existing) read/write section of `size` bytes. On success fills
// the record's name, size and section (view null) and returns the handle; null for a missing
// argument, a name of 512 characters or more, or a failed system call (the record untouched).
ORVASectionHandle createORVASharedMemory(const char* name, int32_t size, ORVASharedMemory* record);
// Opens an existing section; null for a null or empty name or when none exists. Fills no record.
ORVASectionHandle openORVASharedMemory(const char* name);
// Maps the whole section (`size` bytes) into `view`; null when the record or its section is
// missing, a view is already mapped, or mapping fails.
void* mapORVASharedMemory(ORVASharedMemory* record);
int unmapORVASharedMemory(ORVASharedMemory* record);
int closeORVASharedMemory(ORVASharedMemory* record);
