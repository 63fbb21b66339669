// The one rule by which every path grants an update period (log source none: a pure function).
//
// Who uses it: the patient data controllers (an application's or another core service's
// published and control subscriptions, application protocol 2/6 and 2/7, and the core-service
// protocol's), and the simulator data controller of every RHM peer (SIM_SUBSCRIBE and
// SIM_PUBLISH). Each path first reads its own markers out of the request (see below), then
// raises the period to the variable's own rate where it has one, and then asks this rule.
//
// The rule, in µs (the periods of the update groups every table keeps):
//   groups   12,000  120,000  1,200,000  6,000,000  12,000,000  36,000,000  72,000,000
//   minimum  12,000: anything below (0 and negative included, when it reaches the rule) is 12 ms
//   maximum  72,000,000: anything above (up to INT_MAX and past it) is 72 s
//   rounding down to the largest group period not above the request (5 s gives 1.2 s, 100 ms
//            gives 12 ms); the granted period is what the reply carries.
// The markers each protocol gives a period word, decided before the rule:
//   0        on change, at the variable's own rate (granted: that rate, by the rule)
//   INT_MAX  in a published subscription or an RHM subscription: keep only / send once (granted:
//            the variable's own rate, by the rule); in a control subscription it is a period and
//            is granted 72 s
//   negative in a published subscription: on change, looked at every |period| (granted: |period|
//            by the rule); elsewhere the rule's minimum (raised to the variable's own rate)
// The one exception: on a core service that mirrors a patient another core service owns, a
// subscription of the mirror asked with period 0 keeps period 0 (a control handle's changes are
// "written at once", i.e. passed on to the owner as they come); the owner's own subscription is
// granted by the rule.
#pragma once

#include <cstdint>

constexpr int32_t ORVA_PERIOD_GROUPS = 7;
constexpr int32_t kORVAPeriodGroups[ORVA_PERIOD_GROUPS] = {12000,    120000,   1200000, 6000000,
                                                           12000000, 36000000, 72000000};
constexpr int32_t ORVA_PERIOD_MIN_US = kORVAPeriodGroups[0];
constexpr int32_t ORVA_PERIOD_MAX_US = kORVAPeriodGroups[ORVA_PERIOD_GROUPS - 1];

// The index (0..6) of the group period granted for `requestedUs`.
int32_t orvaPeriodGroupOf(int64_t requestedUs);

// The period granted for `requestedUs` (any value: below the minimum gives the minimum, above the
// maximum the maximum), rounded down to a group period.
int32_t orvaGrantPeriod(int64_t requestedUs);
