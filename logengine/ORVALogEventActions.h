// The log engine's actions on application, scenario and simulator events (see
// ORVALogEventActions.cpp for the event -> log code table).
#pragma once

#include "ORVALogEngine.h"

// Adds the application (id 1, category 3), scenario (id 3, class 4) and simulation (id 4,
// class 3) protocol agents below the general service's inter-service agent, every row of their
// event agents served by onLogEngineEvent and the logged events by their actions. 0 / -1.
int initLEGSEventProtocolAgents(ORVALogEngineGeneralService* service);
// The rows without an event action: the event is accepted and nothing is logged. 0, or -1 with
// the argument trace when the service or its engine is missing.
int onLogEngineEvent(MessageEntry* row, void* service, ORVADataXBarMessage* message);
// An address whose words 0 and 3 both carry the scenario engine's (0x10) or both the simulation
// engine's (0x11) kind in their top byte gets both words set to that kind alone, so its source
// is found under that engine's built-in subscriber.
void normaliseEngineAddress(AddressBlock* address);
// The subscriber registered with the scenario engine's address, or INT_MAX.
int32_t getScenarioEngineSubscriberId(LogSubscriberRegistry* registry);
