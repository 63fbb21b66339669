/*
 * Tests service agents from the outside in. AgentTable looks agents up by address in a service
 * table, LocalAgent queues and reads messages on an agent that has no core service, and the plain
 * tests cover the message-word helpers, the event encoder lookup and the patient type setting. The
 * table holds pointers to agents owned by the fixture, and each local agent is released after its
 * test, so a release must also work on one that was never started.
 */
#include "ORVACSServiceAgent.h"

#include "ORVAApplicationProtocol.h"
#include "ORVACoreServicePlugins.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A service table of CSServiceAgentSlot records, without a crossbar.
class AgentTable : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceDescriptor d{};
        d.serviceId = 3;
        d.typeWord = -1;
        std::snprintf(d.name, sizeof d.name, "agents");
        d.maxAgents = 8;
        d.agentRecordSize = sizeof(CSServiceAgentSlot);
        d.agentKeySize = 8;
        // Orders agents by the second word of the 8-byte key alone. The words are copied out with
        // memcpy because the raw key pointers promise no alignment.
        d.compare = [](const void* a, const void* b) {
            int32_t x, y;
            std::memcpy(&x, static_cast<const uint8_t*>(a) + 4, 4);
            std::memcpy(&y, static_cast<const uint8_t*>(b) + 4, 4);
            return x < y ? -1 : (x > y ? 1 : 0);
        };
        ASSERT_EQ(initORVAService(&service, &d), 0);
        for (int i = 0; i < 6; ++i) {
            int32_t key[2] = {0, i};
            const int32_t index = addORVAServiceAgent(&service, key);
            ASSERT_EQ(index, i);
            agents[i].index = index;
            agents[i].serviceType = 3;
            agents[i].published = true;  // a started agent: found by address
            // The slot stores only a pointer, so the agents array has to outlive the service;
            // TearDown releases the service while the array still exists.
            const CSServiceAgentSlot slot{&agents[i]};
            service.agents.setResourceRecord(&service.agents, index, &slot);
        }
    }
    void TearDown() override { releaseORVAService(&service, nullptr); }
    ORVAService service{};
    CSServiceAgent agents[6];
};

TEST_F(AgentTable, AddressesIgnoreBits16To23AndIndexesAreChecked) {
    // The address puts the service type in the top byte and the index in the low 16 bits: type 3
    // with index 5 gives 0x03000005.
    EXPECT_EQ(csServiceAgentGetAddress(&agents[5]), 0x03000005);
    EXPECT_EQ(csServiceAgentGetAddress(nullptr), -1);
    EXPECT_EQ(findServiceAgentInService(&service, 0x03000005), &agents[5]);
    EXPECT_EQ(findServiceAgentInService(&service, 0x03010005), &agents[5]);
    EXPECT_EQ(findServiceAgentInService(&service, 0x03FF0000), &agents[0]);
    struct Case {
        int32_t address;
        const char* why;
    } refused[] = {
        {0x03000006, "a slot never used"},
        {0x03000100, "beyond the table"},
        {0x0300FFFF, "a negative 16-bit index"},
        {0x03008000, "the most negative 16-bit index"},
        {-1, "a negative address"},
    };
    // The index is read as a signed 16-bit number, so 0xFFFF is -1 and 0x8000 is -32768. Slot 6
    // lies within the 8 allowed but was never filled, and 0x0100 is 256, past the end.
    for (const Case& c : refused) EXPECT_EQ(findServiceAgentInService(&service, c.address), nullptr) << c.why;
}

class LocalAgent : public ::testing::Test {
protected:
    void SetUp() override {
        const CSServiceAgentInit init{&service, 5, 1, 0, 0, 0, 0};
        ASSERT_EQ(csServiceAgentInit(&agent, &init, nullptr), 0);
    }
    void TearDown() override { EXPECT_EQ(csServiceAgentRelease(&agent), 0); }
    ORVAService service{};
    CSServiceAgent agent;
};

TEST_F(LocalAgent, QueuesWithTheElementCodeInFront) {
    EXPECT_EQ(agent.coreServiceId, -1) << "no core service";
    EXPECT_EQ(agent.connection, 5);
    Bytes bytes = {1, 2, 3, 4, 5, 6};
    ORVADataXBarMessage m{nullptr, bytes.data(), 6};
    EXPECT_EQ(csServiceAgentSend(&agent, 1, 6, &m), -1);
    EXPECT_EQ(csServiceAgentSend(&agent, 0, 5, &m), -1);
    // The result counts the queued bytes: 6 of payload plus 4 for the code word.
    EXPECT_EQ(csServiceAgentSend(&agent, 1, 5, &m), 10);
    EXPECT_EQ(bytes, (Bytes{1, 2, 3, 4, 5, 6})) << "the caller's bytes are left alone";

    Bytes out(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    ORVADataXBarMessage read{nullptr, out.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
    int32_t code = -1;
    // Reading takes the code word off again, so the length drops from 10 back to 6.
    EXPECT_EQ(csServiceAgentReadOutgoing(&agent, 1, &code, &read), 6);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), bytes);
}

TEST_F(LocalAgent, ReplyOfUpToTheBufferSizeNeverOverruns) {
    // A reply fills the caller's 10004-byte buffer; the code word must not go past it.
    for (int32_t length : {10001, 10004}) {
        // The buffer is exactly as long as the message, leaving no spare room for a code word
        // written in place. Even the shorter case fails, since 10001 + 4 is 10005, one more than
        // 10004.
        std::vector<uint8_t> buffer(static_cast<size_t>(length), 0x5A);
        ORVADataXBarMessage m{nullptr, buffer.data(), length};
        EXPECT_EQ(csServiceAgentSend(&agent, 1, 0, &m), -1) << length;
    }
    std::vector<uint8_t> fits(CS_AGENT_LOCAL_MESSAGE_MAX, 0x5A);
    // The longest payload accepted; the returned size again includes the 4-byte code.
    ORVADataXBarMessage m{nullptr, fits.data(), CS_AGENT_LOCAL_MESSAGE_MAX};
    EXPECT_EQ(csServiceAgentSend(&agent, 1, 2, &m), CS_AGENT_LOCAL_MESSAGE_MAX + 4);
}

TEST_F(LocalAgent, StoppingAnAgentNeverStartedDoesNothing) {
    EXPECT_EQ(csServiceAgentStop(&agent), 0);
    EXPECT_EQ(agent.connection, 5) << "its connection is left open";
}

TEST(MessageWords, PrependAndStripCheckTheRoom) {
    Bytes b = {9, 9, 9, 9, 0, 0, 0, 0};
    ORVADataXBarMessage m{nullptr, b.data(), 4};
    // The second argument is the room in the buffer: 4 bytes held plus a 4-byte word need 8, so 7
    // is refused and 8 just fits.
    EXPECT_EQ(prependMessageWord(&m, 7, 1), -1);
    EXPECT_EQ(prependMessageWord(&m, 8, 0x01020304), 8);
    uint32_t word = 0;
    // Stripping returns the remaining length and moves the payload back to the start of the
    // buffer.
    EXPECT_EQ(stripMessageWord(&word, &m), 4);
    EXPECT_EQ(word, 0x01020304u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{9, 9, 9, 9}));
    // Three bytes cannot hold a whole word.
    m.length = 3;
    EXPECT_EQ(stripMessageWord(&word, &m), -1);
}

TEST(EventEncoders, FoundByTheLow16BitsOfTheCode) {
    int32_t count = 0;
    const AppEventEncoderEntry* table = appProtoEventEncoderTable(&count);
    ASSERT_EQ(count, 23);
    for (int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(findAppEventEncoder(table[i].code), table[i].encoder) << table[i].code;
        // Sets bits 16 to 22, which the lookup must ignore: 0x7F0110 has to find the same encoder
        // as 0x0110.
        EXPECT_EQ(findAppEventEncoder(table[i].code | 0x7F0000), table[i].encoder) << table[i].code;
    }
    EXPECT_EQ(findAppEventEncoder(29), nullptr);
    EXPECT_EQ(findAppEventEncoder(36), nullptr);
    AppProtoEventEncoder none = appProtoNoAction;
    // Code 272 resolves to a real function, unlike 29 and 36 above, which have no encoder at all.
    EXPECT_EQ(findAppEventEncoder(272), none);
}

TEST(ZEPPatientType, OnlyOneTwoAndSixteen) {
    // The setting is shared by the whole process and starts at 16. A refused value leaves it
    // alone, and the test ends by putting 16 back so that later tests see the starting value.
    EXPECT_EQ(getZEPPatientType(), 16);
    EXPECT_EQ(setZEPPatientType(nullptr, 3), -1);
    EXPECT_EQ(getZEPPatientType(), 16);
    EXPECT_EQ(setZEPPatientType(nullptr, 2), 0);
    EXPECT_EQ(getZEPPatientType(), 2);
    EXPECT_EQ(setZEPPatientType(nullptr, 16), 0);
    EXPECT_EQ(getZEPPatientType(), 16);
}

}  // namespace
