#include "SharedMemory.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

struct SharedSection {
    int fd;
    bool owner;        // this handle's create made the section: removes the name on close
    std::string path;  // the shm_open name
};

namespace {

// Section names may hold path separators (for example a "Local\" prefix); a shared-memory
// object name is one component after a leading slash.
bool objectName(const char* name, std::string* out) {
    if (name == nullptr || name[0] == '\0') return false;
    std::string path = "/";
    for (const char* p = name; *p != '\0'; ++p) path.push_back(*p == '/' ? '_' : *p);
    if (path.size() > NAME_MAX) return false;
    *out = std::move(path);
    return true;
}

}  // namespace

SharedSection* createSharedSection(const char* name, size_t size) {
    std::string path;
    if (size == 0 || !objectName(name, &path)) return nullptr;
    bool created = true;
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        if (created) shm_unlink(path.c_str());
        return nullptr;
    }
    // A new object is empty; an existing one keeps the size its creator gave it.
    if (st.st_size == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        if (created) shm_unlink(path.c_str());
        return nullptr;
    }
    return new SharedSection{fd, created, path};
}

SharedSection* openSharedSection(const char* name) {
    std::string path;
    if (!objectName(name, &path)) return nullptr;
    int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return new SharedSection{fd, false, path};
}

void* mapSharedSection(SharedSection* section, size_t size) {
    if (section == nullptr || size == 0) return nullptr;
    struct stat st {};
    if (fstat(section->fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) return nullptr;
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, section->fd, 0);
    return view == MAP_FAILED ? nullptr : view;
}

int unmapSharedSection(void* view, size_t size) {
    if (view == nullptr) return -1;
    return munmap(view, size) == 0 ? 0 : -1;
}

int closeSharedSection(SharedSection* section) {
    if (section == nullptr) return -1;
    int result = close(section->fd) == 0 ? 0 : -1;
    if (section->owner) shm_unlink(section->path.c_str());
    delete section;
    return result;
}

}  // namespace platform
