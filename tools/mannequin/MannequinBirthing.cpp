/*
 * Couples a birth mechanism simulation to a connection that exchanges values by numeric id, while
 * the mechanism knows its inputs and outputs by name. The subscription and publication requests
 * are built from the mechanism's own name tables, and the grants that answer them supply the ids.
 * Until grant() has stored these, apply() finds no command to set and step() returns nothing.
 * After that, apply() feeds commands in and step() advances the mechanism and hands back the
 * outputs that changed.
 */
#include "MannequinBirthing.h"

#include <cstring>

namespace mannequin {

BirthingModule::BirthingModule(float station, float rotation) {
    initBirthMechanism(&mechanism_, nullptr);
    loadBirthMechanismBaby(&mechanism_, station, rotation);
}

std::vector<SubscribeRequest> BirthingModule::subscriptions() const {
    std::vector<SubscribeRequest> r;
    const char* const* names = birthMechanismInputNames();
    for (int32_t i = 0; i < BIRTH_MECHANISM_INPUT_COUNT; ++i) r.push_back({names[i], 0, 0, 0});
    return r;
}

std::vector<PublishRequest> BirthingModule::publications() const {
    std::vector<PublishRequest> r;
    const char* const* names = birthMechanismOutputNames();
    for (int32_t i = 0; i < BIRTH_MECHANISM_OUTPUT_COUNT; ++i) r.push_back({names[i], 0, 0});
    return r;
}

// Returns how many grants matched a mechanism name; a grant under another name is skipped and not
// counted.
int BirthingModule::grant(const std::vector<SubscribeGrant>& subscribed, const std::vector<PublishGrant>& published) {
    int granted = 0;
    const char* const* inputs = birthMechanismInputNames();
    for (const SubscribeGrant& g : subscribed) {
        for (int32_t i = 0; i < BIRTH_MECHANISM_INPUT_COUNT; ++i) {
            if (g.name != inputs[i]) continue;
            commandById_[g.id] = g.name;
            // The value at the subscription is the command in force.
            setBirthMechanismItem(&mechanism_, g.name.c_str(), g.value());
            ++granted;
        }
    }
    const char* const* outputs = birthMechanismOutputNames();
    for (const PublishGrant& g : published) {
        for (int32_t i = 0; i < BIRTH_MECHANISM_OUTPUT_COUNT; ++i) {
            if (g.name != outputs[i]) continue;
            stateByName_[g.name] = g;
            ++granted;
        }
    }
    return granted;
}

void BirthingModule::apply(const std::vector<ValueEntry>& entries) {
    // Entry 0 is the reset entry; the subscription ids of this connection follow.
    for (size_t i = 1; i < entries.size(); ++i) {
        // Ids that were not granted as inputs are ignored; an empty list never enters the loop.
        const auto it = commandById_.find(entries[i].id);
        if (it != commandById_.end()) setBirthMechanismItem(&mechanism_, it->second.c_str(), entries[i].value());
    }
}

std::vector<ValueEntry> BirthingModule::step(float seconds) {
    stepBirthMechanism(&mechanism_, seconds);
    BirthMechanismItem items[BIRTH_MECHANISM_OUTPUT_COUNT];
    const int32_t n = getBirthMechanismItems(&mechanism_, items, BIRTH_MECHANISM_OUTPUT_COUNT);
    std::vector<ValueEntry> out;
    for (int32_t i = 0; i < n; ++i) {
        const auto grant = stateByName_.find(items[i].name);
        // Skipped before sent_ is touched, so an output granted later still goes out on its first
        // step.
        if (grant == stateByName_.end()) continue;
        const auto sent = sent_.find(items[i].name);
        // Compares bits, not numbers: an unchanged NaN is not resent every step, while 0.0 turning
        // to -0.0 is. Outputs of 0.5, 0.5, 0.6 over three steps yield an entry, none, then an
        // entry.
        if (sent != sent_.end() && std::memcmp(&sent->second, &items[i].value, sizeof(float)) == 0) continue;
        sent_[items[i].name] = items[i].value;
        out.push_back(valueEntry(grant->second.id, items[i].value, grant->second.scale));
    }
    return out;
}

}  // namespace mannequin
