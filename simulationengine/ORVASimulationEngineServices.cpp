/*
 * Keeps one process-wide set of engine operations under a mutex and hands out whole copies, so
 * callers run them without holding the lock.
 */
#include "ORVASimulationEngineServices.h"

#include <mutex>

namespace {

std::mutex g_servicesLock;
SEEngineServices g_services{};

}  // namespace

int registerSEEngineServices(const SEEngineServices* services) {
    std::lock_guard<std::mutex> guard(g_servicesLock);
    g_services = services == nullptr ? SEEngineServices{} : *services;
    return 0;
}

SEEngineServices getSEEngineServices() {
    std::lock_guard<std::mutex> guard(g_servicesLock);
    return g_services;
}
