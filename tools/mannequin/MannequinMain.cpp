// pellamar-mannequin: stands in for a mannequin module on the simulation engine's RHM port.
//
//   pellamar-mannequin [--address A] [--port P] [--controller ID] [--seconds S]
//                      [--subscribe NAME[:PERIOD[:FALLBACK[:SCALE]]]]... [--publish NAME[:PERIOD[:SCALE]]]...
//                      [--script FILE|-] [--birthing STATION:ROTATION] [--timing]
//                      [--needle-unlock]
//
// It connects (default 127.0.0.1:55580), takes the controller id from the first heartbeat unless
// given, asks for the version, subscribes and publishes what it was told (and every name the
// script sets), prints every message it receives, and plays the script ("at <ms> set <NAME>
// <value>", times from the end of the set-up) until the script is done and S seconds (default
// 10; 0 runs until the engine closes) have passed. With --birthing it also carries the birthing
// mechanism, a baby loaded at STATION (mechanism units) and ROTATION (degrees): the mechanism's
// command items are subscribed, it is stepped every 100 ms on the commands the change messages
// bring, and its station, rotation and grip are published when they change. Exit code 0, or 1
// when the connection or the set-up fails.
//
// With --needle-unlock it also carries the needle-decompression sites' hardware: a site the
// engine opens (HW_NEEDLEENL/R) is unlocked, and the hardware reports 2 on its sensor
// (HW_NEEDLESTATEL/R); a needle put in afterwards is a script line setting the sensor to 1. When
// the engine held the site closed (NEEDLESTATEL/R 2) at the unlock, such a line waits, with the
// lines after it, until the engine shows the site unlocked (3); when S seconds pass with a line
// still waiting, the exit code is 1.
//
// --timing measures the engine's deliveries: for every periodic subscription it counts the
// values that arrive during the run and the largest gap between two of them, and prints one
// line per item at the end (count against the nominal count of the run, largest gap, "ok" when
// within 5 % and no gap over two periods). The exit code is then 3 when an item is not "ok".
#include "MannequinBirthing.h"
#include "MannequinClient.h"
#include "MannequinNeedle.h"
#include "MannequinTiming.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The first heartbeat and each set-up reply (version, subscription, publication): they come within
// milliseconds, and within seconds on a loaded machine; the wait ends when they come.
constexpr int kSetUpReplyMs = 30000;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

bool number(const std::string& text, long long* out) {
    char* end = nullptr;
    *out = std::strtoll(text.c_str(), &end, 0);
    return !text.empty() && *end == '\0';
}

const char* kUsage =
    "usage: pellamar-mannequin [--address A] [--port P] [--controller ID] [--seconds S]\n"
    "       [--subscribe NAME[:PERIOD[:FALLBACK[:SCALE]]]]... [--publish NAME[:PERIOD[:SCALE]]]...\n"
    "       [--script FILE|-] [--birthing STATION:ROTATION] [--timing]\n"
    "       [--needle-unlock]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    long long port = 55580, controller = -1, seconds = 10;
    std::vector<mannequin::SubscribeRequest> subscriptions;
    std::vector<mannequin::PublishRequest> publications;
    std::string scriptPath;
    std::unique_ptr<mannequin::BirthingModule> birthing;
    // The needle sites' hardware unlock (--needle-unlock, an option without a value).
    std::unique_ptr<mannequin::NeedleUnlock> needles;
    bool timing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--needle-unlock") {
            needles = std::make_unique<mannequin::NeedleUnlock>();
            continue;
        }
        if (a == "--timing") {
            timing = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        long long n = 0;
        if (a == "--address") {
            address = v;
        } else if (a == "--port" && number(v, &n) && n > 0 && n < 65536) {
            port = n;
        } else if (a == "--controller" && number(v, &n) && n >= 0) {
            controller = n;
        } else if (a == "--seconds" && number(v, &n) && n >= 0) {
            seconds = n;
        } else if (a == "--subscribe") {
            const auto p = split(v);
            mannequin::SubscribeRequest r;
            r.name = p[0];
            if ((p.size() > 1 && !number(p[1], &n)) || p.size() > 4) return usage();
            if (p.size() > 1) r.period = static_cast<uint32_t>(n);
            if (p.size() > 2 && number(p[2], &n)) r.fallbackPeriod = static_cast<uint32_t>(n);
            if (p.size() > 3 && number(p[3], &n)) r.scale = static_cast<int32_t>(n);
            subscriptions.push_back(r);
        } else if (a == "--publish") {
            const auto p = split(v);
            mannequin::PublishRequest r;
            r.name = p[0];
            if ((p.size() > 1 && !number(p[1], &n)) || p.size() > 3) return usage();
            if (p.size() > 1) r.period = static_cast<uint32_t>(n);
            if (p.size() > 2 && number(p[2], &n)) r.scale = static_cast<int32_t>(n);
            publications.push_back(r);
        } else if (a == "--birthing") {
            const auto p = split(v);
            char* end = nullptr;
            const float station = p.size() == 2 ? std::strtof(p[0].c_str(), &end) : NAN;
            if (p.size() != 2 || end == p[0].c_str() || *end != '\0' || !std::isfinite(station)) return usage();
            const float rotation = std::strtof(p[1].c_str(), &end);
            if (end == p[1].c_str() || *end != '\0' || !std::isfinite(rotation)) return usage();
            birthing = std::make_unique<mannequin::BirthingModule>(station, rotation);
        } else if (a == "--script") {
            scriptPath = v;
        } else {
            return usage();
        }
    }

    std::vector<mannequin::ScriptStep> script;
    if (!scriptPath.empty()) {
        std::string error;
        bool ok;
        if (scriptPath == "-") {
            ok = mannequin::parseScript(std::cin, &script, &error);
        } else {
            std::ifstream file(scriptPath);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", scriptPath.c_str());
                return 1;
            }
            ok = mannequin::parseScript(file, &script, &error);
        }
        if (!ok) {
            std::fprintf(stderr, "script: %s\n", error.c_str());
            return 1;
        }
        std::set<std::string> listed;
        for (const auto& p : publications) listed.insert(p.name);
        for (const auto& s : script)
            if (listed.insert(s.name).second) publications.push_back({s.name, 0, 0});
    }

    if (birthing) {
        for (const auto& r : birthing->subscriptions()) subscriptions.push_back(r);
        for (const auto& r : birthing->publications()) publications.push_back(r);
    }
    if (needles) {
        for (const auto& r : needles->subscriptions()) subscriptions.push_back(r);
        for (const auto& r : needles->publications(publications)) publications.push_back(r);
    }

    mannequin::Client client;
    if (!client.connect(address, static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "cannot connect to %s:%lld\n", address.c_str(), port);
        return 1;
    }
    uint32_t id = 0;
    if (controller >= 0) {
        id = static_cast<uint32_t>(controller);
    } else if (!client.learnControllerId(&id, kSetUpReplyMs)) {
        std::fprintf(stderr, "no heartbeat from the engine\n");
        return 1;
    }
    std::printf("connected to %s:%lld controller %u\n", address.c_str(), port, id);

    std::vector<mannequin::Received> early;
    mannequin::Received reply;
    client.sendVersion(id);
    if (client.receiveCode(2, mannequin::SIM_VERSION_REPLY, &reply, kSetUpReplyMs, &early) == 1) {
        std::string version;
        reply.versionReply(nullptr, &version, nullptr, nullptr);
        std::printf("version %s\n", version.c_str());
    } else {
        std::printf("no version reply\n");
    }
    std::map<uint32_t, std::string> subscribed{{0, "HW_RESET"}};
    std::vector<mannequin::SubscribeGrant> subscribeGrants;
    std::vector<mannequin::PublishGrant> publishGrants;
    if (!subscriptions.empty()) {
        std::vector<mannequin::SubscribeGrant>& grants = subscribeGrants;
        if (!client.sendSubscribe(id, subscriptions) ||
            client.receiveCode(2, mannequin::SIM_SUBSCRIBE_REPLY, &reply, kSetUpReplyMs, &early) != 1 ||
            !reply.subscribeReply(nullptr, &grants)) {
            std::printf("no subscription granted\n");
        }
        for (const auto& g : grants) {
            subscribed[g.id] = g.name;
            std::printf("subscribed %s id %u period %u value %g\n", g.name.c_str(), g.id, g.period, g.value());
        }
    }
    std::map<std::string, mannequin::PublishGrant> published;
    if (!publications.empty()) {
        std::vector<mannequin::PublishGrant>& grants = publishGrants;
        if (!client.sendPublish(id, publications) ||
            client.receiveCode(2, mannequin::SIM_PUBLISH_REPLY, &reply, kSetUpReplyMs, &early) != 1 ||
            !reply.publishReply(nullptr, &grants)) {
            std::printf("no publication granted\n");
        }
        for (const auto& g : grants) {
            published[g.name] = g;
            std::printf("published %s id %u period %u value %g\n", g.name.c_str(), g.id, g.period, g.value());
        }
    }

    if (birthing) {
        const int granted = birthing->grant(subscribeGrants, publishGrants);
        std::printf("birthing mechanism: %d of %d items granted\n", granted,
                    BIRTH_MECHANISM_INPUT_COUNT + BIRTH_MECHANISM_OUTPUT_COUNT);
    }

    // Sends the needle sensors' unlock reports for the sites that opened.
    auto reportUnlocks = [&](const std::vector<mannequin::ValueEntry>& reports, const std::string& sides) {
        if (!reports.empty()) client.sendValues(id, reports);
        for (char side : sides) std::printf("needle site %c opened: unlock reported\n", side);
    };
    if (needles) {
        std::vector<mannequin::ValueEntry> reports;
        std::string sides;
        const int granted = needles->grant(subscribeGrants, publishGrants, &reports, &sides);
        std::printf("needle sites: %d of 4 items granted\n", granted);
        reportUnlocks(reports, sides);
    }

    auto print = [&](const mannequin::Received& r) {
        std::vector<mannequin::ValueEntry> entries;
        const bool isValues = r.values(nullptr, &entries);
        if (isValues && birthing) birthing->apply(entries);
        if (isValues && needles) {
            std::string sides;
            std::string shown;
            const auto reports = needles->apply(entries, &sides, &shown);
            reportUnlocks(reports, sides);
            for (char side : shown) std::printf("needle site %c unlocked in the engine\n", side);
        }
        if (!isValues || entries.empty()) {
            std::printf("message class %u code %u (%zu bytes)\n", r.simClass, r.code, r.payload.size());
            return;
        }
        std::printf("%s reset=%g", entries.size() == 1 ? "heartbeat" : "values", entries[0].value());
        for (size_t i = 1; i < entries.size(); ++i) {
            const auto it = subscribed.find(entries[i].id);
            std::printf(" %s=%g", it == subscribed.end() ? std::to_string(entries[i].id).c_str() : it->second.c_str(),
                        entries[i].value());
        }
        std::printf("\n");
    };
    for (const auto& r : early) print(r);
    std::fflush(stdout);

    mannequin::DeliveryTimer timer;
    if (timing)
        for (const auto& g : subscribeGrants)
            if (g.period != 0) timer.watch(g.id, g.name, g.period);
    const auto start = Clock::now();
    auto stepped = start;
    size_t next = 0;
    for (;;) {
        const auto now = Clock::now();
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        if (birthing && now - stepped >= std::chrono::milliseconds(100)) {
            const float dt = std::chrono::duration<float>(now - stepped).count();
            stepped = now;
            const auto state = birthing->step(dt);
            if (!state.empty()) {
                client.sendValues(id, state);
                const BirthMechanism& m = birthing->mechanism();
                std::printf("birthing station=%g rotation=%g gripped=%d\n", m.station, m.rotation, m.gripped ? 1 : 0);
            }
        }
        // A due step on a needle sensor whose unlock the engine has not shown yet waits.
        const auto held = [&] { return next < script.size() && needles && needles->holds(script[next].name); };
        while (next < script.size() && script[next].atMs <= elapsedMs && !held()) {
            const auto& step = script[next++];
            const auto it = published.find(step.name);
            if (it == published.end()) {
                std::printf("not published: %s\n", step.name.c_str());
                continue;
            }
            client.sendValues(id, {mannequin::valueEntry(it->second.id, step.value, it->second.scale)});
            std::printf("sent %s=%g\n", step.name.c_str(), step.value);
        }
        const bool scriptDone = next >= script.size();
        if (seconds > 0 && elapsedMs >= seconds * 1000) {
            if (scriptDone) break;
            if (script[next].atMs <= elapsedMs && held()) {
                std::printf("%s held: the engine did not show the site unlocked; %zu script steps not sent\n",
                            script[next].name.c_str(), script.size() - next);
                std::fflush(stdout);
                return 1;
            }
        }
        long long waitMs = 100;
        if (!scriptDone && !held())
            waitMs = std::max<long long>(0, std::min<long long>(waitMs, script[next].atMs - elapsedMs));
        mannequin::Received r;
        const int got = client.receive(&r, static_cast<int>(waitMs));
        if (got == -1) {
            std::printf("connection closed by the engine\n");
            break;
        }
        if (got == 1 && timing) {
            std::vector<mannequin::ValueEntry> entries;
            if (r.values(nullptr, &entries))
                for (size_t i = 1; i < entries.size(); ++i) timer.arrived(entries[i].id, Clock::now());
        }
        if (got == 1) print(r);
        std::fflush(stdout);
    }
    if (timing) {
        bool allOk = true;
        for (const auto& l : timer.report(start, Clock::now())) {
            std::printf("timing %s period %u us: %llu of %llu nominal, largest gap %.1f ms: %s\n", l.name.c_str(),
                        l.periodUs, static_cast<unsigned long long>(l.count),
                        static_cast<unsigned long long>(l.nominal), l.maxGapMs, l.ok ? "ok" : "NOT ok");
            allOk = allOk && l.ok;
        }
        std::fflush(stdout);
        if (!allOk) return 3;
    }
    return 0;
}
