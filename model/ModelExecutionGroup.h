// Execution groups: whether the models of a group run in the current 12 ms tick. The engine
// asks isDue() while it computes a tick and calls advance() on every group once after the
// tick, outside the patient mutex, on the model thread only.
#pragma once

#include <atomic>
#include <cstdint>

namespace com_kelmo::model {

class ModelExecutionGroup {
public:
    explicit ModelExecutionGroup(int32_t uid_) : uid(uid_) {}
    virtual ~ModelExecutionGroup() = default;
    virtual void advance() = 0;
    virtual bool isDue() = 0;

    int32_t getUid() const { return uid; }

protected:
    int32_t uid;  // 0 is not a valid id
};

// Due every periodMs / 12 ticks (rounded down; every tick for periods up to 12 ms).
class FixedExecutionGroup : public ModelExecutionGroup {
public:
    FixedExecutionGroup(int32_t uid, uint32_t periodMs_) : ModelExecutionGroup(uid), periodMs(periodMs_) {}
    void advance() override;
    bool isDue() override { return countdown == 0; }

private:
    uint32_t periodMs;
    uint32_t countdown = 0;  // ticks left before the group is due again
};

// Due once per period read from a patient value in seconds (HP, RRATE). The period is read in
// the advance() after each due tick; the remainder of the previous period is carried over.
class VariableExecutionGroup : public ModelExecutionGroup {
public:
    // periodSource is not owned; null makes a group that is never due.
    VariableExecutionGroup(int32_t uid, const float* periodSource_)
        : ModelExecutionGroup(uid), periodSource(periodSource_) {}
    void advance() override;
    bool isDue() override { return due && periodSource != nullptr; }

private:
    const float* periodSource;
    float accumulatorMs = 0.0f;  // milliseconds left in the current period
    bool due = true;
    bool sourceWarned = false;  // the non-finite period was reported
};

}  // namespace com_kelmo::model
