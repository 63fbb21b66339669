// What the Dorvic components share among their own files: the logical IO places, the set-up
// head, the cycle lock and the clock and random source. Not for use outside these components.
#pragma once

#include "ORVASEControlComponentEntrance.h"
#include "ORVASEDorvicControls.h"
#include "ORVASimulationEngine.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace dorvic {

constexpr const char* kSEDorvicInternalSource = "ORVASEControlComponent";

// Logical places of a component's inputs and outputs (in the order of their aliases) and where
// the framework put them; -1 where an alias was refused. Output values are kept per logical
// place and copied into the IO set when written.
struct IOPlaces {
    std::vector<int32_t> inputAt;         // logical -> index in the input set, or -1
    std::vector<int32_t> logicalOfInput;  // index in the input set -> logical
    std::vector<int32_t> outputAt;        // logical -> index in the output set, or -1
    std::vector<float> out;               // logical output values
};

// Adds the alias as the next logical input/output; the framework's result (-1 when refused).
int32_t addInput(SEControlComponent* c, IOPlaces* places, const char* alias);
int32_t addOutput(SEControlComponent* c, IOPlaces* places, const char* alias);
// The current value of a logical input; 0 for an empty or unknown place.
float input(const SEControlComponent* c, const IOPlaces& places, int32_t logical);
bool inputForced(SEControlComponent* c, const IOPlaces& places, int32_t logical);
// The logical place of the input set's index, or -1.
int32_t logicalInput(const IOPlaces& places, int32_t index);
// Copies the logical outputs into the IO set and writes them to the patient items.
int writeOutputs(SEControlComponent* c, const IOPlaces& places);

// Names, kind, engine, descriptor, the IO and the place in the array. -1 when any step fails
// (the IO is released again when the array refuses it).
int beginSetup(SEControlComponent* c, ORVASimulationEngine* engine, const SEKindCode& kind, int32_t inputs,
               int32_t outputs, SEControlComponentCallback inputChanged);
// Release of a component's IO and operations (the private state is the caller's).
int releaseComponentIO(SEControlComponent* c);

// The array lock (when the component has an engine) and then the component mutex. The array
// lock is recursive: the handler, already called under it, takes it again.
class CycleLock {
public:
    explicit CycleLock(SEControlComponent* c);
private:
    std::unique_lock<std::recursive_mutex> array_;
    std::unique_lock<std::mutex> own_;
};

// The head of the private state of every Dorvic component with a thread.
struct PrivateHead {
    int32_t kindCode;
    SEDorvicEnvironment environment;
};
SEDorvicEnvironment defaultEnvironment();
int64_t nowUs(const PrivateHead& head);
float uniform(const PrivateHead& head);
// 1 with 50 percent chance: 1 when 50 > 100 x r, as the runtime's percent roll.
int rollHalf(const PrivateHead& head);
// Whole milliseconds since `startUs` have reached `periodMs`.
bool elapsedMs(const PrivateHead& head, int64_t startUs, int32_t periodMs);

}  // namespace dorvic
