// EventNotificationControl (4): see ORVASEEventNotificationControl.h.
#include "ORVASEEventNotificationControl.h"

#include "CSLog.h"
#include "DbLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASEControlSlots.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationEngineServices.h"
#include "ORVASimulationEvents.h"
#include "StartupSettings.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

// Turns changed input values into simulator events and usage rows. A value enters through
// eventNotificationInputChanged, which picks the handling by input position: fixed inputs in a
// switch, later ones through handleChannel. Decisions are collected in an Outgoing while the
// component's mutex is held, and flush sends them afterwards. Debounced inputs keep an
// EventMonitor, which stepEventMonitor advances from the callback for pacing and from the monitor
// thread for pacing and cuffs. Setup has to register the fixed inputs before channels are added,
// since a channel's number is its input position minus 14. The two entrance adders at the end run
// that sequence and drop the component when setup fails.
const char* const kSEEventNotificationControlSource = "ORVASEControlComponent";

// Order matters: the position here is the input index the callback receives, so entry 3 must stay
// HW_DEFIB to match EVN_INPUT_HW_DEFIB. PACINGCURRENT, PACINGRATE, PCC and PM hold their places
// but cause no event.
const char* const kFixedInputs[EVN_FIXED_INPUTS] = {
    "HW_PACING", "PACINGCURRENT", "PACINGRATE", "HW_DEFIB",   "PCC", "HW_SPO2PROBE", "NEEDLESTATEL",
    "NEEDLESTATER", "CHESTTUBEL", "CHESTTUBER", "CUFFL",      "CUFFR", "PM",         "INTUBATION"};

struct PulseSiteCode {
    const char* name;
    int32_t code;  // site group << 8 | side (1 left, 2 right, 0 the carotid)
};
// An entry's index is also its slot in pulseDetected. Example of a code: RADIAL_R is group 5, side
// 2, so 5 x 256 + 2 = 1282.
const PulseSiteCode kPulseSites[EVN_PULSE_SITES] = {
    {"POPLITEAL_L", 257}, {"POPLITEAL_R", 258}, {"TIBIAL_L", 513},    {"TIBIAL_R", 514},   {"PEDAL_L", 769},
    {"PEDAL_R", 770},     {"FEMORAL_L", 1025},  {"FEMORAL_R", 1026},  {"RADIAL_L", 1281},  {"RADIAL_R", 1282},
    {"BRACHIAL_L", 1537}, {"BRACHIAL_R", 1538}, {"CAROTID", 1792}};

// The nine sites of the products without leg pulses below the knee.
const char* const kDetectionSites[9] = {"PEDAL_L",  "PEDAL_R",    "FEMORAL_L",  "FEMORAL_R", "RADIAL_L",
                                        "RADIAL_R", "BRACHIAL_L", "BRACHIAL_R", "CAROTID"};

// Indexed by the truncated location value of a bleeding channel, 0 to 6.
const char* const kHemorrhageControlNames[7] = {
    "HEMORRHAGECTL_LEFTARM",  "HEMORRHAGECTL_RIGHTARM",   "HEMORRHAGECTL_LEFTLEG",  "HEMORRHAGECTL_RIGHTLEG",
    "HEMORRHAGECTL_BELLY",    "HEMORRHAGECTL_UPPERTORSO", "HEMORRHAGECTL_LOWERTORSO"};

// What one callback or one monitor cycle decided, sent after the component's mutex is released.
struct Outgoing {
    struct Event {
        int32_t code;
        // The two payload words as raw 32 bits; the event code decides whether they hold integers
        // or floats.
        uint32_t words[2];
    };
    struct Row {
        // Only the pointer is kept, so the category has to outlive the flush; the callers pass
        // string literals. The item is copied.
        const char* category;
        std::string item;
    };
    std::vector<Event> events;
    std::vector<Row> rows;

    void value(int32_t code, int32_t v) { events.push_back({code, {static_cast<uint32_t>(v), 0}}); }
    void pair(int32_t code, int32_t a, int32_t b) {
        events.push_back({code, {static_cast<uint32_t>(a), static_cast<uint32_t>(b)}});
    }
    // Copies the bit pattern instead of converting the number: 1.0f travels as 0x3F800000, not as
    // 1.
    void floatValue(int32_t code, float v) {
        Event e{code, {0, 0}};
        std::memcpy(&e.words[0], &v, 4);
        events.push_back(e);
    }
    void floatPair(int32_t code, float a, float b) {
        Event e{code, {0, 0}};
        std::memcpy(&e.words[0], &a, 4);
        std::memcpy(&e.words[1], &b, 4);
        events.push_back(e);
    }
    void row(const char* category, const char* item) {
        // An empty item is dropped here, so callers can pass the result of a failed name lookup.
        // An intervention without a known location therefore sends its event but writes no row.
        if (item != nullptr && item[0] != '\0') rows.push_back({category, item});
    }
};

EventNotificationState* stateOf(SEControlComponent* c) {
    return c == nullptr ? nullptr : static_cast<EventNotificationState*>(c->privateData);
}

// Both the callback and the monitor cycle ask this before they send anything. A null service, an
// engine without a topAgent function and a missing simulation-protocol agent all count as no.
bool hasSimulationAgent(void* generalService) {
    if (generalService == nullptr) return false;
    const SEEngineServices services = getSEEngineServices();
    if (services.topAgent == nullptr) return false;
    return protocolAgentFindByPath(services.topAgent(generalService), SIM_PROTOCOL_ID, PROTOCOL_ID_NONE) != nullptr;
}

// Rows first, then events, in the order they were decided. Sets *sent to the number of events
// sent; the last send's result, or -1 when any send failed.
int flush(EventNotificationState* s, const Outgoing& out, int* sent = nullptr) {
    const EventUsageWriter write = s->writeUsage != nullptr ? s->writeUsage : db_writeUsageLog;
    for (const Outgoing::Row& row : out.rows) write(row.category, row.item.c_str(), 1.0f, 0);
    int result = 0;
    bool failed = false;
    for (const Outgoing::Event& event : out.events) {
        // The source only points at the event's words, so the Outgoing must stay alive and
        // unchanged during the send.
        const SimEventSource source{s->sourceId, s->patientId, event.words};
        result = sendSESimulatorEvent(s->generalService, event.code, &source);
        // A failed send does not stop the loop; the remaining events still go out, and the failure
        // is remembered for the return value.
        if (result == -1) {
            failed = true;
        } else if (sent != nullptr) {
            ++*sent;
        }
    }
    return failed ? -1 : result;
}

// Parses the decimal number that ends a channel name after `prefix`; -1 when there is none.
int32_t channelNumber(const char* name, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0) return -1;
    const char* digits = name + n;
    // The first character must be a digit because strtol alone would also accept blanks or a sign.
    // This also turns away CHESTTUBEL for the prefix "CH".
    if (*digits < '0' || *digits > '9') return -1;
    char* end = nullptr;
    const long value = std::strtol(digits, &end, 10);
    // Trailing text is refused, so "CH3x" gives -1 while "CH12" gives 12. The upper limit also
    // catches strtol's overflow result and keeps the cast to 32 bits exact.
    if (end == nullptr || *end != '\0' || value > 1000000) return -1;
    return static_cast<int32_t>(value);
}

// Handles input 14 + c by looking at the channel's stored name, which carries no HEMCTRL_ or
// PULDETECT_ prefix. Runs with the mutex held. Returns 0 when the value was handled or changed
// nothing, and -1 for an unknown channel.
int handleChannel(EventNotificationState* s, int32_t c, float v, Outgoing* out) {
    if (c < 0 || c >= static_cast<int32_t>(s->channels.size())) {
        CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
        return -1;
    }
    const char* name = s->channels[static_cast<size_t>(c)].name;
    if (std::strncmp(name, "HEMLOC_CH", 9) == 0) {
        const int32_t n = channelNumber(name, "HEMLOC_CH");
        // A location is only stored; it takes effect at the next change of the matching CH
        // channel. No event is sent for it.
        if (n >= 1 && n <= EVN_CHANNELS) s->location[n - 1] = v;
        return 0;
    }
    if (std::strncmp(name, "CH", 2) == 0) {
        const int32_t n = channelNumber(name, "CH");
        if (n < 1 || n > EVN_CHANNELS) return -1;
        const float location = s->location[n - 1];
        // Without a reported location the channel number itself serves as the site. With location
        // 3.0 the site is 3 x 256 = 768; with none, CH3 sends 3.
        const int32_t site = location != EVN_NO_LOCATION ? hemorrhageSiteCode(location) : n;
        // The control counts as applied from 0.8 upwards, so 0.79 is off and 0.8 is on.
        const float on = v >= 0.8f ? 1.0f : 0.0f;
        // Only a change of the on/off state goes further, so a drift from 0.85 to 0.95 sends
        // nothing.
        if (on == s->intervention[n - 1]) return 0;
        // Only switching on writes a usage row; the event below goes out for both directions. The
        // no-location value 127 maps to an empty name, and row() then drops it.
        if (on == 1.0f) out->row("INTERVENTION", hemorrhageControlName(saturateToInt32(std::trunc(location))));
        s->intervention[n - 1] = on;
        out->pair(SIM_EVENT_BLEEDING_INTERVENTION, site, static_cast<int32_t>(on));
        return 0;
    }
    for (int32_t slot = 0; slot < EVN_PULSE_SITES; ++slot) {
        if (std::strcmp(name, kPulseSites[slot].name) != 0) continue;
        const int32_t detected = v != 0.0f ? 1 : 0;
        // The last state is kept per site, so repeated reports of the same state produce neither a
        // row nor an event.
        if (detected == s->pulseDetected[slot]) return 0;
        s->pulseDetected[slot] = detected;
        if (detected == 1) out->row("PULSE", kPulseSites[slot].name);
        // The setting gates only the event. The stored state and the usage row do not depend on
        // it.
        if (g_startupSettings.efieldDetection) out->pair(SIM_EVENT_PULSE_PALPATION, kPulseSites[slot].code, detected);
        return 0;
    }
    return -1;
}

// A cuff monitor's report: on means above the threshold; a report that repeats "on" is dropped.
void cuffEvent(EventNotificationState* s, const EventMonitor& m, Outgoing* out) {
    const int32_t side = m.kind == EVN_INPUT_CUFFL ? 1 : 2;
    // Reference into the state, so the assignment at the end updates the stored reading for this
    // side.
    float& last = s->lastCuff[side - 1];
    if (!(last > m.threshold && m.current > m.threshold))
        out->pair(SIM_EVENT_CUFF, side, m.current > m.threshold ? 1 : 0);
    last = m.current;
}

// Clears the remembered readings but leaves channels and monitors alone. Creation calls it because
// the location, intervention and pulse arrays have no initial values of their own; setup calls it
// again under the mutex.
void resetState(EventNotificationState* s) {
    for (float& l : s->location) l = EVN_NO_LOCATION;
    for (float& i : s->intervention) i = 0.0f;
    for (int32_t& p : s->pulseDetected) p = 0;
    s->lastCuff[0] = s->lastCuff[1] = 0.0f;
    s->lastNeedle[0] = s->lastNeedle[1] = 0.0f;
}

// A list adder's failure: a component the array holds is only released (the array frees the
// record at detach); one it never took is freed here.
void dropComponent(SEControlComponent* c) {
    if (c->id == -1) {
        freeSEControlComponent(c);
    } else if (c->release != nullptr) {
        c->release(c);
    }
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------------

int32_t hemorrhageSiteCode(float location) { return saturateToInt32(std::trunc(static_cast<double>(location)) * 256.0); }

const char* hemorrhageControlName(int32_t location) {
    // The range test comes before the lookup, so the no-location value 127 and negative values
    // yield an empty string, never a read outside the table.
    return location >= 0 && location < 7 ? kHemorrhageControlNames[location] : "";
}

int32_t pulseSiteCode(const char* name) {
    if (name == nullptr) return -1;
    for (const PulseSiteCode& site : kPulseSites)
        if (std::strcmp(site.name, name) == 0) return site.code;
    return -1;
}

// Advances the state machine by one step; both callers hold the component's mutex. A delay is
// measured in steps spent in RISING or FALLING, and a return of 1 means the caller must send the
// event for m->current.
int stepEventMonitor(EventMonitor* m) {
    if (m == nullptr) {
        CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
        return 0;
    }
    const bool above = m->current > m->threshold;
    // Converts seconds to evaluations: 1 s gives 1000000 / 120000 = 8.33, which is first met at
    // tick 9. For 2 s it is 16.67, met at tick 17.
    const double onTicks = static_cast<double>(m->onDelay) * 1000000.0 / EVN_MONITOR_PERIOD_US;
    const double offTicks = static_cast<double>(m->offDelay) * 1000000.0 / EVN_MONITOR_PERIOD_US;
    // Records what is being reported and clears the ticks, so the next delay counts from zero.
    auto report = [m](int32_t next) {
        m->lastReported = m->current;
        m->ticks = 0;
        m->state = next;
        return 1;
    };
    auto count = [m] {
        // Stops at the largest 32-bit value, because going past it would be a signed overflow.
        if (m->ticks < 0x7FFFFFFF) ++m->ticks;
        return 0;
    };
    switch (m->state) {
        case EVN_MONITOR_OFF:
            if (!above) return 0;
            // With a delay, this step only changes state; counting begins with the next one.
            // Without a delay, as for pacing, the event is due at once.
            if (m->onDelay > 0.0f) {
                m->state = EVN_MONITOR_RISING;
                return 0;
            }
            return report(EVN_MONITOR_ON);
        case EVN_MONITOR_RISING:
            // Dropping back before the delay is over cancels the rise without an event, and the
            // next rise starts from zero ticks.
            if (!above) {
                m->state = EVN_MONITOR_OFF;
                m->ticks = 0;
                return 0;
            }
            if (m->lastReported <= m->threshold && onTicks <= m->ticks) return report(EVN_MONITOR_ON);
            return count();
        case EVN_MONITOR_ON:
            if (!above) {
                if (m->offDelay > 0.0f) {
                    m->state = EVN_MONITOR_FALLING;
                    return 0;
                }
                return report(EVN_MONITOR_OFF);
            }
            // A new pacing value while pacing is on: back to off, from where the next step
            // reports it.
            if (m->kind == EVN_INPUT_HW_PACING && m->current != m->lastReported) {
                // Example: pacing is on at 70 and changes to 80. This step stores 80 and returns
                // 0; the next one finds the monitor off and above the threshold, and reports 80.
                m->lastReported = m->current;
                m->state = EVN_MONITOR_OFF;
                m->ticks = 0;
            }
            return 0;
        case EVN_MONITOR_FALLING:
            // The value recovered within the off-delay, so the monitor returns to on and no off
            // event is sent.
            if (above) {
                m->state = EVN_MONITOR_ON;
                m->ticks = 0;
                return 0;
            }
            if (m->lastReported > m->threshold && offTicks <= m->ticks) return report(EVN_MONITOR_OFF);
            return count();
        default:
            return 0;
    }
}

// ---- component --------------------------------------------------------------------------------

SEControlComponent* createEventNotificationControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    auto* s = new (std::nothrow) EventNotificationState;
    if (s == nullptr) {
        delete c;
        return nullptr;
    }
    initSEControlComponent(c);
    try {
        s->channels.reserve(16);
        s->monitors.reserve(16);
    } catch (...) {
        // The state is not attached to the component yet, so both have to be freed separately.
        delete s;
        delete c;
        return nullptr;
    }
    resetState(s);
    c->privateData = s;
    // The entrance adders and dropComponent reach setup and release through these pointers.
    c->setup = setupEventNotificationControl;
    c->release = releaseEventNotificationControl;
    c->threadProcedure = eventNotificationMonitorThread;
    return c;
}

EventNotificationState* getEventNotificationState(SEControlComponent* component) { return stateOf(component); }

// Returns -1 on failure without undoing a registration that already succeeded; the caller cleans
// up with dropComponent. The order is IO block, place in the component array, engine identifiers,
// monitors, then fixed inputs.
int setupEventNotificationControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    EventNotificationState* s = stateOf(c);
    if (c == nullptr || engine == nullptr || s == nullptr) {
        CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
        return -1;
    }
    std::strncpy(c->displayName, SE_KIND_EVENT_NOTIFICATION.name, sizeof c->displayName - 1);
    c->kind.code = SE_KIND_EVENT_NOTIFICATION.code;
    std::strncpy(c->kind.name, SE_KIND_EVENT_NOTIFICATION.name, sizeof c->kind.name - 1);
    c->engine = engine;
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(engine);
    const SEControlComponentDescriptor d{c->displayName, EVN_FIXED_INPUTS, 0, eventNotificationInputChanged,
                                         nullptr, sep, c};
    if (initSEControlComponentIO(&c->io, &d) != 0) return -1;
    const int32_t id = addSEControlComponent(engine, &c->io);
    if (id == -1) {
        // The array did not take the component, so its IO block has to be released here; the id
        // stays unset and dropComponent then frees the record.
        releaseSEControlComponentIO(&c->io);
        return -1;
    }
    // From here on the array holds the component, and dropComponent releases it instead of freeing
    // it.
    c->id = id;
    c->io.id = id;
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        // These values are fetched once and reused for later sends: the service is the send
        // target, and the two ids become part of each event's source.
        s->generalService = getEngineGeneralService(engine);
        s->sourceId = static_cast<uint32_t>(sep->coreServiceId);
        s->patientId = static_cast<uint32_t>(sep->patientId.load());
        resetState(s);
    }
    // Results are combined with OR. Since -1 has all bits set, one failure makes the total -1
    // whatever the others return.
    int result = 0;
    // Arguments are on-delay, off-delay and threshold. Pacing is reported on immediately above 0
    // and off only after 2 s; a cuff must stay above 10 for 1 s to be on, and at or below it for 1
    // s to be off.
    result |= addEventNotificationMonitor(c, "HW_PACING", 0.0f, 2.0f, 0.0f);
    result |= addEventNotificationMonitor(c, "CUFFL", 1.0f, 1.0f, 10.0f);
    result |= addEventNotificationMonitor(c, "CUFFR", 1.0f, 1.0f, 10.0f);
    // The callback knows the fixed inputs by position: without all fourteen the component
    // cannot work.
    for (const char* alias : kFixedInputs) {
        if (addSEControlSlotByAlias(c, alias, 0) != 0) {
            CSLOG(seSetupFailureLevel(engine), kSEEventNotificationControlSource) << "Error adding an input for EventNotificationControl: " << alias;
            return -1;
        }
    }
    return result;
}

int releaseEventNotificationControl(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        delete stateOf(c);
        // With the pointer cleared, a later lookup of the state gives null and the functions that
        // use it return their failure value.
        c->privateData = nullptr;
    }
    const int result = releaseSEControlComponentIO(&c->io);
    // Clearing release also keeps dropComponent from releasing the same component a second time.
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

// Accepts just the three names below, since a monitor is tied to its fixed input by position. Any
// other name returns -1 and leaves the list unchanged.
int addEventNotificationMonitor(SEControlComponent* c, const char* name, float onDelay, float offDelay,
                                float threshold) {
    EventNotificationState* s = stateOf(c);
    if (s == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
        return -1;
    }
    int32_t kind = -1;
    if (std::strcmp(name, "HW_PACING") == 0) kind = EVN_INPUT_HW_PACING;
    if (std::strcmp(name, "CUFFL") == 0) kind = EVN_INPUT_CUFFL;
    if (std::strcmp(name, "CUFFR") == 0) kind = EVN_INPUT_CUFFR;
    if (kind == -1) return -1;
    // Value-initialised, so the last reported and current values and the ticks start at 0 and the
    // name stays terminated after the bounded copy.
    EventMonitor m{};
    m.kind = kind;
    std::strncpy(m.name, name, sizeof m.name - 1);
    m.state = EVN_MONITOR_OFF;
    m.onDelay = onDelay;
    m.offDelay = offDelay;
    m.threshold = threshold;
    // The monitor thread and the input callback walk this vector under the same mutex; adding an
    // entry may move its storage.
    std::lock_guard<std::mutex> guard(c->mutex);
    try {
        s->monitors.push_back(m);
    } catch (...) {
        return -1;
    }
    return 0;
}

// Appends a channel and its input slot as a pair, so both lists keep the same order. On a refused
// argument, a position mismatch or a failed slot it returns -1 and the channel list is as before.
int addEventNotificationChannel(SEControlComponent* c, const char* name, int32_t type) {
    EventNotificationState* s = stateOf(c);
    if (s == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
        return -1;
    }
    static const char* const kPrefixes[3] = {"HEMCTRL_", "PULDETECT_", ""};
    // The length must be below 32 so the terminating zero fits; a longer name is refused, not cut,
    // because handleChannel matches on the full name.
    if (type < 0 || type > 2 || std::strlen(name) >= sizeof(EventChannel::name)) return -1;
    std::lock_guard<std::mutex> guard(c->mutex);
    const auto index = static_cast<int32_t>(s->channels.size());
    // Channel i is input 14 + i: refused when an earlier slot is missing.
    if (c->io.inputs.sepIds.size() != static_cast<size_t>(EVN_FIXED_INPUTS + index)) return -1;
    EventChannel channel{};
    channel.index = index;
    std::strncpy(channel.name, name, sizeof channel.name - 1);
    channel.inputSlot = EVN_FIXED_INPUTS + index;
    // Type 0 with "CH1" subscribes to HEMCTRL_CH1, while the channel keeps the plain name "CH1".
    const std::string alias = std::string(kPrefixes[type]) + name;
    try {
        s->channels.push_back(channel);
    } catch (...) {
        return -1;
    }
    if (addSEControlSlotByAlias(c, alias.c_str(), 0) != 0) {
        // Undoes the append. Otherwise later channels would no longer sit at input 14 + index and
        // values would reach the wrong one.
        s->channels.pop_back();
        return -1;
    }
    return 0;
}

// Entry point for a changed input; k is its position. It refreshes the matching monitor, decides
// the events under the mutex, and returns flush's result once the lock is gone, or -1 when nothing
// could be handled.
int eventNotificationInputChanged(SEControlComponentIO* io, int32_t k, int32_t, float v) {
    SEControlComponent* c = io != nullptr ? io->owner : nullptr;
    EventNotificationState* s = stateOf(c);
    if (s == nullptr || k < 0) {
        CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
        return -1;
    }
    Outgoing out;
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        EventMonitor* monitor = nullptr;
        for (EventMonitor& m : s->monitors) {
            if (m.kind != k) continue;
            monitor = &m;
            // Restarts the delay even when the value crosses the threshold and returns between two
            // thread cycles, which the thread would not see.
            if ((m.state == EVN_MONITOR_RISING && v <= m.threshold) || (m.state == EVN_MONITOR_FALLING && v > m.threshold))
                m.ticks = 0;
            m.current = v;
            // One monitor per kind is expected; only the first match receives the value.
            break;
        }
        // The monitor already has the new value at this point, so it stays current even while
        // events cannot be sent.
        if (!hasSimulationAgent(s->generalService)) {
            CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
            return -1;
        }
        if (k >= EVN_FIXED_INPUTS) {
            if (handleChannel(s, k - EVN_FIXED_INPUTS, v, &out) == -1) return -1;
        } else {
            switch (k) {
                case EVN_INPUT_HW_PACING:
                    // Switching pacing on is reported from here without waiting for the thread. A
                    // change from one pacing value to another, or switching off, needs further
                    // steps and is usually completed by the monitor thread.
                    if (monitor != nullptr && stepEventMonitor(monitor) == 1)
                        out.floatPair(SIM_EVENT_PACING, -1.0f, v);
                    break;
                case EVN_INPUT_HW_DEFIB:
                    // Not debounced or compared with the previous value: each callback for this
                    // input sends an event.
                    out.floatValue(SIM_EVENT_DEFIBRILLATION, v);
                    break;
                case EVN_INPUT_HW_SPO2PROBE:
                    out.value(SIM_EVENT_SPO2_PROBE, v > 0.0f ? 1 : 0);
                    break;
                case EVN_INPUT_NEEDLESTATEL:
                case EVN_INPUT_NEEDLESTATER: {
                    const int32_t side = k == EVN_INPUT_NEEDLESTATEL ? 1 : 2;
                    float& last = s->lastNeedle[side - 1];
                    // Only a step from 0 to 1 counts as an insertion. Intermediate values leave
                    // the last state alone, so 0, 0.5, 1 sends one event, and a second one needs a
                    // 0 first.
                    if (last == 0.0f && v == 1.0f) out.value(SIM_EVENT_NEEDLE, side);
                    if (v == 0.0f || v == 1.0f) last = v;
                    break;
                }
                case EVN_INPUT_CHESTTUBEL:
                case EVN_INPUT_CHESTTUBER:
                    // Only positive values are sent, always with 1 as the second word; a return to
                    // 0 sends nothing.
                    if (v > 0.0f) out.pair(SIM_EVENT_CHEST_TUBE, k == EVN_INPUT_CHESTTUBEL ? 1 : 2, 1);
                    break;
                // Sends 0, 1 or 2: a value of 0.5 gives 1, and 2.0 or more gives 2.
                case EVN_INPUT_INTUBATION:
                    // A value that is not a number reads as not intubated.
                    out.value(SIM_EVENT_INTUBATION, !(v > 0.0f) ? 0 : (v < 2.0f ? 1 : 2));
                    break;
                // The cuffs end up here as well: their value was stored in the monitor above, and
                // the thread reports them after the delay.
                default:
                    break;
            }
        }
    }
    return flush(s, out);
}

int runEventNotificationMonitors(SEControlComponent* c) {
    EventNotificationState* s = stateOf(c);
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
        return -1;
    }
    if (!hasSimulationAgent(s->generalService)) {
        CS_ARGCHECK_TRACE(kSEEventNotificationControlSource);
        return -1;
    }
    Outgoing out;
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        for (EventMonitor& m : s->monitors) {
            // A monitor with nothing due is skipped; the others add their events in list order.
            if (stepEventMonitor(&m) != 1) continue;
            if (m.kind == EVN_INPUT_HW_PACING) {
                out.floatPair(SIM_EVENT_PACING, -1.0f, m.current);
            } else {
                cuffEvent(s, m, &out);
            }
        }
    }
    int sent = 0;
    flush(s, out, &sent);
    // Failed sends just lower this count; they do not turn it into -1.
    return sent;
}

// Body of the component's thread. It runs only if threadFlag is already 1 on entry, and ends once
// the flag takes another value.
void eventNotificationMonitorThread(SEControlComponent* c) {
    EventNotificationState* s = stateOf(c);
    if (s == nullptr || !hasSimulationAgent(s->generalService) || c->threadFlag.load() != 1) return;
    constexpr int32_t kSliceUs = 30000;  // a stop is seen within one slice
    while (c->threadFlag.load() == 1) {
        runEventNotificationMonitors(c);
        // Four slices of 30 ms make up the 120 ms period. Sleeping and the cycle's own work can
        // take longer, so the debounce delays are minimum times.
        for (int32_t slept = 0; slept < EVN_MONITOR_PERIOD_US && c->threadFlag.load() == 1; slept += kSliceUs)
            std::this_thread::sleep_for(std::chrono::microseconds(kSliceUs));
    }
}

// ---- entrance adders ----------------------------------------------------------------------------

int addEventNotificationControlEntrance(ORVASimulationEngine* engine, int32_t productId, int32_t channels) {
    if (engine == nullptr || channels <= 0) {
        CS_ARGCHECK_TRACE("ORVASEControlComponentEntrance");
        return -1;
    }
    SEControlComponent* c = createEventNotificationControl();
    if (c == nullptr) {
        CS_ARGCHECK_TRACE("ORVASEControlComponentEntrance");
        return -1;
    }
    int result = c->setup(c, engine);
    if (result == -1) {
        dropComponent(c);
        return -1;
    }
    char name[32];
    for (int32_t n = 1; n <= channels; ++n) {
        std::snprintf(name, sizeof name, "CH%d", n);
        int r = addEventNotificationChannel(c, name, 0);
        if (r >= 0 && productId == 511) {
            std::snprintf(name, sizeof name, "HEMLOC_CH%d", n);
            r = addEventNotificationChannel(c, name, 2);
        }
        result |= r;
        // A missing bleeding channel abandons the whole component. It is already in the array
        // here, so dropComponent only releases it.
        if (r < 0) {
            dropComponent(c);
            return result;
        }
    }
    // A pulse site that cannot be added makes the result -1, but the component stays in place with
    // the channels it has.
    for (const PulseSiteCode& site : kPulseSites) result |= addEventNotificationChannel(c, site.name, 1);
    return result;
}

// Builds the smaller variant with the nine detection sites and no bleeding channels. The return
// value is that of setup.
int addPulseDetectionNotificationEntrance(ORVASimulationEngine* engine) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE("ORVASEControlComponentEntrance");
        return -1;
    }
    SEControlComponent* c = createEventNotificationControl();
    if (c == nullptr) {
        CS_ARGCHECK_TRACE("ORVASEControlComponentEntrance");
        return -1;
    }
    const int result = c->setup(c, engine);
    if (result == -1) {
        dropComponent(c);
        return -1;
    }
    for (const char* site : kDetectionSites) addEventNotificationChannel(c, site, 1);
    return result;
}
