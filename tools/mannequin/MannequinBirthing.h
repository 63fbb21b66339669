// The birthing mechanism carried by a mannequin stand-in: the mechanism's command items are
// subscribed (on change), its state items published, and the mechanism is stepped on the
// stand-in's own clock between the change messages that command it.
//
// Not thread-safe: it belongs to the stand-in's one thread.
#pragma once

#include "BirthMechanism.h"
#include "MannequinClient.h"

#include <map>
#include <string>
#include <vector>

namespace mannequin {

class BirthingModule {
public:
    // A baby is loaded (gripped) at `station` and `rotation`.
    BirthingModule(float station, float rotation);

    std::vector<SubscribeRequest> subscriptions() const;  // the 7 command items, on change
    std::vector<PublishRequest> publications() const;     // the 3 state items

    // The engine's replies: which ids stand for which items. Returns the number of items granted
    // (10 when all were).
    int grant(const std::vector<SubscribeGrant>& subscribed, const std::vector<PublishGrant>& published);
    // The entries of one change message (the leading reset entry included); commands by id.
    void apply(const std::vector<ValueEntry>& entries);
    // Moves the mechanism on by `seconds`; the state items whose value changed since they were
    // last returned (all of them the first time), ready to publish.
    std::vector<ValueEntry> step(float seconds);

    const BirthMechanism& mechanism() const { return mechanism_; }

private:
    BirthMechanism mechanism_{};
    std::map<uint32_t, std::string> commandById_;
    std::map<std::string, PublishGrant> stateByName_;
    std::map<std::string, float> sent_;
};

}  // namespace mannequin
