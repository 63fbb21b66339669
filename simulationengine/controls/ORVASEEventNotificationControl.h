// EventNotificationControl (kind 4): turns changes of mannequin and patient items into simulator
// events for the core service (pacing 1, defibrillation 2, SpO2 probe 4, needle 5, chest tube 6,
// bleeding-channel intervention 7, arm cuff 8, pulse palpation 9, intubation 13) and writes usage
// rows for interventions and palpated pulses. It has no outputs.
//
// Inputs: 14 fixed items (index 0..13, below), then one per channel from index 14 in the order
// the channels were added ("CH<n>" hemorrhage control, "HEMLOC_CH<n>" location, pulse sites).
// Pacing and the two cuffs are debounced by monitors that the input callback and the
// component's own 120 ms thread both step; every touch of the state is made under the
// component's mutex, and events and usage rows go out after it is released.
#pragma once

#include "ORVASEControlComponent.h"

#include <cstdint>
#include <string>
#include <vector>

struct ORVASimulationEngine;

constexpr int32_t EVN_INPUT_HW_PACING = 0;
constexpr int32_t EVN_INPUT_HW_DEFIB = 3;
constexpr int32_t EVN_INPUT_HW_SPO2PROBE = 5;
constexpr int32_t EVN_INPUT_NEEDLESTATEL = 6;
constexpr int32_t EVN_INPUT_NEEDLESTATER = 7;
constexpr int32_t EVN_INPUT_CHESTTUBEL = 8;
constexpr int32_t EVN_INPUT_CHESTTUBER = 9;
constexpr int32_t EVN_INPUT_CUFFL = 10;
constexpr int32_t EVN_INPUT_CUFFR = 11;
constexpr int32_t EVN_INPUT_INTUBATION = 13;
constexpr int32_t EVN_FIXED_INPUTS = 14;
constexpr int32_t EVN_CHANNELS = 16;     // bleeding channels CH1..CH16
constexpr int32_t EVN_PULSE_SITES = 13;
constexpr float EVN_NO_LOCATION = 127.0f;
constexpr int32_t EVN_MONITOR_PERIOD_US = 120000;

enum EventMonitorState { EVN_MONITOR_OFF = 0, EVN_MONITOR_RISING = 1, EVN_MONITOR_ON = 2, EVN_MONITOR_FALLING = 3 };

// One debounced watch of a fixed input. Delays are in seconds; one evaluation every 120 ms, so a
// delay counts as delay x 1000000 / 120000 evaluations (1 s is 8.33).
struct EventMonitor {
    int32_t kind;  // index of the watched fixed input
    char name[32];
    int32_t state;
    float lastReported;
    float current;
    int32_t ticks;
    float onDelay;
    float offDelay;
    float threshold;
};

struct EventChannel {
    int32_t index;  // position in the channel list
    char name[32];
    int32_t inputSlot;  // 14 + index
};

typedef int (*EventUsageWriter)(const char* category, const char* item, float value, int count);

struct EventNotificationState {
    std::vector<EventChannel> channels;
    std::vector<EventMonitor> monitors;
    void* generalService = nullptr;
    uint32_t sourceId = 0x7FFF;
    uint32_t patientId = 0x7FFF;
    float lastCuff[2] = {0.0f, 0.0f};
    float lastNeedle[2] = {0.0f, 0.0f};
    float location[EVN_CHANNELS];
    float intervention[EVN_CHANNELS];
    int32_t pulseDetected[EVN_PULSE_SITES];
    // Where usage rows go: db_writeUsageLog unless a test puts its own writer here (before the
    // component first runs).
    EventUsageWriter writeUsage = nullptr;
};

// One evaluation of a monitor: 1 when an event is due, else 0. "Above" is current > threshold;
// the rising and the falling tests compare the last reported value with the threshold too.
int stepEventMonitor(EventMonitor* monitor);

SEControlComponent* createEventNotificationControl();
int setupEventNotificationControl(SEControlComponent* component, ORVASimulationEngine* engine);
int releaseEventNotificationControl(SEControlComponent* component);
int addEventNotificationMonitor(SEControlComponent* component, const char* name, float onDelay, float offDelay,
                                float threshold);
// type 0: "HEMCTRL_" + name, 1: "PULDETECT_" + name, 2: the name itself.
int addEventNotificationChannel(SEControlComponent* component, const char* name, int32_t type);
int eventNotificationInputChanged(SEControlComponentIO* io, int32_t index, int32_t sepId, float value);
void eventNotificationMonitorThread(SEControlComponent* component);
// One cycle of the monitor thread: steps every monitor in list order and sends the due events.
// The number of events sent, or -1 when the engine has no simulation-protocol agent.
int runEventNotificationMonitors(SEControlComponent* component);
EventNotificationState* getEventNotificationState(SEControlComponent* component);

// trunc(location) x 256, saturated to 32 bits (NaN gives 0).
int32_t hemorrhageSiteCode(float location);
// "HEMORRHAGECTL_LEFTARM" .. "HEMORRHAGECTL_LOWERTORSO" for 0..6, else "".
const char* hemorrhageControlName(int32_t location);
// The event-9 code of a pulse site's channel name, or -1.
int32_t pulseSiteCode(const char* name);
