// The needle-decompression sites' hardware as a mannequin stand-in carries it: a site that the
// engine opens (HW_NEEDLEENL / HW_NEEDLEENR going from 0 to not 0) is unlocked by the hardware,
// which reports 2 on that side's needle sensor (HW_NEEDLESTATEL / HW_NEEDLESTATER). The engine's
// needle control drains nothing through a site that was closed until it has seen that unlock;
// a needle put in afterwards reports 1 (a script line "set HW_NEEDLESTATEL 1").
//
// The engine samples the sensor, so a needle put in before it has seen the unlock would hide the
// unlock from it. As on the mannequin, where the needle passes only an unlocked site, a script
// step on a side's sensor is held from the unlock report until the engine shows that side's
// needle state unlocked (3 on NEEDLESTATEL / NEEDLESTATER, also subscribed). Only a side whose
// state was "closed" (2) when its unlock was reported waits: in any other state the engine
// follows the sensor and shows no unlock. A side whose state the engine did not grant never waits.
//
// Not thread-safe: it belongs to the stand-in's one thread.
#pragma once

#include "MannequinClient.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mannequin {

class NeedleUnlock {
public:
    // The two site enables and the two needle states, on change.
    std::vector<SubscribeRequest> subscriptions() const {
        return {{"HW_NEEDLEENL", 0, 0, 0}, {"HW_NEEDLEENR", 0, 0, 0}, {"NEEDLESTATEL", 0, 0, 0}, {"NEEDLESTATER", 0, 0, 0}};
    }
    // The two sensors, unless `listed` already holds them (a script that sets them too).
    std::vector<PublishRequest> publications(const std::vector<PublishRequest>& listed) const {
        std::vector<PublishRequest> wanted;
        for (const char* name : {"HW_NEEDLESTATEL", "HW_NEEDLESTATER"}) {
            bool present = false;
            for (const PublishRequest& p : listed) present = present || p.name == name;
            if (!present) wanted.push_back({name, 0, 0});
        }
        return wanted;
    }
    // Which ids stand for which items; the number of the four site items (enables and sensors)
    // granted. A site that is open already is unlocked at once: its sensor entry is in `reports`,
    // its side in `opened`.
    int grant(const std::vector<SubscribeGrant>& subscribed, const std::vector<PublishGrant>& published,
              std::vector<ValueEntry>* reports, std::string* opened) {
        int granted = 0;
        for (const PublishGrant& g : published) {
            if (g.name == "HW_NEEDLESTATEL" || g.name == "HW_NEEDLESTATER") {
                sensor_[g.name.back()] = g;
                ++granted;
            }
        }
        for (const SubscribeGrant& g : subscribed) {
            if (g.name == "NEEDLESTATEL" || g.name == "NEEDLESTATER") {
                stateSideById_[g.id] = g.name.back();
                state_[g.name.back()] = g.value();
            }
        }
        for (const SubscribeGrant& g : subscribed) {
            if (g.name == "HW_NEEDLEENL" || g.name == "HW_NEEDLEENR") {
                sideById_[g.id] = g.name.back();
                enabled_[g.name.back()] = false;
                ++granted;
                change(g.name.back(), g.value(), reports, opened);
            }
        }
        return granted;
    }
    // The entries of one change message (the leading reset entry included): the sensor entries
    // to send for the sites that opened in it, and their sides in `opened` ('L', 'R'); the sides
    // whose unlock the engine showed in it in `shown`.
    std::vector<ValueEntry> apply(const std::vector<ValueEntry>& entries, std::string* opened,
                                  std::string* shown = nullptr) {
        std::vector<ValueEntry> reports;
        // The states first: a site opening in the same message is judged by the newest state.
        for (size_t i = 1; i < entries.size(); ++i) {
            const auto stateSide = stateSideById_.find(entries[i].id);
            if (stateSide == stateSideById_.end()) continue;
            const char side = stateSide->second;
            state_[side] = entries[i].value();
            if (state_[side] == kStateUnlocked && awaiting_[side]) {
                awaiting_[side] = false;
                if (shown != nullptr) shown->push_back(side);
            }
        }
        for (size_t i = 1; i < entries.size(); ++i) {
            const auto side = sideById_.find(entries[i].id);
            if (side != sideById_.end()) change(side->second, entries[i].value(), &reports, opened);
        }
        return reports;
    }

    // Whether a script step setting `name` waits: it is a sensor whose site was unlocked and
    // the engine has not shown that yet.
    bool holds(const std::string& name) const {
        if (name != "HW_NEEDLESTATEL" && name != "HW_NEEDLESTATER") return false;
        const auto awaiting = awaiting_.find(name.back());
        return awaiting != awaiting_.end() && awaiting->second;
    }

    static constexpr float kUnlock = 2.0f;
    static constexpr float kStateClosed = 2.0f;    // the engine's needle state of a closed site
    static constexpr float kStateUnlocked = 3.0f;  // the engine's needle state of an unlocked site

private:
    void change(char side, float value, std::vector<ValueEntry>* reports, std::string* opened) {
        const bool now = std::isfinite(value) && value != 0.0f;
        bool& was = enabled_[side];
        const auto sensor = sensor_.find(side);
        if (now && !was && sensor != sensor_.end()) {
            if (reports != nullptr) reports->push_back(valueEntry(sensor->second.id, kUnlock, sensor->second.scale));
            if (opened != nullptr) opened->push_back(side);
            const auto state = state_.find(side);
            awaiting_[side] = state != state_.end() && state->second == kStateClosed;
        }
        was = now;
    }

    std::map<uint32_t, char> sideById_;
    std::map<char, bool> enabled_;
    std::map<char, PublishGrant> sensor_;
    std::map<uint32_t, char> stateSideById_;  // the needle states subscribed
    std::map<char, float> state_;             // their newest values, by side
    std::map<char, bool> awaiting_;           // unlock reported on a closed site, not yet shown
};

}  // namespace mannequin
