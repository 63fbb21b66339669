/*
 * Wraps the platform's shared sections in a record that tracks the name, size, section handle and
 * mapped view. The handle and the view pointer double as state: mapping needs a section and no
 * view, unmapping needs both. Each step updates them for the next one.
 */
#include "ORVASharedMemory.h"

#include "CSLog.h"

#include <cstring>

namespace {
constexpr const char* kSharedMemorySource = "ORVAIPC";
}  // namespace

ORVASectionHandle createORVASharedMemory(const char* name, int32_t size, ORVASharedMemory* record) {
    if (name == nullptr || size <= 0 || record == nullptr) return nullptr;
    size_t length = strnlen(name, sizeof record->name);
    if (length >= sizeof record->name) return nullptr;  // would not fit `name`
    ORVASectionHandle section = platform::createSharedSection(name, static_cast<size_t>(size));
    if (section == nullptr) return nullptr;
    // The extra byte is the terminator, which the length check above left room for.
    std::memcpy(record->name, name, length + 1);
    record->size = size;
    record->section = section;
    record->view = nullptr;
    return section;
}

ORVASectionHandle openORVASharedMemory(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    return platform::openSharedSection(name);
}

void* mapORVASharedMemory(ORVASharedMemory* record) {
    if (record == nullptr || record->section == nullptr || record->view != nullptr || record->size <= 0) {
        return nullptr;
    }
    record->view = platform::mapSharedSection(record->section, static_cast<size_t>(record->size));
    return record->view;
}

int unmapORVASharedMemory(ORVASharedMemory* record) {
    if (record == nullptr || record->section == nullptr || record->view == nullptr) {
        CS_ARGCHECK_TRACE(kSharedMemorySource);
        return -1;
    }
    if (platform::unmapSharedSection(record->view, static_cast<size_t>(record->size)) != 0) return -1;
    // Cleared only on success, so a failed unmap can be tried again.
    record->view = nullptr;
    return 0;
}

// Unmap first: once the section is cleared here, unmapORVASharedMemory refuses the record. The
// handle is dropped even if closing fails, so a second close returns -1.
int closeORVASharedMemory(ORVASharedMemory* record) {
    if (record == nullptr || record->section == nullptr) {
        CS_ARGCHECK_TRACE(kSharedMemorySource);
        return -1;
    }
    int result = platform::closeSharedSection(record->section);
    record->section = nullptr;
    return result;
}
