// Ostrivo's lookup tables: captured (setting, digital value) pairs become rows (digital
// threshold, setting), ascending, from (0, 0) to (30000, last setting), the thresholds halfway
// between neighbouring measurements. The table is checked for thresholds closer than 85 before it
// is offered for upload.
#pragma once

#include "SimulatorDiscovery.h"

#include <cstdint>
#include <list>
#include <string>

namespace com_kelmo::defib::utility {

// In the captured list key = setting and value = digital value; in the sorted list and in the
// lookup table key = digital value or threshold and value = setting.
class AssociativePair {
public:
    AssociativePair(float key, float value) : key_(key), value_(value) {}
    virtual ~AssociativePair() = default;
    float getKey() const { return key_; }
    float getValue() const { return value_; }
    void setValue(float value) { value_ = value; }

private:
    float key_;
    float value_;
};

using PairList = std::list<AssociativePair>;

constexpr float kLastThreshold = 30000.0f;
constexpr float kMinimumSearchStart = 999999.0f;
constexpr int32_t kMinimumGap = 85;

// The captured pairs and the table built from them (held by the simulator link).
struct CalibrationTables {
    PairList capturedPairs;
    PairList lookupTable;
};

// The latest capture for a setting wins: an existing pair with that exact setting takes the new
// digital value, else the pair is appended.
void addCapturedPair(PairList& captured, float setting, float digitalValue);
// Moves the captured pairs into a list ascending by digital value, ties in capture order. Pairs
// whose digital value is not below 999999 (or is not a number) come last, in capture order, so
// the sort always ends. `captured` is empty afterwards.
PairList sortCalibrationPairs(PairList& captured);
// The table of n + 2 rows from the sorted list; empty for an empty list.
PairList buildLookupTable(const PairList& sorted);
// True when every gap between adjacent thresholds is at least 85; otherwise false with the lines
// "%d - %d (unit = %s) (minimum distance threshold = %d)\n" in `report`.
bool checkMinimumGap(const PairList& table, const std::string& unit, std::string* report);
// "ERROR: The calibration pairs below are too close together:\n %s" with the report.
std::string minimumGapErrorText(const std::string& report);
// The "View Data" text: a header, one "{%10.2f - %10.2f}\n" line per row, a footer.
std::string lookupTableText(const PairList& table);
// The rows as "{key,value}" with the default stream form of a float: {0,0}{500,50}{30000,50}.
std::string uploadTableText(const PairList& table);

// A measured digital value a table can hold: a number above 0 and below the last threshold
// (30000). A DEFIB_DIG event without a value arrives as -999.
bool isUsableDigitalValue(float value);
// Why a capture was refused: "The measured value %s is not a usable reading ...".
std::string refusedCaptureText(float value);
// True when the thresholds ascend strictly and the settings never fall from one row to the
// next (more energy measured is never a lower setting); otherwise false with the offending rows,
// one "%d -> %d (unit = %s)\n" line per pair, in `report`.
bool checkAscending(const PairList& table, const std::string& unit, std::string* report);
// "ERROR: The calibration pairs below are not in ascending order:\n %s" with the report.
std::string ascendingErrorText(const std::string& report);

// The captured pairs (key = setting) that keep a table from ascending: by rising digital value
// (ties in capture order), the longest chain whose digital values rise and whose settings never
// fall is kept; every other pair is taken out of `captured` and returned (key = setting, value =
// digital value), by rising digital value. A non-empty capture keeps at least one pair.
PairList takeOutFallingPairs(PairList& captured);
// What the operator is told about pairs taken out: one "%d %s (measured %.0f)" per pair and how
// many pairs are kept.
std::string takenOutText(const PairList& takenOut, size_t kept, const std::string& unit);

// Float to int32 toward zero, saturating at the int32 range; NaN gives 0.
int32_t truncSaturated(float value);

}  // namespace com_kelmo::defib::utility

namespace com_kelmo::defib::command {

// A command created for one use and executed once.
using ICommand = com_kelmo::calibration::ICommand;

class AddDefibPairCommand : public ICommand {
public:
    AddDefibPairCommand(utility::CalibrationTables& tables, float setting, float digitalValue)
        : tables_(tables), setting_(setting), digitalValue_(digitalValue) {}
    void execute() override;

private:
    utility::CalibrationTables& tables_;
    float setting_;
    float digitalValue_;
};

class CalculateLookupTableCommand : public ICommand {
public:
    explicit CalculateLookupTableCommand(utility::CalibrationTables& tables) : tables_(tables) {}
    void execute() override;
    void SortCalibrationPairs();
    void BuildLookupTable();
    const utility::PairList& sortedPairs() const { return sorted_; }

private:
    utility::CalibrationTables& tables_;
    utility::PairList sorted_;
};

}  // namespace com_kelmo::defib::command
