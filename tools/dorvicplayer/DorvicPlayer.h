// The Dorvic mannequin's eye and sound player, as far as the simulation side sees it: it opens the
// shared block by name, reads the eye and sound commands, the heartbeat and the run flag, and
// writes its sound-ready value.
//
// Block (76 bytes, host byte order): 15 floats of commands (left eye lid, horizontal, vertical,
// width, redness, brightness; the same six for the right eye; sound identifier bits, volume,
// enable), heartbeat {int32 seconds, int32 microseconds} at 60, sound-ready float at 68, run flag
// byte at 72.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace dorvicplayer {

constexpr size_t kBlockSize = 76;
constexpr int kCommandCount = 15;
constexpr const char* kDefaultBlockName = "dorvicXControlSHM";
// The environment setting that names the block for the simulation engine and the player alike.
constexpr const char* kBlockEnvironment = "PELLAMAR_DORVIC_BLOCK";

// Command slots.
enum Command {
    kLidLeft, kHorizontalLeft, kVerticalLeft, kWidthLeft, kRednessLeft, kBrightnessLeft,
    kLidRight, kHorizontalRight, kVerticalRight, kWidthRight, kRednessRight, kBrightnessRight,
    kSoundId, kSoundVolume, kSoundEnable
};

struct Frame {
    float commands[kCommandCount] = {};
    int32_t heartbeatSeconds = 0;
    int32_t heartbeatMicroseconds = 0;
    float soundReady = 0.0f;
    uint8_t runFlag = 0;

    // The sound identifier as the 32-bit integer carried in its float slot.
    int32_t soundIdBits() const;
    int64_t heartbeatUs() const { return int64_t(heartbeatSeconds) * 1000000 + heartbeatMicroseconds; }
};

class Player {
public:
    Player() = default;
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Opens and maps the block; false when none exists under the name or it is smaller than the
    // block format.
    bool open(const std::string& name);
    bool isOpen() const { return view_ != nullptr; }
    void close();
    bool read(Frame* out) const;
    bool writeSoundReady(float value);
    // The name now stands for another block than the mapped one (the simulation side made a new
    // one), or for none.
    bool replaced() const;
    // Maps the block the name stands for now when it is not the mapped one; true when a block is
    // mapped afterwards.
    bool reopenIfReplaced();

private:
    std::string name_;
    int fd_ = -1;
    uint8_t* view_ = nullptr;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// One line describing the frame: eyes, sound, ready value, run flag.
std::string describe(const Frame& frame);
// The block name the simulation engine uses: PELLAMAR_DORVIC_BLOCK when set and not empty, else
// "dorvicXControlSHM".
std::string defaultBlockName();
// Wall-clock microseconds since 1970.
int64_t wallClockUs();

}  // namespace dorvicplayer
