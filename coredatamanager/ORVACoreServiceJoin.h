// Joins the core data manager's layer to the core service (log source "ORVACoreServiceJoin").
//
// The core service reaches the layers above it only through CoreServiceNeighbours, and the
// general service reaches the core service only through ORVACoreDataGeneralServiceHooks. This
// module fills both from the real parts: the general service is created, started, named and
// destroyed through it; the crossbar services of the plugins ("CS Core Service", "CS Application
// Service") and the component service become components and services of the general service;
// events and relays reach the service agents and the engines' gateways; the core data manager
// is created for the core service and its patients are stopped through its own operations.
//
// The agents' kinds of the plugins' services and the engine dispatch come from the agents'
// layer (cdmFillAgentNeighbours); the gateway API and the command handlers' binding from the
// application layer (coreServiceJoinApplicationLayer, coreServiceRegisterApplicationCommands),
// whose drug commands reach the core service's "Drug Manager" plugin when it is registered.
// What is not filled stays null and makes the calls that need it fail as documented in
// ORVACoreService.h and ORVACoreServiceActions.h (the look-ups of the general service's lists,
// the simulator list, the in-process patient list and relay of the actions).
//
// One join record per core service, kept from coreServiceJoinCoreDataManagerLayer until
// coreServiceLeaveCoreDataManagerLayer; its component storage outlives the general service's
// component table that points into it.
#pragma once

#include "ORVAApplicationProtocolHandlers.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceActions.h"

#include <cstdint>

struct ORVACoreDataManager;

// Passed to coreServiceInitCoreDataManager (the start-up fills it): the id base, the capacity
// of the patient table and of the physiology table, and the index capacity (0: the default
// 2048). The reserved words are 0.
struct CoreDataManagerInitRecord {
    int32_t reserved0;
    int32_t idBase;  // core-service id << 16
    int32_t reserved1;
    int32_t patientCapacity;     // 0 or less: 32
    int32_t physiologyCapacity;  // 0 or less: 32
    int32_t indexCapacity;       // 0 or less: 2048
    int32_t reserved2;
    ORVACoreService* coreService;
};

// The relay's delivery to the service agents of the plugins (the log engine's records to the
// applications that subscribed over the log protocol): the live service agent of types 2 and 3
// at an address (null otherwise), and the send of a relayed message (its protocol headers turned
// to network order by cdmRelayHeadersToNetwork) to that agent's connection, in element code 0;
// 0 or -1. `context` is the core service.
void* cdmRelayFindServiceAgent(void* context, int32_t address);
int cdmRelayToServiceAgent(void* context, void* agent, const uint8_t* buffer, int32_t length,
                           const AddressBlock* address);

// The relay of an engine's or agent's message to one agent through the general service
// (cdgsRelayMessage): its protocol headers are in network order already (the engine dispatch
// and the agents' engine-protocol action turn them before the relay), so they are not turned
// again. 0 or -1.
int cdmRelayToAgent(ORVACoreService* cs, int32_t address, int32_t mode, XServiceMessage* message);
// Deliveries dropped because their headers could not be turned to network order (the event
// centre's events and relayed records), over the process; the first is logged as a WARNING.
int64_t cdmRefusedDeliveries();
// The relay's header step (CSActionServices::relayHeadersToNetwork): the protocol header and
// sub-headers of a relayed record, in place, from host to network order; 0, or -1 (counted).
int cdmRelayHeadersToNetwork(void* context, CSRelayMessage* message);
// The action services the application layer binds to `cs` (relay, patient lists, simulators,
// drugs), as coreServiceJoinApplicationLayer installs them.
CSActionServices cdmApplicationActionServices(ORVACoreService* cs);

// The neighbours this layer offers; the gateway API and the agent-kind calls are left null for
// the application layer to fill before coreServiceSetNeighbours.
CoreServiceNeighbours coreDataManagerNeighbours();

// Creates the join record of `cs` and installs `neighbours` (normally coreDataManagerNeighbours()
// with the application layer's parts filled in). Before coreServiceInit. 0 / -1.
int coreServiceJoinCoreDataManagerLayer(ORVACoreService* cs, const CoreServiceNeighbours* neighbours);

// The application layer, after coreServiceJoinCoreDataManagerLayer: binds the core service to
// its actions' record (id base `idBase`, the core data manager once it exists) and fills its
// gateway API. 0 / -1.
int coreServiceJoinApplicationLayer(ORVACoreService* cs, int32_t idBase);
// Fills `handlers` with every command handler of this build (the application commands and the
// drug commands, whose services are this core service's) and registers them with the
// application protocol. Before any tree receives a message. 0 / -1.
int coreServiceRegisterApplicationCommands(ORVACoreService* cs, ApplicationProtocolHandlers* handlers);
// Unregisters the handlers and undoes the binding and the gateway API (after the agents have
// stopped). 0 / -1.
int coreServiceLeaveApplicationLayer(ORVACoreService* cs);

// Creates and initialises the core data manager, installs its neighbours (patient operations
// through the general service's chain steps, the watcher's stop) and hands it to the core
// service as owned. The default passive patient's services of the application protocol are
// registered too. 0, or -1 (nothing is left handed over).
int coreServiceInitCoreDataManager(ORVACoreService* cs, const CoreDataManagerInitRecord* record);
ORVACoreDataManager* coreServiceCoreDataManager(ORVACoreService* cs);

// Starts the expired-session watcher of the core data manager (after coreServiceStart).
int coreServiceStartCoreDataManager(ORVACoreService* cs);

// Orderly end, in this order, each step also when an earlier one failed:
//  - coreServiceStopPatients: stops every local patient through the patient operations (each
//    under its exclusive lock; mirrors of other core services' patients are destroyed); the
//    number of patients stopped, -1 without a core data manager.
//  - coreServiceStopNetworkParts: stops the general service's threads and destroys the crossbar
//    services of the plugins and the component service (their agents are stopped and joined);
//    the crossbar itself is left to coreServiceRelease.
//  - coreServiceLeaveCoreDataManagerLayer: after coreServiceRelease; frees the general service
//    and the join record.
int32_t coreServiceStopPatients(ORVACoreService* cs);
int coreServiceStopNetworkParts(ORVACoreService* cs);
int coreServiceLeaveCoreDataManagerLayer(ORVACoreService* cs);
