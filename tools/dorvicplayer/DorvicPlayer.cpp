/*
 * Attaches to an existing shared-memory block, copies its contents into a Frame and writes one
 * value back. open records the mapping together with the device and inode of its object; replaced
 * compares these with what the name leads to now, and reopenIfReplaced moves to the new object.
 * read and writeSoundReady use relaxed atomic accesses because another process can change the same
 * bytes, and both return false while nothing is mapped.
 */
#include "DorvicPlayer.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvicplayer {

namespace {

// The 15 command floats of 4 bytes fill offsets 0 to 59; the two heartbeat words then end at 67.
constexpr size_t kHeartbeatOffset = 60;
constexpr size_t kSoundReadyOffset = 68;
constexpr size_t kRunFlagOffset = 72;

// The shared-memory object name of a block name: one component after a slash.
std::string objectName(const std::string& name) {
    std::string path = "/";
    // "a/b" becomes "/a_b", and a leading slash is replaced as well: "/x" becomes "/_x".
    for (char ch : name) path.push_back(ch == '/' ? '_' : ch);
    return path;
}

// The offset must be a multiple of 4, as atomic_ref needs an aligned word; the mapping itself
// starts on a page boundary. The const_cast only satisfies atomic_ref, and nothing is written.
uint32_t loadWord(const uint8_t* view, size_t offset) {
    auto* p = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(view + offset));
    return std::atomic_ref<uint32_t>(*p).load(std::memory_order_relaxed);
}

float asFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

// Copies the bits instead of converting the number: identifier 1 sits in the slot as a float of
// about 1.4e-45, which a cast would turn into 0.
int32_t Frame::soundIdBits() const {
    int32_t bits;
    std::memcpy(&bits, &commands[kSoundId], sizeof bits);
    return bits;
}

Player::~Player() { close(); }

bool Player::open(const std::string& name) {
    close();
    if (name.empty()) return false;
    const std::string path = objectName(name);
    const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st {};
    // An object that has been created but not yet sized has length 0; mmap could still succeed,
    // but touching the page would raise SIGBUS.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kBlockSize)) {
        ::close(fd);
        return false;
    }
    void* view = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    name_ = name;
    fd_ = fd;
    view_ = static_cast<uint8_t*>(view);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
}

// Can be called repeatedly, as the reset members make a second call do nothing. name_ is kept.
void Player::close() {
    if (view_ != nullptr) munmap(view_, kBlockSize);
    if (fd_ >= 0) ::close(fd_);
    view_ = nullptr;
    fd_ = -1;
}

// Each word is loaded whole, but relaxed loads give no order between words, so a Frame can mix
// values from before and after a concurrent update.
bool Player::read(Frame* out) const {
    if (view_ == nullptr || out == nullptr) return false;
    for (int k = 0; k < kCommandCount; ++k) out->commands[k] = asFloat(loadWord(view_, size_t(4 * k)));
    out->heartbeatSeconds = static_cast<int32_t>(loadWord(view_, kHeartbeatOffset));
    out->heartbeatMicroseconds = static_cast<int32_t>(loadWord(view_, kHeartbeatOffset + 4));
    out->soundReady = asFloat(loadWord(view_, kSoundReadyOffset));
    out->runFlag = std::atomic_ref<uint8_t>(view_[kRunFlagOffset]).load(std::memory_order_relaxed);
    return true;
}

bool Player::writeSoundReady(float value) {
    if (view_ == nullptr) return false;
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view_ + kSoundReadyOffset)).store(bits, std::memory_order_relaxed);
    return true;
}

bool Player::replaced() const {
    if (view_ == nullptr) return true;
    const int fd = shm_open(objectName(name_).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return true;
    struct stat st {};
    // The open descriptor and mapping keep the old object alive even after its name is removed, so
    // its inode number cannot pass to a new object meanwhile.
    const bool same = fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
    ::close(fd);
    return !same;
}

bool Player::reopenIfReplaced() {
    if (view_ != nullptr && !replaced()) return true;
    const std::string name = name_;
    Player fresh;
    // The new block is opened before the old one is released. If that fails, an existing mapping
    // stays in use and the result is still true.
    if (!fresh.open(name)) return view_ != nullptr;
    close();
    // After close() this object holds -1 and null, so the swap leaves fresh with nothing to
    // release when its destructor runs.
    std::swap(fd_, fresh.fd_);
    std::swap(view_, fresh.view_);
    name_ = name;
    device_ = fresh.device_;
    inode_ = fresh.inode_;
    return true;
}

std::string describe(const Frame& f) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "eyes L lid %g h %g v %g width %g red %g bright %g | R lid %g h %g v %g width %g red %g bright %g | "
                  "sound id 0x%08" PRIx32 " vol %g enable %g | ready %g run %u",
                  double(f.commands[kLidLeft]), double(f.commands[kHorizontalLeft]), double(f.commands[kVerticalLeft]),
                  double(f.commands[kWidthLeft]), double(f.commands[kRednessLeft]), double(f.commands[kBrightnessLeft]),
                  double(f.commands[kLidRight]), double(f.commands[kHorizontalRight]),
                  double(f.commands[kVerticalRight]), double(f.commands[kWidthRight]),
                  double(f.commands[kRednessRight]), double(f.commands[kBrightnessRight]),
                  static_cast<uint32_t>(f.soundIdBits()), double(f.commands[kSoundVolume]),
                  double(f.commands[kSoundEnable]), double(f.soundReady), unsigned(f.runFlag));
    return line;
}

std::string defaultBlockName() {
    const char* name = std::getenv(kBlockEnvironment);
    return name != nullptr && name[0] != '\0' ? std::string(name) : std::string(kDefaultBlockName);
}

// Uses the realtime clock because callers subtract a heartbeat stamped by another process from it;
// it can jump when the system time is set. Nanoseconds are cut, not rounded: 1999 ns counts as 1.
int64_t wallClockUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace dorvicplayer
