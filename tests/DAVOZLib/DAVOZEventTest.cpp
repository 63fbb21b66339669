/*
 * Covers events from their byte layout up to delivery between two managers. An argument list is
 * built into the payload of an "EVT" packet, and the parser turns such a payload back into an
 * event with numbered arguments. The first tests call the builder and the parser directly,
 * including payloads that are cut short or too large. The later ones add the manager, which queues
 * only events the peer wants, and finally a pipe, where the received event ends up in the queue
 * given to the other side.
 */
#include "DAVOZBytes.h"
#include "DAVOZConnectionManager.h"
#include "DAVOZEvent.h"
#include "DAVOZTestSupport.h"
#include "PipeConduit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace davoz;

namespace {

DAVOZPacket* textArgument(const char* text) {
    auto* a = new DAVOZEventArgument();
    a->SetString(text);
    return a;
}

// Takes a copy of the payload, so the bytes stay usable after the packet is replaced or deleted.
std::vector<uint8_t> payloadOf(DAVOZPacket* packet) {
    return std::vector<uint8_t>(packet->GetData(), packet->GetData() + packet->GetSize());
}

std::unique_ptr<DAVOZEvent> parse(const std::vector<uint8_t>& bytes) {
    return std::unique_ptr<DAVOZEvent>(DAVOZEventManager::ParseEventPacket(bytes.data(), bytes.size()));
}

}  // namespace

TEST(DAVOZEvent, GoldenAnnouncementPayloadAndItsParse) {
    auto* arguments = new DAVOZEventArgumentList();
    arguments->Append(textArgument("a"));
    arguments->Append(textArgument("bc"));
    std::unique_ptr<DAVOZPacket> packet(DAVOZEventManager::BuildEventPacket(1013, arguments));
    EXPECT_STREQ(packet->GetName(), "EVT");
    EXPECT_EQ(packet->GetType(), DAVOZ_TYPE_NONE);
    // The id and the count come first, two bytes each with the low byte first: F5 03 is 1013 and
    // 02 00 is two arguments. Each entry is then a type byte, a size byte and the value; for "bc"
    // that is 3, 3 and the text with its NUL.
    const std::vector<uint8_t> golden{0xF5, 0x03, 0x02, 0x00, 0x03, 0x02, 0x61, 0x00, 0x03, 0x03, 0x62, 0x63, 0x00};
    EXPECT_EQ(payloadOf(packet.get()), golden);
    // The builder copies the values and leaves the list with the caller, who has to delete it.
    delete arguments;

    auto event = parse(golden);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetId(), 1013);
    ASSERT_NE(event->GetArguments(), nullptr);
    ASSERT_EQ(event->GetArguments()->GetCount(), 2);
    // Names are not transmitted. The parser names each argument after its position.
    EXPECT_STREQ(event->GetArguments()->GetAt(0)->GetName(), "0");
    EXPECT_STREQ(event->GetArguments()->GetAt(0)->GetString(), "a");
    EXPECT_STREQ(event->GetArguments()->GetAt(1)->GetName(), "1");
    EXPECT_STREQ(event->GetArguments()->GetAt(1)->GetString(), "bc");
}

TEST(DAVOZEvent, NumbersTravelLowByteFirstAndReadBackAsSent) {
    auto* arguments = new DAVOZEventArgumentList();
    auto* i = new DAVOZEventArgument();
    i->SetInt(-2);
    auto* f = new DAVOZEventArgument();
    f->SetFloat(36.5f);
    arguments->Append(i);
    arguments->Append(f);
    std::unique_ptr<DAVOZPacket> packet(DAVOZEventManager::BuildEventPacket(7, arguments));
    delete arguments;
    const std::vector<uint8_t> bytes = payloadOf(packet.get());
    // Four bytes of id and count, then 2 + 2 for the integer and 2 + 4 for the float. The
    // integer's value therefore starts at offset 6 and the float's at 10.
    ASSERT_EQ(bytes.size(), 4u + 4u + 6u);
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5], 2);
    // -2 travels as the 16-bit value 0xFFFE, and reading it back must extend the sign, or it would
    // become 65534.
    EXPECT_EQ(loadLE16(bytes.data() + 6), 0xFFFE);
    EXPECT_EQ(bytes[8], 2);
    EXPECT_EQ(bytes[9], 4);
    EXPECT_EQ(loadLEFloat(bytes.data() + 10), 36.5f);
    auto event = parse(bytes);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetArguments()->GetAt(0)->GetInt(), -2);
    EXPECT_EQ(event->GetArguments()->GetAt(1)->GetFloat(), 36.5f);
}

TEST(DAVOZEvent, ParserStaysInsideItsPayload) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool event;
        int arguments;  // -1: no argument list
    };
    // The count in the payload is only an upper limit: parsing ends at the first entry that does
    // not fit, and the entries before it are kept. Fewer than 4 bytes give no event at all. A
    // count of 0 gives an event whose argument list is null, while a broken first entry gives an
    // empty list, so callers must handle both.
    const std::vector<Case> cases{
        {"3 bytes", {0x01, 0x00, 0x00}, false, 0},
        {"4 bytes, count 0", {0x01, 0x00, 0x00, 0x00}, true, -1},
        {"count 3, two entries", {0x01, 0x00, 0x03, 0x00, 3, 2, 'x', 0, 3, 2, 'y', 0}, true, 2},
        {"entry longer than the payload", {0x01, 0x00, 0x01, 0x00, 3, 9, 'x', 0}, true, 0},
        {"entry header cut", {0x01, 0x00, 0x01, 0x00, 3}, true, 0},
        {"integer entry of one byte is raw", {0x01, 0x00, 0x01, 0x00, 1, 1, 0x7F}, true, 1},
        {"float entry of two bytes is raw", {0x01, 0x00, 0x01, 0x00, 2, 2, 0x00, 0x40}, true, 1},
    };
    for (const Case& c : cases) {
        auto event = parse(c.bytes);
        ASSERT_EQ(event != nullptr, c.event) << c.what;
        if (!event) continue;
        if (c.arguments < 0) {
            EXPECT_EQ(event->GetArguments(), nullptr) << c.what;
        } else {
            ASSERT_NE(event->GetArguments(), nullptr) << c.what;
            EXPECT_EQ(event->GetArguments()->GetCount(), c.arguments) << c.what;
        }
    }
    // The raw short entries keep their bytes and their size; nothing beyond them is read.
    auto shortInt = parse({0x01, 0x00, 0x01, 0x00, 1, 1, 0x7F});
    // The vector passed to parse is gone by now, so the argument must own its byte. GetInt returns
    // 0 because one byte is too short for an integer.
    DAVOZPacket* raw = shortInt->GetArguments()->GetAt(0);
    EXPECT_EQ(raw->GetSize(), 1);
    EXPECT_EQ(raw->GetData()[0], 0x7F);
    EXPECT_EQ(raw->GetInt(), 0);
}

TEST(DAVOZEvent, BuilderStopsAtTheWorkAreaAndAtValuesItCannotDescribe) {
    auto* arguments = new DAVOZEventArgumentList();
    std::string big(300, 'x');
    arguments->Append(textArgument("first"));
    arguments->Append(textArgument(big.c_str()));  // 301 bytes: the size byte cannot hold it
    arguments->Append(textArgument("third"));
    std::unique_ptr<DAVOZPacket> packet(DAVOZEventManager::BuildEventPacket(9, arguments));
    const std::vector<uint8_t> bytes = payloadOf(packet.get());
    EXPECT_EQ(loadLE16(bytes.data() + 2), 3);  // the list's count, also when fewer fitted
    // The id and count plus the entry for "first" (2 + 6) make 12 bytes. The builder stops at the
    // oversized text instead of skipping it, so "third" is left out although it would fit.
    EXPECT_EQ(bytes.size(), 4u + 2u + 6u);
    delete arguments;

    // Three 200-byte texts: the third does not fit the 511-byte area.
    arguments = new DAVOZEventArgumentList();
    std::string t(199, 'y');
    for (int i = 0; i < 3; ++i) arguments->Append(textArgument(t.c_str()));
    packet.reset(DAVOZEventManager::BuildEventPacket(9, arguments));
    // Each entry takes 2 + 200 bytes. Two of them bring the payload to 408; a third would need
    // 610. The count still says 3, and the parser copes by returning the two that are there.
    EXPECT_EQ(packet->GetSize(), 4 + 2 * 202);
    auto event = parse(payloadOf(packet.get()));
    EXPECT_EQ(event->GetArguments()->GetCount(), 2);
    delete arguments;
}

TEST(DAVOZEvent, ManagerSendsOnlyWhatThePeerWants) {
    DAVOZEventManager manager(nullptr, nullptr);
    manager.SetForwardAll(false);
    auto* list = new DAVOZEventArgumentList();
    // A refused send leaves the list with the caller, which is why the same list can be offered
    // again below. After an accepted send it must not be used or deleted here.
    EXPECT_FALSE(manager.SendEventArguments(5, list));
    EXPECT_EQ(manager.GetQueuedCount(), 0);

    uint8_t id[2];
    storeLE16(id, 5);
    const DAVOZPacketRecord wantFive{"WEVT", DAVOZ_TYPE_INT, id, 2};
    EXPECT_TRUE(manager.HandlePacket(&wantFive));
    EXPECT_TRUE(manager.HandlePacket(&wantFive));  // already wanted: nothing added
    EXPECT_TRUE(manager.IsWanted(5));
    EXPECT_FALSE(manager.IsWanted(6));
    EXPECT_TRUE(manager.SendEventArguments(5, list));  // the list went with the packet
    EXPECT_FALSE(manager.SendEventArguments(6, nullptr));
    EXPECT_EQ(manager.GetQueuedCount(), 1);

    // A request with an id adds that one event; without a value it asks for all of them, so 6 is
    // accepted from here on. The packet name is matched without regard to case.
    const DAVOZPacketRecord wantAll{"wevt", DAVOZ_TYPE_NONE, nullptr, 0};
    EXPECT_TRUE(manager.HandlePacket(&wantAll));
    EXPECT_TRUE(manager.SendEventArguments(6, nullptr));
    EXPECT_EQ(manager.GetQueuedCount(), 2);

    const DAVOZPacketRecord other{"EVTX", DAVOZ_TYPE_NONE, nullptr, 0};
    EXPECT_FALSE(manager.HandlePacket(&other));
}

TEST(DAVOZEvent, EventsCrossAPipeIntoThePeersQueue) {
    StepClock clock;
    auto pair = PipeConduit::CreatePair(8192);
    DAVOZConnectionManager a("A", pair.first.get());
    DAVOZConnectionManager b("B", pair.second.get());
    DoubleLinkedList queue("events");
    b.SetEventQueue(&queue);

    auto* arguments = new DAVOZEventArgumentList();
    arguments->Append(textArgument("hello"));
    auto* event = new DAVOZEvent(42, arguments);
    // No "WEVT" has been sent, so this relies on a manager forwarding every event until told
    // otherwise. The event waits in the queue until the ReceivePacket calls below carry it across.
    ASSERT_TRUE(a.SendEvent(event));  // deleted by the manager
    EXPECT_EQ(a.GetEventManager()->GetQueuedCount(), 1);
    for (int i = 0; i < 20 && queue.GetCount() == 0; ++i) {
        a.ReceivePacket();
        b.ReceivePacket();
    }
    ASSERT_EQ(queue.GetCount(), 1);
    auto* received = dynamic_cast<DAVOZEvent*>(queue.GetFirst());
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->GetId(), 42);
    EXPECT_STREQ(received->GetArguments()->GetAt(0)->GetString(), "hello");
    // The receiver's queue was supplied by the test, so the test also deletes the events in it;
    // received is invalid afterwards.
    queue.DeleteAll();
}
