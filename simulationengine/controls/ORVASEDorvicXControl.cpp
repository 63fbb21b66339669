// DorvicXControl (267): hands the Dorvic eye and sound commands to the local player process
// through a named shared block and brings the player's sound-ready value back as HW_SNDREADY.
//
// The block (76 bytes, host byte order) is shared with another process: every field is one
// aligned 32-bit (or 8-bit) store or load, done atomically so neither side sees half a value.
// The input-changed handler writes bytes 0 to 59; the 100 ms heartbeat cycle writes 60 to 67 and
// 72 and reads 68. The block is created with mode 0600 (the player runs as the same user); a block
// left from an earlier run is reused when it is large enough, refused otherwise.
#include "CSLog.h"
#include "ORVASEDorvicInternal.h"
#include "ORVASharedMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

using dorvic::CycleLock;
using dorvic::IOPlaces;

// The position is the layout of the block: command k is stored four bytes times k after the start
// of the commands, so HW_SNDID_ACTIVE, at 12, lies 48 bytes in. HW_EYESBRIGHT stands in the group
// of either eye, so both slots carry the same value.
const char* const kInputs[SE_DORVIC_COMMAND_COUNT] = {
    "HW_EYELIDPOSL", "HW_EYEHPOSL",   "HW_EYEVPOSL",     "HW_EYEWIDTHL",     "HW_EYEREDNESSL",
    "HW_EYESBRIGHT", "HW_EYELIDPOSR", "HW_EYEHPOSR",     "HW_EYEVPOSR",      "HW_EYEWIDTHR",
    "HW_EYEREDNESSR", "HW_EYESBRIGHT", "HW_SNDID_ACTIVE", "HW_SNDVOL_ACTIVE", "HW_SNDEN_ACTIVE"};
constexpr int32_t kCycleUs = 100000;

// Guards the two name variables below, which components created on different threads may read or
// set.
std::mutex g_nameLock;
bool g_nameSet = false;  // by setSEDorvicBlockName; else the environment's, read on first use
std::string g_blockName = SE_DORVIC_BLOCK_DEFAULT_NAME;

struct XState {
    dorvic::PrivateHead head{SE_KIND_DORVIC_X.code, dorvic::defaultEnvironment()};
    IOPlaces places;
    ORVASharedMemory memory{};
    // The mapped view inside `memory`, not owned separately; null means there is no block, and the
    // handler and the cycle then do nothing.
    uint8_t* block = nullptr;
};

XState* stateOf(SEControlComponent* c) {
    if (c == nullptr || c->privateData == nullptr || c->kind.code != SE_KIND_DORVIC_X.code) return nullptr;
    return static_cast<XState*>(c->privateData);
}

uint32_t* word(uint8_t* block, int32_t offset) { return reinterpret_cast<uint32_t*>(block + offset); }

void storeWord(uint8_t* block, int32_t offset, uint32_t value) {
    // The offset must be a multiple of four for the atomic access. Relaxed order protects the
    // single word and nothing more: the player may see a new sound id next to the old volume.
    std::atomic_ref<uint32_t>(*word(block, offset)).store(value, std::memory_order_relaxed);
}

uint32_t loadWord(uint8_t* block, int32_t offset) {
    return std::atomic_ref<uint32_t>(*word(block, offset)).load(std::memory_order_relaxed);
}

void storeFloat(uint8_t* block, int32_t offset, float value) {
    // Stores the bits unchanged, which matters for the sound id, an integer carried in a float.
    storeWord(block, offset, static_cast<uint32_t>(seDorvicFloatToBits(value)));
}

void writeHeartbeat(XState* s) {
    const int64_t us = dorvic::nowUs(s->head);
    // The time is split into whole seconds and the remaining microseconds: 12345678 becomes 12 and
    // 345678.
    const int64_t seconds = us / 1000000;
    storeWord(s->block, SE_DORVIC_BLOCK_HEARTBEAT, static_cast<uint32_t>(static_cast<int32_t>(seconds)));
    storeWord(s->block, SE_DORVIC_BLOCK_HEARTBEAT + 4, static_cast<uint32_t>(static_cast<int32_t>(us - seconds * 1000000)));
}

void writeRunFlag(XState* s, uint8_t value) {
    std::atomic_ref<uint8_t>(s->block[SE_DORVIC_BLOCK_RUNFLAG]).store(value, std::memory_order_relaxed);
}

int closeBlock(XState* s) {
    int result = 0;
    // The view is unmapped before its section is closed. The second branch serves createBlock when
    // the section exists but could not be mapped. Clearing the fields afterwards makes a repeated
    // call harmless.
    if (s->memory.view != nullptr && s->memory.section != nullptr) {
        result |= unmapORVASharedMemory(&s->memory);
        result |= closeORVASharedMemory(&s->memory);
    } else if (s->memory.section != nullptr) {
        result |= closeORVASharedMemory(&s->memory);
    }
    s->memory = ORVASharedMemory{};
    s->block = nullptr;
    return result;
}

// Creates (or reuses) the named block, maps it and writes the first heartbeat and the run flag.
bool createBlock(XState* s) {
    const std::string name = getSEDorvicBlockName();
    ORVASectionHandle existing = openORVASharedMemory(name.c_str());
    if (existing != nullptr) {
        ORVASharedMemory probe{};
        probe.section = existing;
        closeORVASharedMemory(&probe);
    }
    CSLOG(com_kelmo::CSLOG_INFO, dorvic::kSEDorvicInternalSource) << "Creating the Dorvic eye/sound share memory block";
    if (createORVASharedMemory(name.c_str(), SE_DORVIC_BLOCK_SIZE, &s->memory) == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, dorvic::kSEDorvicInternalSource) << "Unable to create the Dorvic eye/sound shared memory block "
                                                       << name;
        return false;
    }
    // The mapping checks the section's size: a smaller block left by someone else is refused.
    s->block = static_cast<uint8_t*>(mapORVASharedMemory(&s->memory));
    if (s->block == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, dorvic::kSEDorvicInternalSource) << "Unable to map the Dorvic eye/sound shared memory block "
                                                       << name;
        closeBlock(s);
        return false;
    }
    // Done at creation so that the block holds a time and a set run flag before the component's
    // thread makes its first cycle.
    writeHeartbeat(s);
    writeRunFlag(s, 1);
    return true;
}

int xInputChanged(SEControlComponentIO* io, int32_t, int32_t, float) {
    XState* s = io != nullptr ? stateOf(io->owner) : nullptr;
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    CycleLock lock(io->owner);
    if (s->block == nullptr) return 0;
    // Copies the whole set of commands whichever input changed, so the block also catches up on
    // values that changed without a call of this handler.
    for (int32_t k = 0; k < SE_DORVIC_COMMAND_COUNT; ++k) {
        storeFloat(s->block, SE_DORVIC_BLOCK_COMMANDS + 4 * k, dorvic::input(io->owner, s->places, k));
    }
    return 0;
}

void xThread(SEControlComponent* c) {
    while (c->threadFlag.load() == 1) {
        stepDorvicXControl(c);
        std::this_thread::sleep_for(std::chrono::microseconds(kCycleUs));
    }
}

int releaseX(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    int result = 0;
    // Taken without stateOf's kind check, so the block is closed even when setup did not get as
    // far as setting the kind.
    if (auto* s = static_cast<XState*>(c->privateData)) {
        result |= closeBlock(s);
        delete s;
    }
    c->privateData = nullptr;
    return result | dorvic::releaseComponentIO(c);
}

}  // namespace

int setSEDorvicBlockName(const char* name) {
    // Accepts up to 511 characters; the bounded length check does not read past 512. A refused
    // name leaves the current one in place.
    if (name == nullptr || name[0] == '\0' || strnlen(name, 512) >= 512) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_nameLock);
    g_blockName = name;
    // From here on the environment is not consulted. Call this before createDorvicXControl, which
    // reads the name while creating the block; an existing control keeps the block it has.
    g_nameSet = true;
    return 0;
}

std::string getSEDorvicBlockName() {
    std::lock_guard<std::mutex> guard(g_nameLock);
    if (!g_nameSet) {
        // Set before the lookup, so the environment is read once per process even when the
        // variable is missing, empty or too long. In those cases the default name stays.
        g_nameSet = true;
        const char* name = std::getenv(SE_DORVIC_BLOCK_ENVIRONMENT);
        if (name != nullptr && name[0] != '\0') {
            if (strnlen(name, 512) < 512) {
                g_blockName = name;
            } else {
                CSLOG(com_kelmo::CSLOG_WARNING, dorvic::kSEDorvicInternalSource)
                    << SE_DORVIC_BLOCK_ENVIRONMENT << " is 512 characters or longer; the block is "
                    << g_blockName;
            }
        }
    }
    return g_blockName;
}

SEControlComponent* createDorvicXControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    initSEControlComponent(c);
    auto* s = new (std::nothrow) XState;
    if (s == nullptr) {
        delete c;
        return nullptr;
    }
    // The block is made here and not in setup, so a control without a block is not handed out.
    // createBlock has already closed a half-made one when it returns false.
    if (!createBlock(s)) {
        delete s;
        delete c;
        return nullptr;
    }
    c->privateData = s;
    c->setup = setupDorvicXControl;
    c->release = releaseX;
    c->threadProcedure = xThread;
    return c;
}

int setupDorvicXControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || c->privateData == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    if (dorvic::beginSetup(c, engine, SE_KIND_DORVIC_X, SE_DORVIC_COMMAND_COUNT, 0, xInputChanged) != 0) return -1;
    auto* s = static_cast<XState*>(c->privateData);
    for (const char* alias : kInputs) dorvic::addInput(c, &s->places, alias);
    // The first and sole output, so its value is places.out[0], the slot stepDorvicXControl
    // compares and sets.
    dorvic::addOutput(c, &s->places, "HW_SNDREADY");
    return 0;
}

// One heartbeat cycle: refreshes the time and the run flag, then passes the player's ready value
// on when it has changed. In the sound control that change silences the sounds at 0 and restores
// breath and scripted ones at 1.
int stepDorvicXControl(SEControlComponent* c) {
    XState* s = stateOf(c);
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    CycleLock lock(c);
    if (s->block == nullptr) return 0;
    writeHeartbeat(s);
    ORVASimulationEnginePatient* sep = c->io.sep;
    // The flag is 0 just while the patient is paused; without a patient it stays 1.
    writeRunFlag(s, sep != nullptr && getSEPatientResetState(sep) == SEP_STATE_PAUSED ? 0 : 1);
    const uint32_t ready = loadWord(s->block, SE_DORVIC_BLOCK_SOUNDREADY);
    // The output list is empty until setup has added HW_SNDREADY.
    if (s->places.out.empty()) return 0;
    // Compared as bits, since a ready value that is a NaN as a float would differ from itself and
    // be written in each cycle.
    if (static_cast<uint32_t>(seDorvicFloatToBits(s->places.out[0])) == ready) return 0;
    s->places.out[0] = seDorvicBitsToFloat(static_cast<int32_t>(ready));
    return dorvic::writeOutputs(c, s->places);
}

// The lock covers reading the pointer, not its later use: the address is good until the component
// is released, and the caller must not keep it longer.
void* getDorvicXControlBlock(SEControlComponent* c) {
    XState* s = stateOf(c);
    if (s == nullptr) return nullptr;
    CycleLock lock(c);
    return s->block;
}
