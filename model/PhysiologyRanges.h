// The ranges of every patient variable an instructor, a profile, a training case's baseline or a
// scenario may write, by the variable's external name: a physiology identifier's range (Models.h,
// getIdentifierRange), or, for the mannequin's and the session's own variables that no model
// computes (sounds, eyes, pulses, hemorrhages, labour, alarm limits, hardware state), a row of the
// variable table here, whose range comes from what the value means (a flag 0/1, a sound volume
// 0..100, a temperature in deg C...). A value outside its range is refused wherever it enters.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace com_kelmo::model {

// What a variable's value means, and so its range.
enum class VariableClass : uint8_t {
    IDENTIFIER,  // a physiology identifier: its identifier range
    FLAG, CHOICE, SOUND_ID, SOUND_VOLUME, PERCENT, FRACTION, HEMORRHAGE_GRADE, HEMORRHAGE_LOCATION,
    PULSE_THRESHOLD, REFILL_TIME, ANGLE, PUPIL_DIAMETER, STATION, DESCENT, DILATION, DESCENT_RATE,
    FORCE, SATURATION_ALARM, TEMPERATURE_ALARM, RATE_ALARM, PRESSURE_ALARM, RATIO, COMPRESSION_DEPTH,
    TIDAL_VOLUME, DRAIN_FLOW, O2_CONSUMPTION, TEMPERATURE, AGE, CLOCK, CUFF_PRESSURE,
};

struct VariableRange {
    float min;
    float max;
    // The variable's own "no value" marker (the labour positions' -99999 before labour): it is
    // accepted wherever it lies. NaN when it has none.
    float marker = std::numeric_limits<float>::quiet_NaN();
    VariableClass what = VariableClass::IDENTIFIER;
    const char* unit = "";  // what the range is counted in, for the refusal line
    // Only whole numbers mean anything: a flag (0 or 1), an enumeration's member, a score, a
    // sound's number, a hemorrhage's grade or location. 2.5 of one is refused.
    bool whole = false;
    // A clock or counter the models or the session advance themselves (not an instructor's
    // value to move gradually).
    bool clock = false;
    // Whether a ramp may move it: not a clock's, nor a whole-number value's, except the
    // enumerations a scenario's ONSET moves through their members (their steps are whole).
    bool ramps = true;
};

// A variable whose built-in default is its own "no value" marker outside its range (besides the
// labour positions' -99999): the marker is accepted wherever it enters.
struct NoValueMarker {
    const char* name;
    float marker;
};

// One row of the variable table: a built-in data identifier that no physiology identifier binds.
struct VariableRangeRow {
    const char* name;
    VariableClass what;
};

// The variable table (sorted by name, byte order).
std::span<const VariableRangeRow> variableRangeRows();
// The name of a class ("flag", "sound volume"...).
const char* variableClassName(VariableClass what);
// The range of the variable named `externalName` (a physiology identifier's external name, or a
// row of the variable table). False for any other name (a drug's, an unknown one) and before the
// identifier ranges are built.
bool findVariableRange(const char* externalName, VariableRange* out);
// The variables of the table whose "no value" marker is their built-in default (the labour
// positions' -99999 aside).
std::span<const NoValueMarker> variableNoValueMarkers();
// True when value is finite and lies within the range (a whole number where the range takes only
// those), or is the range's marker.
bool isVariableValueInRange(const VariableRange& range, float value);

}  // namespace com_kelmo::model
