// Payload readers, copies and the flush command.
#include "ORVASESimProtoAction.h"

#include "CSLog.h"
#include "LogCapture.h"
#include "SimProtoTestSupport.h"

#include <gtest/gtest.h>

using namespace simtest;

namespace {

// Both texts have to match the wording that gets logged, since the tests count captured lines by
// them.
constexpr const char* kArgTrace = "Invalid or null argument/variable";
constexpr const char* kFlushInfo = "Simulation Engine Service Acts on Setup command CMD_FLUSH";

// Sets the trace filter for one scope, so that the argument traces can be counted. The destructor
// sets both filter values to 0 instead of putting back earlier ones, so scopes of this type do not
// nest.
struct TraceOn {
    TraceOn() { com_kelmo::setTraceFilter(0x80, 0); }
    ~TraceOn() { com_kelmo::setTraceFilter(0, 0); }
};

// Owns a growable array of T for a reader to append to. The targets hold only a pointer to
// `array`, so the List has to outlive them.
template <typename T>
struct List {
    ORVAArray array{};
    List() { initORVAArrayOf<T>(&array, 2, 2); }
    ~List() { freeORVAArray(&array); }
    int32_t count() { return array.getCount(&array); }
    T& at(int32_t i) { return *orvaArrayAt<T>(&array, i); }
};

// Host-order words, as a decoder leaves them.
Bytes host(std::initializer_list<uint32_t> vs) {
    Bytes out;
    for (uint32_t v : vs) {
        uint8_t b[4];
        // Copying the bytes keeps the machine's own order, whereas word() shifts them into
        // big-endian order for the wire.
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

TEST(SimValueReader, ScaledAndFloatValues) {
    struct Case {
        int32_t scale;
        uint32_t word;
        float value;
    };
    // A positive scale divides the word (367 / 10 = 36.7) and so does a negative one (10 / -4 =
    // -2.5). Scale 0 means the word already holds the bits of a float. The -3 row shows that the
    // word is taken as signed before dividing.
    const Case cases[] = {
        {10, 367, 36.7f}, {0, bits(36.79f), 36.79f}, {-4, 10, -2.5f}, {1, uint32_t(-3), -3.0f}, {100, 0, 0.0f},
    };
    for (const Case& c : cases) {
        List<SimValueElement> list;
        SimValueListTarget t{0, 0, &list.array};
        // Three head words (controller id, a word that must be 0, count), then three per element
        // (item id, scale, value): 12 + 12 = 24 bytes.
        const Bytes p = host({5, 0, 1, 12, uint32_t(c.scale), c.word});
        ASSERT_EQ(readSimValueList(p.data(), int32_t(p.size()), &t), 0);
        EXPECT_EQ(t.controllerId, 5u);
        EXPECT_EQ(t.changeMode, SIM_CHANGE_MODE_CHANGE);
        ASSERT_EQ(list.count(), 1);
        EXPECT_EQ(list.at(0).itemId, 12u);
        EXPECT_EQ(list.at(0).zero, 0u);
        EXPECT_FLOAT_EQ(list.at(0).value, c.value) << c.scale;
    }
}

TEST(SimValueReader, RefusalsKeepTheList) {
    List<SimValueElement> list;
    SimValueListTarget t{0, 0, &list.array};
    // Word 1 not 0: -1 without a trace, nothing appended (the controller id is already stored).
    const Bytes reserved = host({5, 1, 1, 12, 10, 367});
    EXPECT_EQ(readSimValueList(reserved.data(), int32_t(reserved.size()), &t), -1);
    EXPECT_EQ(t.controllerId, 5u);
    EXPECT_EQ(list.count(), 0);
    // A count that does not account for the bytes, or wraps in 32 bits: nothing read past them.
    for (uint32_t n : {2u, 0x40000001u, 0xFFFFFFFFu}) {
        const Bytes p = host({5, 0, n, 12, 10, 367});
        EXPECT_EQ(readSimValueList(p.data(), int32_t(p.size()), &t), -1) << n;
    }
    // Eight bytes end before the count word.
    const Bytes shortHead = host({5, 0});
    EXPECT_EQ(readSimValueList(shortHead.data(), 8, &t), -1);
    EXPECT_EQ(list.count(), 0);

    // No list: only the controller id is wanted.
    SimValueListTarget idOnly{0, 0, nullptr};
    // The same payload was refused above for its word 1. Without a list the reader returns 0 after
    // the controller id, before it looks at that word.
    EXPECT_EQ(readSimValueList(reserved.data(), int32_t(reserved.size()), &idOnly), 0);
    EXPECT_EQ(idOnly.controllerId, 5u);
}

TEST(SimListReaders, SubscribePublishAndItemIds) {
    // n = 0 appends nothing.
    List<SimSubscribeEntry> subs;
    SimSubscribeListTarget st{0, &subs.array};
    const Bytes empty = host({8, 0});
    EXPECT_EQ(readSimSubscribeList(empty.data(), 8, &st), 0);
    EXPECT_EQ(st.controllerId, 8u);
    EXPECT_EQ(subs.count(), 0);

    // Two entries; the second name fills its 32 bytes without a NUL and is cut at 32.
    const std::string full(32, 'N');
    // The head is 8 bytes and each entry 44: period, fallback period, scale and a 32-byte name, so
    // 96 in all.
    const Bytes two = host({8, 2}) + host({0, 12000, 0}) + text("EYESPDL", 32) + host({0x7FFFFFFF, 100, 5}) +
                      Bytes(full.begin(), full.end());
    ASSERT_EQ(readSimSubscribeList(two.data(), int32_t(two.size()), &st), 0);
    ASSERT_EQ(subs.count(), 2);
    EXPECT_EQ(subs.at(0).fallbackPeriod, 12000u);
    EXPECT_STREQ(subs.at(0).name, "EYESPDL");
    EXPECT_EQ(subs.at(1).period, 0x7FFFFFFFu);
    EXPECT_EQ(subs.at(1).scale, 5);
    // The explicit length is needed because this name has no terminator to stop at.
    EXPECT_EQ(std::string(subs.at(1).name, 32), full);
    // A count that does not fit the length appends nothing more.
    EXPECT_EQ(readSimSubscribeList(two.data(), int32_t(two.size()) - 1, &st), -1);
    EXPECT_EQ(subs.count(), 2);

    List<SimPublishEntry> pubs;
    SimPublishListTarget pt{0, &pubs.array};
    // A publish entry has one word less than a subscribe entry, with the scale in its second word,
    // so 8 + 40 = 48 bytes.
    const Bytes pub = host({9, 1, 12000, 10}) + text("HW_DEFIB", 32);
    ASSERT_EQ(readSimPublishList(pub.data(), int32_t(pub.size()), &pt), 0);
    ASSERT_EQ(pubs.count(), 1);
    EXPECT_EQ(pubs.at(0).scale, 10);
    EXPECT_STREQ(pubs.at(0).name, "HW_DEFIB");

    List<uint32_t> ids;
    SimItemIdListTarget it{0, &ids.array};
    const Bytes idPayload = host({9, 3, 4, 5, 6});
    ASSERT_EQ(readSimItemIdList(idPayload.data(), int32_t(idPayload.size()), &it), 0);
    ASSERT_EQ(ids.count(), 3);
    EXPECT_EQ(ids.at(0), 4u);
    EXPECT_EQ(ids.at(2), 6u);
    SimItemIdListTarget idOnly{0, nullptr};
    EXPECT_EQ(readSimItemIdList(idPayload.data(), int32_t(idPayload.size()), &idOnly), 0);
    EXPECT_EQ(idOnly.controllerId, 9u);
}

TEST(SimListReaders, BadTargetsAreTraced) {
    TraceOn trace;
    LogCapture log;
    // One well-formed entry (8 + 44 bytes), so the first two refusals below come from the target
    // and not from the length.
    const Bytes payload = host({8, 1, 0, 0, 0}) + text("HR", 32);
    // A list never initialised has no append operation; a list of another element size would be
    // overrun by the copy.
    ORVAArray bare{};
    SimSubscribeListTarget noAppend{0, &bare};
    EXPECT_EQ(readSimSubscribeList(payload.data(), int32_t(payload.size()), &noAppend), -1);
    EXPECT_EQ(noAppend.controllerId, 8u);
    List<uint32_t> small;
    SimSubscribeListTarget wrongSize{0, &small.array};
    EXPECT_EQ(readSimSubscribeList(payload.data(), int32_t(payload.size()), &wrongSize), -1);
    EXPECT_EQ(small.count(), 0);
    EXPECT_EQ(readSimSubscribeList(nullptr, 0, &noAppend), -1);
    EXPECT_EQ(readSimPublishList(payload.data(), int32_t(payload.size()), nullptr), -1);
    EXPECT_EQ(readSimValueList(nullptr, 12, nullptr), -1);
    // One trace for each of the five refused calls.
    EXPECT_EQ(log.count(kArgTrace), 5);
}

// Each copy wants the exact size of its structure: 16 bytes for a pair, 12 for a value, 8 for a
// flush command. A longer payload is refused just like a shorter one.
TEST(SimCopies, ExactPayloadsOnly) {
    const Bytes pair = host({1, 2, 3, 4});
    SimEventValuePair p{};
    EXPECT_EQ(copySimPairEvent(pair.data(), 16, &p), 0);
    EXPECT_EQ(p.sourceId, 1u);
    EXPECT_EQ(p.second, 4);
    EXPECT_EQ(copySimGenericEvent(pair.data(), 12, &p), -1);
    SimEventValue v{};
    EXPECT_EQ(copySimValueEvent(pair.data(), 12, &v), 0);
    EXPECT_EQ(v.value, 3);
    EXPECT_EQ(copySimEvent5(pair.data(), 16, &v), -1);
    SimFlushCommand f{};
    EXPECT_EQ(copySimFlushCommand(pair.data(), 8, &f), 0);
    // The copy does not check the flag's range. The value 2 passes here, and onSimFlushCommand is
    // what refuses it.
    EXPECT_EQ(f.flushFlag, 2u);
    SimCPRReport r{};
    EXPECT_EQ(copySimCPRReport(pair.data(), 16, &r), -1);

    TraceOn trace;
    LogCapture log;
    EXPECT_EQ(copySimEvent1(nullptr, 16, nullptr), -1);
    EXPECT_EQ(copySimEvent2(pair.data(), 12, nullptr), -1);
    EXPECT_EQ(log.count(kArgTrace), 2);
}

struct FlushMessage {
    Bytes data;
    ORVADataXBarMessage message{};
    explicit FlushMessage(uint32_t flag, size_t extra = 0) {
        data = host({0, flag}) + zeros(extra);
        // The pointer is taken once `data` has its final size, because growing the vector could
        // move its buffer.
        message = {nullptr, data.data(), int32_t(data.size())};
    }
};

TEST(SimFlushCommandAction, WritesTheFlagAndLogsEveryCall) {
    EngineServicesScope scope;
    // The fake plays both general service and patient: patientOf hands back the pointer it was
    // given, so writes land in this object.
    FakeEngine engine;
    engine.items["HW_FLUSH"] = 517;
    LogCapture log;
    MessageEntry row{CMD_FLUSH, nullptr, decodeSimFlushCommand, onSimFlushCommand, nullptr};

    FlushMessage one(1);
    EXPECT_EQ(onSimFlushCommand(&row, &engine, &one.message), 0);
    FlushMessage again(1);
    EXPECT_EQ(onSimFlushCommand(&row, &engine, &again.message), 0);
    FlushMessage zero(0);
    EXPECT_EQ(onSimFlushCommand(&row, &engine, &zero.message), 0);
    // Three calls give three writes: a repeated flag is written again, not dropped as unchanged.
    ASSERT_EQ(engine.writes.size(), 3u);
    EXPECT_EQ(engine.writes[0].sepId, 517);
    EXPECT_EQ(engine.writes[0].value, 1.0f);
    EXPECT_EQ(engine.writes[0].origin, -1);
    EXPECT_EQ(engine.writes[1].value, 1.0f);
    EXPECT_EQ(engine.writes[2].value, 0.0f);
    EXPECT_EQ(log.count(kFlushInfo), 3);

    // Flag 2: the INFO line, -1, nothing written. A payload of another length: the same.
    FlushMessage two(2);
    EXPECT_EQ(onSimFlushCommand(&row, &engine, &two.message), -1);
    FlushMessage longer(1, 4);
    EXPECT_EQ(onSimFlushCommand(&row, &engine, &longer.message), -1);
    EXPECT_EQ(log.count(kFlushInfo), 5);
    EXPECT_EQ(engine.writes.size(), 3u);

    // No HW_FLUSH item: the write fails.
    engine.items.clear();
    FlushMessage noItem(1);
    EXPECT_EQ(onSimFlushCommand(&row, &engine, &noItem.message), -1);
    EXPECT_EQ(engine.writes.size(), 3u);
}

TEST(SimFlushCommandAction, MissingEngineOrArguments) {
    TraceOn trace;
    LogCapture log;
    FakeEngine engine;
    engine.items["HW_FLUSH"] = 1;
    MessageEntry row{CMD_FLUSH, nullptr, decodeSimFlushCommand, onSimFlushCommand, nullptr};
    FlushMessage m(1);
    // No engine services installed yet.
    EXPECT_EQ(onSimFlushCommand(&row, &engine, &m.message), -1);
    {
        // Opened only now because the call above needs the services absent. From here the
        // operations exist and only the patient is missing.
        EngineServicesScope scope;
        engine.hasPatient = false;
        EXPECT_EQ(onSimFlushCommand(&row, &engine, &m.message), -1);
        // Restored so that each call below has a single null argument as its only reason to fail.
        engine.hasPatient = true;
        EXPECT_EQ(onSimFlushCommand(nullptr, &engine, &m.message), -1);
        EXPECT_EQ(onSimFlushCommand(&row, nullptr, &m.message), -1);
        EXPECT_EQ(onSimFlushCommand(&row, &engine, nullptr), -1);
    }
    EXPECT_EQ(log.count(kFlushInfo), 5);  // before any check
    // Unlike the INFO line, this trace marks the refusal itself: no services, no patient, and a
    // null row, engine or message.
    EXPECT_EQ(log.count(kArgTrace), 5);
    EXPECT_TRUE(engine.writes.empty());
}

}  // namespace
