/*
 * Grants periods by scanning the ascending group table and keeping the last one not above the
 * request, else group 0.
 */
#include "ORVAPeriodRule.h"

int32_t orvaPeriodGroupOf(int64_t requestedUs) {
    int32_t group = 0;
    for (int32_t g = 1; g < ORVA_PERIOD_GROUPS; ++g)
        if (kORVAPeriodGroups[g] <= requestedUs) group = g;
    return group;
}

int32_t orvaGrantPeriod(int64_t requestedUs) { return kORVAPeriodGroups[orvaPeriodGroupOf(requestedUs)]; }
