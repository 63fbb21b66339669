// The drug commands without the database: their body readers, and the handlers through the
// application protocol's tree on a real core data manager whose general service publishes into
// a fake core service.
#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "LogCapture.h"
#include "ORVACSAppDrugCommands.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreService.h"
#include "ORVATrainingCaseRunner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using cdmtest::kIdBase;
using gsfake::FakeCore;

// Words go in as the host lays them out, which is how a handler meets a body once its row's
// decoder has run. Four words make the 16-byte head of a drug body, two the 8-byte head of a reset
// body. Use netWords for anything sent through dispatch.
Bytes hostWords(std::initializer_list<int32_t> words) {
    Bytes b(words.size() * 4);
    size_t i = 0;
    for (int32_t w : words) std::memcpy(&b[4 * i++], &w, 4);
    return b;
}
// The readers tell a complete name from a cut one by its zero byte, so the cases need both forms:
// "Propofol" gives 9 bytes terminated and 8 without.
Bytes text(const std::string& s, bool terminated = true) {
    Bytes b(s.begin(), s.end());
    if (terminated) b.push_back(0);
    return b;
}
// The left side is taken by value, so the append changes a copy and neither operand.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Lets a dose travel in a list of int32 words with its bits unchanged: 1.5f becomes 0x3FC00000. A
// plain conversion to int32_t would send 1 instead.
int32_t floatBits(float f) {
    int32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

// One row of a reader table. The kind and name are compared only where expected is 0; in refused
// rows they are fillers. The row owns its body but only points at its name, so the string behind
// that pointer has to outlive the table.
struct ReaderCase {
    const char* what;
    Bytes body;
    int expected;
    int32_t kind;
    const char* name;  // null: no name
};

// A drug body is id, kind, route and dose, then at byte 16 either a terminated name (kind 0) or
// one more word (kind 1). The length must match exactly: by value takes 20 bytes and 24 are
// refused, and a name must end with the body.
TEST(DrugCommandReaders, DrugPatientBodies) {
    // These are the two sides of the limit set by the 32-byte name buffer: 31 characters and the
    // terminator just fill it, 32 need 33 bytes. They are named variables because the table keeps
    // n31.c_str().
    const std::string n31(31, 'x'), n32(32, 'x');
    const ReaderCase cases[] = {
        {"named drug", hostWords({0x50001, 0, 2, floatBits(1.5f)}) + text("Propofol"), 0, 0, "Propofol"},
        {"31-byte name", hostWords({0x50001, 0, 0, 0}) + text(n31), 0, 0, n31.c_str()},
        {"32-byte name: a cut name could name another drug", hostWords({0x50001, 0, 0, 0}) + text(n32), -1, 0, nullptr},
        {"no terminator", hostWords({0x50001, 0, 0, 0}) + text("Propofol", false), -1, 0, nullptr},
        {"bytes after the terminator", hostWords({0x50001, 0, 0, 0}) + text("Propofol") + Bytes{'x'}, -1, 0, nullptr},
        {"empty name", hostWords({0x50001, 0, 0, 0}), -1, 0, nullptr},
        {"by value", hostWords({0x50001, 1, 0, 0, 77}), 0, 1, nullptr},
        {"by value, too long", hostWords({0x50001, 1, 0, 0, 77, 0}), -1, 1, nullptr},
        {"kind 2", hostWords({0x50001, 2, 0, 0}) + text("Propofol"), -1, 2, nullptr},
        {"short head", hostWords({0x50001, 0, 0}), -1, 0, nullptr},
    };
    for (const ReaderCase& c : cases) {
        int32_t id = 0;
        CdmDrugRequest request{};
        char name[32];
        // With the buffer full of 'Z', a name copied without its terminator would run on into the
        // filler and fail the string comparison, instead of passing on a zero that happened to be
        // there.
        std::memset(name, 'Z', sizeof name);
        ASSERT_EQ(csReadDrugPatientBody(c.body.data(), int32_t(c.body.size()), &id, &request, name), c.expected) << c.what;
        // A refused body is judged by its return code alone; nothing may be concluded about what
        // the reader left in id, request or name.
        if (c.expected != 0) continue;
        EXPECT_EQ(id, 0x50001) << c.what;
        EXPECT_EQ(request.kind, c.kind) << c.what;
        if (c.name != nullptr) {
            // The request must point at the caller's buffer and not into the body, so the buffer
            // has to live as long as the request. The assertion also keeps the string comparison
            // below off a stray pointer.
            ASSERT_EQ(request.name, name) << c.what;
            EXPECT_STREQ(request.name, c.name) << c.what;
        } else {
            EXPECT_EQ(request.name, nullptr) << c.what;
        }
    }
    int32_t id = 0;
    CdmDrugRequest request{};
    char name[32];
    // The table does not look at route and dose, so they are checked here with values that differ
    // from each other and from zero.
    const Bytes dosed = hostWords({0x50001, 0, 3, floatBits(2.25f)}) + text("A");
    ASSERT_EQ(csReadDrugPatientBody(dosed.data(), int32_t(dosed.size()), &id, &request, name), 0);
    EXPECT_EQ(request.route, 3);
    EXPECT_FLOAT_EQ(request.dose, 2.25f);
    // Length 20 would be enough for a head, so it is the null pointer that gets refused here and
    // not a short body.
    EXPECT_EQ(csReadDrugPatientBody(nullptr, 20, &id, &request, name), -1);
}

// A reset body has no route or dose, so its name starts at byte 8. This reader is looser than the
// one above: bytes after the terminator are accepted. Kind INT_MAX means all drugs, and any text
// behind it is ignored.
TEST(DrugCommandReaders, ResetDrugBodies) {
    const ReaderCase cases[] = {
        {"one drug", hostWords({0x50001, 0}) + text("Propofol"), 0, 0, "Propofol"},
        {"name then padding", hostWords({0x50001, 0}) + text("Propofol") + Bytes{0, 0, 0}, 0, 0, "Propofol"},
        {"no terminator inside the body", hostWords({0x50001, 0}) + text("Propofol", false), -1, 0, nullptr},
        {"no name at all", hostWords({0x50001, 0}), -1, 0, nullptr},
        {"32-byte name", hostWords({0x50001, 0}) + text(std::string(32, 'y')), -1, 0, nullptr},
        {"all drugs", hostWords({0x50001, INT_MAX}), 0, INT_MAX, ""},
        {"all drugs, text ignored", hostWords({0x50001, INT_MAX}) + text("Propofol"), 0, INT_MAX, ""},
        {"kind 1", hostWords({0x50001, 1}) + text("Propofol"), -1, 1, nullptr},
        {"short", hostWords({0x50001}), -1, 0, nullptr},
    };
    for (const ReaderCase& c : cases) {
        int32_t id = 0;
        CdmDrugRequest request{};
        // Left unfilled on purpose of no check: for all drugs the expected name is "" and not
        // null, so the empty string has to come from the reader.
        char name[32];
        ASSERT_EQ(csReadResetDrugBody(c.body.data(), int32_t(c.body.size()), &id, &request, name), c.expected) << c.what;
        if (c.expected != 0) continue;
        EXPECT_EQ(request.kind, c.kind) << c.what;
        EXPECT_EQ(request.route, 0);
        EXPECT_EQ(request.dose, 0.0f);
        if (c.name != nullptr) {
            EXPECT_STREQ(request.name, c.name) << c.what;
        } else {
            EXPECT_EQ(request.name, nullptr) << c.what;
        }
    }
}

// ---- handlers ------------------------------------------------------------------------------

const CSDrugCommandServices* servicesOf(void* context) { return static_cast<const CSDrugCommandServices*>(context); }

// Joins the handlers to a real manager with a fake at the far end. A command goes from the
// protocol row to its handler, finds the services through servicesOf, reaches the manager through
// cs, and what the manager publishes through ops ends up in core.published.
class DrugCommandHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager();
        ASSERT_NE(cdm, nullptr);
        ASSERT_TRUE(core.create(kIdBase >> 16, false));
        ops.generalService = &core.gs;
        ASSERT_EQ(cdmSetPatientOpsServices(cdm, &ops), 0);
        actionServices.context = &services;
        // The callback is a plain function pointer, so the lambda captures nothing and gets the
        // services back from the context set above.
        actionServices.loadSystemDrugSet = [](void* c, int32_t id, const CSDrugSetKey* key) {
            return loadSystemDrugSet(static_cast<CSDrugCommandServices*>(c), nullptr, id, key);
        };
        cs = CSActionCoreService{kIdBase, cdm, &actionServices};
        // The three structs form a ring: services points to cs, cs to actionServices, and
        // actionServices.context back to services. Filling services after its address was taken is
        // fine because the address stays the same, but none of them may be moved or copied
        // elsewhere.
        services = CSDrugCommandServices{&cs, nullptr, &core.gs, {}, nullptr, nullptr, 0, 0};
        ApplicationProtocolHandlers h{};
        ASSERT_EQ(registerDrugCommandHandlers(&h, servicesOf), 0);
        EXPECT_EQ(h.drug_patient, appActionDrugPatient);
        EXPECT_EQ(h.run_training_case, appActionRunTrainingCase);
        appProtoRegisterHandlers(&h);
        ASSERT_EQ(initApplicationProtocolAgent(&app, &services), 0);
        initCSRequestHeader(&header, 7, nullptr);
        patient = csaOpenPatient(&cs, &header, nullptr);
        ASSERT_NE(patient, INT_MAX);
        // Drops whatever opening the patient published, so a test sees only the messages of its
        // own command.
        core.published.clear();
    }
    // Runs even when an assertion in SetUp stopped it early, hence the null check on cdm. The
    // manager goes here, while ops and core, which it points to, are still alive as members.
    void TearDown() override {
        appProtoRegisterHandlers(nullptr);
        protocolAgentRelease(&app);
        if (cdm != nullptr) cdmDestroy(cdm);
    }
    // A handler needs a row from this tree, because it reaches its agent through the row; one
    // built by hand is refused.
    MessageEntry* row(uint8_t category, uint16_t code) {
        return protocolAgentFindMessage(protocolAgentFindChild(&app, category), code);
    }
    // Calls a handler directly with a body in host order, as the row's decoder leaves it.
    int call(int (*handler)(MessageEntry*, void*, ORVADataXBarMessage*), uint8_t category, uint16_t code,
             const Bytes& body, void* context = nullptr) {
        // The zeroed buffer is larger than the body, so an unterminated name is followed by a zero
        // here. A handler must go by the message length to refuse it. The copy is unchecked: a
        // body may not exceed PROTOCOL_MESSAGE_BUFFER_SIZE.
        buffer.assign(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        std::memcpy(buffer.data(), body.data(), body.size());
        x = XServiceMessage{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), int32_t(body.size())};
        for (uint32_t& w : x.address.word) w = 0xFFFFFFFFu;
        x.address.word[0] = x.address.word[3] = 7;
        // Null stands for the fixture's services, so this helper cannot hand a null context to a
        // handler.
        return handler(row(category, code), context != nullptr ? context : &services, &x.message);
    }
    // The wire path: network-order body, header, decoder, registered handler.
    int dispatch(uint8_t category, uint16_t code, const Bytes& networkBody) {
        buffer.assign(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        std::memcpy(buffer.data(), networkBody.data(), networkBody.size());
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        // The body is already in the buffer when the header is put before it, and the total
        // returned covers both. The body must be in network order: on a little-endian host,
        // 0x00050001 sent in host order would arrive as 0x01000500.
        const int32_t total = appProtoPrependHeader(category, code, buffer.data(), int32_t(networkBody.size()), &capacity);
        x = XServiceMessage{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), total};
        for (uint32_t& w : x.address.word) w = 0xFFFFFFFFu;
        x.address.word[0] = x.address.word[3] = 9;
        return protocolAgentUnwrap(&app, &x.message, 0);
    }
    // The message code is the 16-bit value at byte 10 of each delivery, read in host order, so a
    // delivery needs at least 12 bytes. The codes keep the order of publication.
    std::vector<int32_t> published() {
        std::vector<int32_t> codes;
        for (const gsfake::Delivery& d : core.published) {
            uint16_t c;
            std::memcpy(&c, d.data.data() + 10, 2);
            codes.push_back(c);
        }
        return codes;
    }

    FakeCore core;
    CdmPatientOpsServices ops{};
    ORVACoreDataManager* cdm = nullptr;
    CSActionServices actionServices{};
    CSActionCoreService cs{};
    CSDrugCommandServices services{};
    ProtocolAgentNode app{};
    CSRequestHeader header{};
    int32_t patient = INT_MAX;
    // x.message points into buffer. Both are members so that a test can still read the length and
    // address words after the handler has returned.
    Bytes buffer;
    XServiceMessage x{};
};

// Each word goes out most significant byte first, so INT_MAX becomes 7F FF FF FF on every host.
Bytes netWords(std::initializer_list<int32_t> words) {
    Bytes b;
    for (int32_t w : words) {
        const uint32_t n = htonl(static_cast<uint32_t>(w));
        const auto* p = reinterpret_cast<const uint8_t*>(&n);
        b.insert(b.end(), p, p + 4);
    }
    return b;
}

TEST_F(DrugCommandHandlers, ResetAllDrugsThroughTheWireReachesThePatientAndIsPublished) {
    LogCapture log;
    EXPECT_EQ(dispatch(2, 25, netWords({patient, INT_MAX})), 0);
    EXPECT_EQ(x.message.length, 0);
    EXPECT_TRUE(log.contains("Core Service acts on resetdrug_patient"));
    // The request came in as code 25, but the message published for it has code 35. Comparing the
    // whole list also proves that it was published just once.
    ASSERT_EQ(published(), std::vector<int32_t>{35});
    EXPECT_EQ(core.published[0].address.word[0], 9u);  // the request's address words
}

// Two outcomes share this table: -1 for a refused command, and 0 for INT_MAX as the patient, which
// is skipped without being an error. Neither may publish.
TEST_F(DrugCommandHandlers, RefusedBodiesAndSkippedPatientsDoNothing) {
    struct Case {
        const char* what;
        int (*handler)(MessageEntry*, void*, ORVADataXBarMessage*);
        uint8_t category;
        uint16_t code;
        Bytes body;
        int expected;
    };
    const Case cases[] = {
        {"drug kind 2", appActionDrugPatient, 2, 19, hostWords({patient, 2, 0, 0}) + text("Propofol"), -1},
        {"drug name of 32 bytes", appActionDrugPatient, 2, 19,
         hostWords({patient, 0, 0, floatBits(1.0f)}) + text(std::string(32, 'p')), -1},
        {"drug by value: refused by the core data manager", appActionDrugPatient, 2, 19,
         hostWords({patient, 1, 0, floatBits(1.0f), 5}), -1},
        {"drug for no patient", appActionDrugPatient, 2, 19, hostWords({INT_MAX, 0, 0, 0}) + text("Propofol"), 0},
        {"drug for another core service's patient without a local copy: its lock fails", appActionDrugPatient, 2, 19,
         hostWords({0x00060001, 0, 0, 0}) + text("Propofol"), -1},
        {"drug not known to the patient", appActionDrugPatient, 2, 19,
         hostWords({patient, 0, 0, floatBits(1.0f)}) + text("NoSuchDrug"), -1},
        {"reset without terminator", appActionResetDrugPatient, 2, 25, hostWords({patient, 0}) + text("Propofol", false),
         -1},
        {"reset for no patient", appActionResetDrugPatient, 2, 25, hostWords({INT_MAX, INT_MAX}), 0},
        {"drug list kind 1", appActionLoadSystemDrug, 4, 4, hostWords({patient, 1, 0, 5}), -1},
        {"drug list body of 12 bytes", appActionLoadSystemDrug, 4, 4, hostWords({patient, 0, 0}), -1},
        {"drug list for another core service's patient", appActionLoadSystemDrug, 4, 4,
         hostWords({0x00060001, 0, 0, 5}), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.handler, c.category, c.code, c.body), c.expected) << c.what;
        // call set the length to the body's size, so zero shows that the handler cleared it, on
        // refusals too, and leaves no reply.
        EXPECT_EQ(x.message.length, 0) << c.what;
    }
    // Nothing empties the list between rows, so one check at the end covers them all.
    EXPECT_TRUE(published().empty());
}

TEST_F(DrugCommandHandlers, MissingContextRootOrGatewayFails) {
    LogCapture log;
    const Bytes body = hostWords({patient, INT_MAX});
    // A context the resolver cannot serve.
    CSDrugCommandServices empty{};
    EXPECT_EQ(call(appActionResetDrugPatient, 2, 25, body, &empty), -1);
    // A row that is not under an application protocol agent.
    MessageEntry loose{25, nullptr, appProtoDecodeAtLeast8, nullptr, nullptr};
    // The body is the same valid reset as above, so only the loose row can be the cause of the
    // failure.
    buffer.assign(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    std::memcpy(buffer.data(), body.data(), body.size());
    XServiceMessage m{};
    m.message = ORVADataXBarMessage{nullptr, buffer.data(), int32_t(body.size())};
    EXPECT_EQ(appActionResetDrugPatient(&loose, &services, &m.message), -1);
    EXPECT_EQ(appActionResetDrugPatient(row(2, 25), &services, nullptr), -1);
    EXPECT_TRUE(published().empty());
    // The runner needs the scenario engine's gateway.
    EXPECT_EQ(call(appActionRunTrainingCase, 2, 80, hostWords({1, 2})), -1);
    EXPECT_TRUE(log.contains("Running training case error"));
    EXPECT_TRUE(log.contains("Core Service acts on run training case"));
    // A core service without a scenario engine: its gateway is absent and sends nothing.
    ORVACoreService* bare = coreServiceCreate();
    services.scenarioGateway = csScenarioGatewayOf(bare);
    // Separates the two ways to lack an engine: a gateway with no functions, as SetUp leaves it,
    // and one whose functions exist but report absence. The pointer is asserted because the next
    // line calls through it.
    ASSERT_NE(services.scenarioGateway.present, nullptr);
    EXPECT_FALSE(services.scenarioGateway.present(services.scenarioGateway.context));
    uint8_t byte = 0;
    XServiceMessage probe{};
    probe.message = ORVADataXBarMessage{nullptr, &byte, 1};
    EXPECT_EQ(services.scenarioGateway.send(services.scenarioGateway.context, 0, &probe), -1);
    // The same error text was logged by the earlier run; without the clear, the check below would
    // pass on that old line.
    log.clear();
    EXPECT_EQ(call(appActionRunTrainingCase, 2, 80, hostWords({1, 2})), -1);
    EXPECT_TRUE(log.contains("Running training case error"));
    // The gateway was taken from this core service, so it is deleted only after the last call
    // through the gateway.
    coreServiceDelete(bare);
    EXPECT_EQ(registerDrugCommandHandlers(nullptr, servicesOf), -1);
    ApplicationProtocolHandlers h{};
    EXPECT_EQ(registerDrugCommandHandlers(&h, nullptr), -1);
}

// The loader reports failure as INT_MAX, not as the -1 of the handlers. Each call spoils one
// argument and keeps the others usable, so each refusal has a single cause.
TEST_F(DrugCommandHandlers, DrugSetLoaderRefusals) {
    const CSDrugSetKey key{0, 5};
    EXPECT_EQ(loadSystemDrugSet(nullptr, nullptr, patient, &key), INT_MAX);
    EXPECT_EQ(loadSystemDrugSet(&services, nullptr, -1, &key), INT_MAX);
    EXPECT_EQ(loadSystemDrugSet(&services, nullptr, patient, nullptr), INT_MAX);
    EXPECT_EQ(loadSystemDrugSet(&services, nullptr, 0x00060001, &key), INT_MAX);  // not ours
    EXPECT_EQ(loadSystemDrugSet(&services, nullptr, kIdBase | 0x77, &key), INT_MAX);  // no physiology
    const CSDrugSetKey badType{7, 5};
    // INT_MAX names no patient, so no lookup of one can explain the refusal; patient type 7 is
    // what is turned down.
    EXPECT_EQ(loadSystemDrugSet(&services, nullptr, INT_MAX, &badType), INT_MAX);
}

}  // namespace
