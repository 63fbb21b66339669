/*
 * Turns captured settings and their measured values into a table of steps, checks it and formats
 * it as text. Pairs go from addCapturedPair through sortCalibrationPairs, which swaps key and
 * value, into buildLookupTable. The two checks only read the table, whereas takeOutFallingPairs
 * changes the captured list itself. The command classes run the same steps on a CalibrationTables
 * owned by the caller. Nothing here takes a lock, so a caller that shares those tables must hold
 * their mutex.
 */
#include "LookupTable.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <vector>

namespace com_kelmo::defib::utility {

int32_t truncSaturated(float value) {
    // Comparisons with NaN are false, so without this line it would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) return 0;
    // The largest int32 has no exact float, so the bound is 2^31 itself, the first float too large
    // for the cast.
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

void addCapturedPair(PairList& captured, float setting, float digitalValue) {
    for (AssociativePair& p : captured) {
        if (p.getKey() == setting) {
            p.setValue(digitalValue);
            return;
        }
    }
    captured.emplace_back(setting, digitalValue);
}

PairList sortCalibrationPairs(PairList& captured) {
    PairList sorted;
    while (!captured.empty()) {
        float minimum = kMinimumSearchStart;
        auto chosen = captured.end();
        for (auto it = captured.begin(); it != captured.end(); ++it) {
            // The strict comparison keeps the first of equal values, which preserves capture
            // order.
            if (it->getValue() < minimum) {
                minimum = it->getValue();
                chosen = it;
            }
        }
        // Nothing below the search start (huge or not-a-number values): the first remaining pair.
        if (chosen == captured.end()) chosen = captured.begin();
        // Key and value change places here: the captured pair (50, 1000) becomes (1000, 50). The
        // copy must come before the erase, which invalidates the iterator.
        sorted.emplace_back(chosen->getValue(), chosen->getKey());
        captured.erase(chosen);
    }
    return sorted;
}

// Measurements 400 for setting 20 and 1000 for setting 50 give the rows (0, 0), (200, 20), (700,
// 50) and (30000, 50).
PairList buildLookupTable(const PairList& sorted) {
    PairList table;
    if (sorted.empty()) return table;
    table.emplace_back(0.0f, 0.0f);
    float previous = 0.0f;
    bool first = true;
    float lastSetting = 0.0f;
    for (const AssociativePair& p : sorted) {
        const float d = p.getKey();
        float threshold;
        if (first) {
            // The first threshold lies halfway between 0 and the first measurement. Adding 0.5
            // before truncating rounds positive values to the nearest whole number: 401 gives
            // 200.5, then 201.
            threshold = static_cast<float>(truncSaturated(d * 0.5f + 0.5f));
            first = false;
        } else {
            const float m = previous + (d - previous) * 0.5f;
            threshold = static_cast<float>(truncSaturated(m + 0.5f));
        }
        table.emplace_back(threshold, p.getValue());
        previous = d;
        lastSetting = p.getValue();
    }
    // Repeats the last setting, so the last step reaches up to the end of the range.
    table.emplace_back(kLastThreshold, lastSetting);
    return table;
}

bool checkMinimumGap(const PairList& table, const std::string& unit, std::string* report) {
    bool ok = true;
    std::string text;
    auto previous = table.begin();
    if (previous == table.end()) {
        if (report != nullptr) report->clear();
        return true;
    }
    // The fixed end rows count too: a first measurement below 169 gives a threshold under 85 and
    // fails, as does a last threshold above 29915.
    for (auto it = std::next(previous); it != table.end(); previous = it, ++it) {
        const float gap = std::fabs(it->getKey() - previous->getKey());
        // A gap that is not a number is no gap at all.
        if (!(gap >= static_cast<float>(kMinimumGap))) {
            char line[256];
            // The line names the settings of the two rows, not their thresholds, because the
            // operator knows the settings.
            std::snprintf(line, sizeof line, "%d - %d (unit = %s) (minimum distance threshold = %d)\n",
                          truncSaturated(previous->getValue()), truncSaturated(it->getValue()), unit.c_str(), kMinimumGap);
            text += line;
            ok = false;
        }
    }
    if (report != nullptr) *report = text;
    return ok;
}

bool isUsableDigitalValue(float value) {
    return std::isfinite(value) && value > 0.0f && value < kLastThreshold;
}

std::string refusedCaptureText(float value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "The measured value " << value
        << " is not a usable reading (missing, not a number, not above 0 or not below " << kLastThreshold
        << "); it was not added. Capture the event again.";
    return out.str();
}

bool checkAscending(const PairList& table, const std::string& unit, std::string* report) {
    bool ok = true;
    std::string text;
    for (auto previous = table.begin(), it = table.begin(); it != table.end(); previous = it, ++it) {
        if (it == table.begin()) continue;
        const bool keys = it->getKey() > previous->getKey();
        // Equal settings must pass, since the closing row repeats the setting of the row before
        // it.
        const bool settings = it->getValue() >= previous->getValue();
        if (!keys || !settings) {
            char line[256];
            std::snprintf(line, sizeof line, "%d -> %d (unit = %s)\n", truncSaturated(previous->getValue()),
                          truncSaturated(it->getValue()), unit.c_str());
            text += line;
            ok = false;
        }
    }
    if (report != nullptr) *report = text;
    return ok;
}

std::string ascendingErrorText(const std::string& report) {
    return "ERROR: The calibration pairs below are not in ascending order:\n " + report;
}

PairList takeOutFallingPairs(PairList& captured) {
    // Sorting empties its input, so it works on a copy and `captured` keeps its pairs and their
    // order.
    PairList copy = captured;
    const PairList sortedList = sortCalibrationPairs(copy);  // key = digital value, value = setting
    const std::vector<AssociativePair> sorted(sortedList.begin(), sortedList.end());
    // The longest chain of pairs with rising readings and settings that never fall (the fewest
    // pairs taken out); among chains of one length the one that ends first in the walk.
    const size_t n = sorted.size();
    // length[i] is the longest chain ending at pair i, and previous[i] is the pair before it in
    // that chain; n means there is none.
    std::vector<size_t> length(n, 1), previous(n, n);
    size_t best = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) {
            const bool follows = sorted[i].getKey() > sorted[j].getKey() && sorted[i].getValue() >= sorted[j].getValue();
            if (follows && length[j] + 1 > length[i]) {
                length[i] = length[j] + 1;
                previous[i] = j;
            }
        }
        // Readings 400, 1000 and 1500 with settings 20, 60 and 50 give lengths 1, 2 and 2. The
        // strict comparison keeps the chain that ends at 60, so 50 is taken out.
        if (length[i] > length[best]) best = i;
    }
    std::vector<bool> kept(n, false);
    for (size_t i = best; n > 0 && i < n; i = previous[i]) kept[i] = true;
    PairList takenOut;
    for (size_t i = 0; i < n; ++i) {
        // Turns the pair back to key = setting, which the search in `captured` below compares.
        if (!kept[i]) takenOut.emplace_back(sorted[i].getValue(), sorted[i].getKey());
    }
    // Settings are unique among the captured pairs: each one taken out names exactly one pair.
    for (const AssociativePair& out : takenOut) {
        for (auto it = captured.begin(); it != captured.end(); ++it) {
            if (it->getKey() == out.getKey()) {
                captured.erase(it);
                break;
            }
        }
    }
    return takenOut;
}

std::string takenOutText(const PairList& takenOut, size_t kept, const std::string& unit) {
    std::string text = "These pairs were taken out of the calibration:\n";
    for (const AssociativePair& p : takenOut) {
        char line[128];
        std::snprintf(line, sizeof line, "%d %s (measured %.0f)\n", truncSaturated(p.getKey()), unit.c_str(),
                      static_cast<double>(p.getValue()));
        text += line;
    }
    text += "The other " + std::to_string(kept) + (kept == 1 ? " pair is" : " pairs are") +
            " kept. Capture the settings taken out again, then press Done.";
    return text;
}

std::string minimumGapErrorText(const std::string& report) {
    return "ERROR: The calibration pairs below are too close together:\n " + report;
}

std::string lookupTableText(const PairList& table) {
    std::string text = "Lookup Table Generated: \n";
    text += "----------------------------- \n";
    for (const AssociativePair& p : table) {
        char line[128];
        std::snprintf(line, sizeof line, "{%10.2f - %10.2f}\n", static_cast<double>(p.getKey()),
                      static_cast<double>(p.getValue()));
        text += line;
    }
    text += "----------------------------- \n";
    return text;
}

std::string uploadTableText(const PairList& table) {
    std::ostringstream out;
    // The classic locale guarantees a decimal point and no digit grouping, whatever the global
    // locale is; a decimal comma would be confused with the separator.
    out.imbue(std::locale::classic());
    for (const AssociativePair& p : table) out << '{' << p.getKey() << ',' << p.getValue() << '}';
    return out.str();
}

}  // namespace com_kelmo::defib::utility

namespace com_kelmo::defib::command {

void AddDefibPairCommand::execute() { utility::addCapturedPair(tables_.capturedPairs, setting_, digitalValue_); }

void CalculateLookupTableCommand::SortCalibrationPairs() {
    utility::PairList more = utility::sortCalibrationPairs(tables_.capturedPairs);
    // Appends without merging, so sorting twice on one object could leave sorted_ out of order.
    sorted_.splice(sorted_.end(), more);
}

void CalculateLookupTableCommand::BuildLookupTable() { tables_.lookupTable = utility::buildLookupTable(sorted_); }

// The sort drains capturedPairs of the given tables. A caller that still needs the pairs passes a
// copy, as CapturePresenter::buildTable does.
void CalculateLookupTableCommand::execute() {
    SortCalibrationPairs();
    BuildLookupTable();
}

}  // namespace com_kelmo::defib::command
