// The simulator data controller, SDC (log sources "ORVASimulatorDataController" and
// "ORVASEDataSubscription"): what one RHM peer exchanges with the simulation-engine patient.
//   subscriptions  SE items the peer wants, sent to it on change, periodically or never again
//                  (it has the value from the reply)
//   publications   SE items the peer writes; its values wait in their rate group and go into
//                  the SEP on the next due tick
// Both tables sort their entries into the seven rate classes of the "SEP DataController Timer"
// (12 ms): 12 ms, 120 ms, 1.2 s, 6 s, 12 s, 36 s and 72 s. A requested period is granted by the
// period rule of every path (ORVAPeriodRule.h): raised to the item's own rate (a patient
// variable's as its core service grants it), at least 12 ms, at most 72 s, rounded down to a class
// period; a negative one counts as the minimum. A class is due on the ticks that are multiples of
// its divider (class period / 12 ms).
//
// Ids: a subscription's or publication's id is its slot in its table (0, 1, 2, ... handed out in
// order up to 2048, then the lowest free one). HW_RESET is subscription 0 of every SDC.
//
// The subscription and publication tables are the engine's own: the core data manager's tables
// sit above the engine in the layering (the core data manager links this library), so the SDC
// keeps the same rules (class placement, ids as slots, a re-subscribed name keeps its id and
// moves to the class of its new period) over standard containers.
//
// Locks: each table has its own recursive mutex, taken by subscribe, unsubscribe, value writes
// and the pass over that table; never both at once. The change list belongs to the caller of the
// subscription pass (the agent's data-controller thread). The SEP's item store has its own lock.
#pragma once

#include "ORVASimulationProtocol.h"
#include "ORVASync.h"
#include "Scheduler.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct ORVASimulationEnginePatient;

constexpr int32_t SDC_RATE_CLASSES = 7;
constexpr int32_t SDC_MAX_ITEMS = 2048;           // subscriptions (or publications) of one table
constexpr int32_t SDC_PERIOD_ONCE = 0x7FFFFFFF;   // requested period of a "once" subscription
constexpr int32_t SDC_LOCAL_MIN_PERIOD_US = 12000;
constexpr int32_t SDC_KIND_SUBSCRIPTION = 0;
constexpr int32_t SDC_KIND_PUBLICATION = 1;

// Delivery modes (kept in a record's state word).
constexpr int32_t SDC_MODE_ON_CHANGE = 0;
constexpr int32_t SDC_MODE_ONCE = 1;
constexpr int32_t SDC_MODE_PERIODIC = 2;
constexpr int32_t SDC_MODE_PUBLICATION = 3;

// Class periods in µs, class 0 first.
extern const int32_t kSDCClassPeriods[SDC_RATE_CLASSES];

// ---- rate group ---------------------------------------------------------------------------
// Position n of the four value arrays belongs to the n-th id of `ids` (ascending).
struct ORVASEDataSubscription {
    int32_t classIndex = -1;  // 0..6; -1 after release
    int32_t period = 0;       // µs, the class period
    int32_t kind = 0;
    std::vector<int32_t> ids;
    int32_t divider = -1;     // class period / timer period; -1 until a timer is bound
    SchedulerTimer* timer = nullptr;
    std::vector<int32_t> sepIds;
    std::vector<float> lastValues;  // subscriptions: last value read; publications: value waiting
    std::vector<int32_t> pending;   // publications: 1 while a value waits
    std::vector<int32_t> scales;    // 0: values travel as floats; else as scale x value
};

struct ORVASEDataSubscriptionInit {
    int32_t word;  // must be 0
    int32_t classIndex;
    int32_t period;
    int32_t capacity;  // 0 or less: 128
};

// One position's values. `pending` and `scale` below 0 leave those fields unchanged.
struct ORVASEDataSubscriptionValue {
    int32_t sepId;
    float value;
    int32_t pending;
    int32_t scale;
};

int initSEDataSubscription(ORVASEDataSubscription* group, const ORVASEDataSubscriptionInit* init);
int releaseSEDataSubscription(ORVASEDataSubscription* group);
int insertSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id);
int setSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id, const ORVASEDataSubscriptionValue* value);
int deleteSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id);
// Position of the id, -1 when absent.
int32_t findSEDataSubscriptionItem(const ORVASEDataSubscription* group, int32_t id);
// The table's add/remove callbacks: a negative id gives the trace and -1.
int addSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id);
int removeSEDataSubscriptionItem(ORVASEDataSubscription* group, int32_t id);

// ---- the SDC ------------------------------------------------------------------------------
struct SDCRecord {
    bool used = false;
    int32_t id = -1;
    char name[SIM_NAME_LENGTH + 1] = {};  // always NUL-terminated
    int32_t period = 0;  // the class period
    int32_t state = 0;   // the delivery mode
    int32_t sepId = -1;
    bool refusedValueLogged = false;  // publications: a non-finite value was refused and said once
    bool holdsRoom = false;  // a patient variable held in the engine session's room (released with the record)
};

struct SDCTable {
    std::recursive_mutex mutex;
    std::vector<SDCRecord> records;  // by id
    std::map<std::string, int32_t> byName;
    ORVASEDataSubscription groups[SDC_RATE_CLASSES];
    bool ready = false;
};

struct ORVASimulatorDataControllerInit {
    int32_t engineId;
    int32_t controllerId;
    int32_t timerPeriod;  // µs
    SchedulerTimer* timer;
    ORVASimulationEnginePatient* sep;  // required
    ORVAEvent* tickEvent;              // or null: the subscription pass does not wait
    void* agent;
};

struct ORVASimulatorDataController {
    int32_t engineId = 0;
    int32_t controllerId = 0;
    SDCTable subscriptions;
    SDCTable publications;
    int32_t timerPeriod = 0;
    SchedulerTimer* timer = nullptr;
    ORVAEvent* tickEvent = nullptr;
    int32_t lastTickValue = -1;
    ORVASimulationEnginePatient* sep = nullptr;
    void* agent = nullptr;
    // Change entries {subscription id, scale, value word}: the word holds the float's bits until
    // the agent turns scaled entries into integers.
    std::vector<SimValueEntry> changes;
    std::vector<int32_t> readIds;   // the pass's fixed buffers (2048 each)
    std::vector<float> readValues;
    // The last tick each pass ran for (-1: none yet): a late pass does every rate class that
    // fell due since, once.
    int64_t lastPublicationTick = -1;
    int64_t lastSubscriptionTick = -1;
    // The engine's attach generation the patient variables were last subscribed under.
    uint32_t establishedGeneration = 0;
    // Who the peer is, for the log lines that tell it why something was refused.
    char peer[64] = {};
    // The peer's refusal lines, for its subscriptions [0] and its publications [1] apart: at most
    // SDC_REFUSAL_LINES_PER_WINDOW of each in SDC_REFUSAL_WINDOW; the rest of a window are counted
    // and said with the next line of that kind let through, or by flushSDCRefusals once the window
    // is over (the last held line, kept here). Under refusalLock.
    std::mutex refusalLock;
    std::chrono::steady_clock::time_point refusalWindowStart[2]{};
    int32_t refusalLines[2] = {0, 0};
    int64_t refusalsHeld[2] = {0, 0};
    std::string refusalHeldLine[2];
    bool ready = false;
};

constexpr int32_t SDC_REFUSAL_LINES_PER_WINDOW = 20;
constexpr std::chrono::seconds SDC_REFUSAL_WINDOW{10};
// The lines of one sender address in SDC_REFUSAL_WINDOW, over all its connections (a peer that
// reconnects shares them); the rest are counted and said as "[N more]".
constexpr size_t SDC_REFUSAL_LINES_PER_SENDER = 2 * SDC_REFUSAL_LINES_PER_WINDOW;

// Item request of addSDCItem. `period` is in/out (the granted class period); the others may be
// null.
struct SDCItemRequest {
    const char* alias;
    const char* name;
    int32_t* period;
    int32_t* fallbackPeriod;
    float* value;
    int32_t* scale;
};

int initSimulatorDataController(ORVASimulatorDataController* sdc, const ORVASimulatorDataControllerInit* init);
int releaseSimulatorDataController(ORVASimulatorDataController* sdc);

// The id, or -1. A negative requested period (other than the "once" value) or a negative scale
// is refused; so is a publication of an item the patient only feeds (kind 2) or of one the engine
// writes itself (isSEPatientEngineItem) or one of its control components writes
// (isSEPatientItemComponentDriven), and a patient variable that the attached patient's session
// refuses. A publication granted before the first attach that a component turns out to write is
// withdrawn at that attach (refreshSDCPatientItems) with one WARNING. A subscribed patient
// variable is held in the engine session's room (holdSEPeerVariable) from its grant to its
// removal: one the session would have no room for is refused, with or without a patient. Without
// a patient (or while one starts or stops) a patient variable is granted without asking the core
// service (no log per item) and taken up at the next attach (refreshSDCPatientItems).
int32_t addSDCItem(ORVASimulatorDataController* sdc, int32_t kind, const SDCItemRequest* request);
int32_t subscribeSDCItem(ORVASimulatorDataController* sdc, const SDCItemRequest* request);
int removeSDCItem(ORVASimulatorDataController* sdc, int32_t kind, int32_t id);
int unsubscribeSDCItem(ORVASimulatorDataController* sdc, int32_t id);

// The entries refused in one list call are named in one WARNING (the peer, how many, the first
// few with the reason). Lists are ORVA arrays: requests of SimSubscribeEntry / SimPublishEntry, replies of
// SimSubscribeReplyEntry / SimPublishReplyEntry (value words as the float's bits), ids of
// uint32_t, values of SimValueElement. Counts granted / accepted (0 when every item was refused:
// the reply then lists nothing), or -1 for a request that is not this controller's or not a list.
// The WARNINGs of one peer are limited per window and kind (SDC_REFUSAL_LINES_PER_WINDOW), the
// held-back count said in the next one.
int32_t subscribeSDCList(ORVASimulatorDataController* sdc, uint32_t controllerId, ORVAArray* requests,
                         ORVAArray* replies);
int32_t publishSDCList(ORVASimulatorDataController* sdc, uint32_t controllerId, ORVAArray* requests,
                       ORVAArray* replies);
int unsubscribeSDCList(ORVASimulatorDataController* sdc, uint32_t controllerId, ORVAArray* ids);
int unpublishSDCList(ORVASimulatorDataController* sdc, uint32_t controllerId, ORVAArray* ids);
int32_t writeSDCValueList(ORVASimulatorDataController* sdc, uint32_t controllerId, int32_t pending,
                          ORVAArray* values);
// A value that is not finite is refused (it would reach the patient).
int writeSDCPublishedValue(ORVASimulatorDataController* sdc, int32_t id, float value, int32_t pending);

// Subscribes and publishes this SDC's patient variables again at the core service when the
// engine attached (or detached) a patient since they were last established: the engine's session
// and with it those subscriptions end with each patient. Runs on the data-controller thread
// before the passes. Patient variables that cannot be established are withdrawn from the tables
// (a value that never moves again is no subscription) and counted in one WARNING.
// 1 when it established them, 0 when nothing changed, -1.
int refreshSDCPatientItems(ORVASimulatorDataController* sdc);

// The passes of one tick (the timer's tick count). A class is due when one of its ticks lies
// after the previous pass's tick and not after `tick`: a late pass catches up each class that
// fell due meanwhile once, with the newest value. Step functions: the data-controller thread
// calls them, and so may tests.
int runSDCPublicationPass(ORVASimulatorDataController* sdc, uint32_t tick);
int runSDCSubscriptionPass(ORVASimulatorDataController* sdc, uint32_t tick);
int clearSDCChangeList(ORVASimulatorDataController* sdc);
int collectSDCChanges(ORVASimulatorDataController* sdc, int32_t period, int32_t n, const float* values);

// Says what the peer's refusal limit held back once its window is over (`all`: whatever is held, as
// the connection ends): the last held line with " [N more refused requests from this peer were not
// logged]" for the others. The agent's heartbeat thread calls it about once a second.
void flushSDCRefusals(ORVASimulatorDataController* sdc, bool all = false);

// Look-ups for the agent and tests (under the table's mutex). -1 / false when absent.
int32_t findSDCItemByName(ORVASimulatorDataController* sdc, int32_t kind, const char* name);
bool getSDCRecord(ORVASimulatorDataController* sdc, int32_t kind, int32_t id, SDCRecord* out);
int32_t countSDCItems(ORVASimulatorDataController* sdc, int32_t kind);
// The class index of a period as the tables grant it.
int32_t sdcClassOfPeriod(int32_t period);
