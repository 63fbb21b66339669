// The core service's crossbar services (log source "ORVACoreServicePlugin"): "CS Core Service"
// (type 2) for other core services and "CS Application Service" (type 3) for instructor
// applications. Each is a component of the general service: a ServiceComponentDescriptor that
// the general service copies, creates at the core service's start and drives (connect on a new
// session, disconnect from its housekeeping pass after a close was queued).
#pragma once

#include "ORVACSServiceAgent.h"
#include "ORVADataXBar.h"
#include "ORVAService.h"

#include <cstdint>
#include <functional>

struct ORVACoreService;
struct ORVACoreDataGeneralService;

struct ServiceComponentDescriptor {
    int32_t type;          // service type (2, 3, 22)
    ORVAService* service;  // built by `create`; the general service keeps it with the copy
    int32_t sessionType;   // type session requests must carry; -1: no sessions
    int (*connect)(ORVAService* service, ORVADataXBarContext* crossbar, int32_t peerValue, int32_t connection);
    int (*disconnect)(ORVAService* service, void* ignored, int32_t index);
    ORVAService* (*create)(ORVACoreService* cs, ORVAService* service, ORVADataXBarContext* crossbar);
    int (*destroy)(ORVAService* service);
    int32_t started;
};

constexpr int32_t CS_PLUGIN_MAX_AGENTS = 128;

// Key of the agents of both services: {index, peer core-service id or peer value, connection
// or -1, patient id or INT_MAX}, compared on word 3, then word 1, then word 2.
struct CSPluginAgentKey {
    int32_t index;
    int32_t peer;
    int32_t connection;
    int32_t patient;
};

int registerCSApplicationServicePlugin(ORVACoreService* cs);
int registerCSCoreServicePlugin(ORVACoreService* cs);
const ServiceComponentDescriptor* csApplicationServiceDescriptor();
const ServiceComponentDescriptor* csCoreServiceDescriptor();

// A null `service` allocates one (freed by the descriptor's destroy). The service's owner is the
// core service, through which its general service is reached.
ORVAService* buildCSApplicationService(ORVACoreService* cs, ORVAService* service, ORVADataXBarContext* crossbar);
ORVAService* buildCSCoreService(ORVACoreService* cs, ORVAService* service, ORVADataXBarContext* crossbar);

int pluginOpenSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request);
int pluginCloseSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request);
int appServicePluginConnect(ORVAService* service, ORVADataXBarContext* crossbar, int32_t peerValue, int32_t connection);
int coreServicePluginConnect(ORVAService* service, ORVADataXBarContext* crossbar, int32_t peerValue,
                             int32_t connection);
int appServicePluginDisconnect(ORVAService* service, void* ignored, int32_t index);
int coreServicePluginDisconnect(ORVAService* service, void* ignored, int32_t index);
int coreServicePluginRemovePatientAgents(ORVAService* service, int32_t patientId);
// A stop of `patientId` that holds the patient's lock on the calling thread: from here until
// csPluginStopDeferringAgentDrops, coreServicePluginRemovePatientAgents of that patient on this
// thread takes its agents out of their slots (no new delivery reaches them) but does not end them:
// an agent's thread may be waiting for the lock the stop holds. The stop lets the lock go and then
// ends them (csPluginEndDeferredAgentDrops: joined and freed, other threads' drops of the patient
// waited for; 0, or -1 as the removal would give). csPluginHasDeferredAgentDrops: something is
// waiting for that end. Stopping to defer ends what is left (call it without the lock).
void csPluginDeferAgentDrops(int32_t patientId);
bool csPluginHasDeferredAgentDrops();
int csPluginEndDeferredAgentDrops();
void csPluginStopDeferringAgentDrops();
// Work of a patient's action that takes the patient's lock itself (a simulator's detach asks for
// it shared) must not run while this thread holds that lock exclusively: the lock would refuse
// the thread ("Resource deadlock avoided") and the service would end. An action that takes the
// lock exclusively opens a deferral for the patient (csPluginDeferPatientHooks) before it locks and
// runs what was queued once it has unlocked (csPluginRunDeferredPatientHooks, same thread, in
// the order queued). A stop's agent-drop deferral (above) is such a deferral too: its hooks run
// with the agents' end, after the stop let the lock go and before the patient is destroyed.
// csPluginDeferPatientHook queues `hook` on the innermost deferral of `patientId` of this thread
// and is true; false when there is none (the caller runs the hook itself at once).
void csPluginDeferPatientHooks(int32_t patientId);
bool csPluginDeferPatientHook(int32_t patientId, std::function<void()> hook);
void csPluginRunDeferredPatientHooks(int32_t patientId);
// Waits (2 s at most) until no agent of `service` that may hold `patientId` is being dropped by
// another thread; -1 (with an ERROR) if one still is.
int csPluginWaitForAgentDrops(ORVAService* service, int32_t patientId);
// The agent now carries `patientId` for `peer`: its key names them, so that the end of its session
// stops a mirror and a removal of the patient finds it, even once its end is decided.
int csPluginSetAgentPatient(CSServiceAgent* agent, int32_t peer, int32_t patientId);
CSServiceAgent* createRemotePatientDataAgent(ORVACoreService* cs, int32_t peerId, int32_t patientId);
