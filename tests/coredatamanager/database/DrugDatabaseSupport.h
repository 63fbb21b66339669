// The set-up the drug and training-case database tests share: the private database server with
// the development schema, a core data manager whose general service publishes into a fake core
// service, a core service holding the "Drug Manager" plugin (loaded), the core-service actions
// wired to the drug commands, and a fake scenario engine behind the scenario gateway that
// answers open requests through the general service's reply slots.
#pragma once

#include "CoreDataManagerTestSupport.h"
#include "DbConnection.h"
#include "DbInternal.h"
#include "GeneralServiceFake.h"
#include "ORVACSAppDrugCommands.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreService.h"
#include "ORVATrainingCaseRunner.h"
#include "ScenarioProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace drugdb {

constexpr unsigned kCommonDatabase = 17;
using cdmtest::kIdBase;

// First column of the first row of a statement ("<none>" without a row, "<error>" on failure).
inline std::string queryOne(const std::string& sql) {
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return "<error>";
    dbdetail::Connection connection;
    if (!connection.init() || !connection.connect(params) || !connection.query(sql)) return "<error>";
    MYSQL_RES* result = mysql_store_result(connection.handle());
    if (result == nullptr) return "<none>";
    MYSQL_ROW row = mysql_fetch_row(result);
    std::string value = row == nullptr ? "<none>" : row[0] == nullptr ? "<NULL>" : row[0];
    connection.drain(result);
    return value;
}

// An id no other test uses (training cases, drug lists, recognition keys of one test).
inline int32_t uniqueId() {
    static std::mt19937 rng(std::random_device{}());
    return 100000 + static_cast<int32_t>(rng() % 1000000000u);
}

// The scenario engine as the runner meets it: records what it is sent and answers an open
// request (event 2 with the scenario's new reference) through the general service on a thread
// of its own, as the engine's answer arrives on the general service's receive thread.
struct FakeScenarioEngine {
    enum Mode { Answer, Silent, RefuseStarts, StopPatientBeforeAnswering };
    Mode mode = Answer;
    gsfake::FakeCore* core = nullptr;
    CSActionCoreService* actions = nullptr;
    std::mutex lock;
    std::vector<int32_t> opened;   // scenario ids, in order
    std::vector<int32_t> started;  // references, in order
    std::vector<int32_t> answered; // references handed out
    std::vector<std::thread> answers;
    int32_t nextReference = 0x31;

    ~FakeScenarioEngine() { join(); }
    void join() {
        for (std::thread& t : answers)
            if (t.joinable()) t.join();
        answers.clear();
    }
    CSScenarioGateway gateway() { return CSScenarioGateway{this, send, nullptr}; }

    static int send(void* context, int32_t conversion, XServiceMessage* m) {
        auto* self = static_cast<FakeScenarioEngine*>(context);
        const uint8_t* d = m->message.data;
        if (m->message.length < 12 || d[0] != 3) return -1;
        uint16_t code;
        std::memcpy(&code, d + 10, 2);
        // As the real engine reads them: every payload word big-endian, whatever conversion the
        // sender named.
        (void)conversion;
        std::vector<int32_t> words(static_cast<size_t>((m->message.length - 12) / 4));
        for (size_t i = 0; i < words.size(); ++i) {
            const uint8_t* w = d + 12 + 4 * i;
            words[i] = static_cast<int32_t>(uint32_t{w[0]} << 24 | uint32_t{w[1]} << 16 | uint32_t{w[2]} << 8 | w[3]);
        }
        std::lock_guard<std::mutex> guard(self->lock);
        if (d[1] == 2 && code == CMD_OPEN_SCENARIO && words.size() == 3) {
            self->opened.push_back(words[1]);
            if (self->mode == Silent) return m->message.length;
            // The real engine opens a session for the patient word; a patient it cannot find
            // gets the open event without a reference.
            const bool known = self->actions != nullptr && cdmFindPatient(self->actions->cdm, words[2]) != nullptr;
            const int32_t reference = known ? kIdBase | self->nextReference++ : SCE_NONE;
            self->answered.push_back(reference);
            const AddressBlock request = m->address;
            const std::vector<int32_t> body = {words[0], words[1], reference, words[2], 1};
            self->answers.emplace_back([self, request, body] { self->answer(request, body); });
            return m->message.length;
        }
        if (d[1] == 3 && code == CMD_START_SCENARIO && words.size() == 1) {
            if (self->mode == RefuseStarts) return -1;
            self->started.push_back(words[0]);
            return m->message.length;
        }
        return -1;
    }

    void answer(AddressBlock request, std::vector<int32_t> body) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (mode == StopPatientBeforeAnswering) {
            CSRequestHeader header{};
            initCSRequestHeader(&header, 3, nullptr);
            csaStopPatient(actions, &header, body[3]);
        }
        // Event 2 in host order, addressed back by exchanging the request's triples.
        std::vector<uint8_t> bytes(12 + 4 * body.size());
        bytes[0] = 3;
        bytes[1] = 4;
        const uint16_t none = 0x7FFF, code = 2;
        std::memcpy(&bytes[2], &none, 2);
        const uint32_t length = uint32_t(bytes.size());
        std::memcpy(&bytes[4], &length, 4);
        bytes[8] = 0;
        bytes[9] = 127;
        std::memcpy(&bytes[10], &code, 2);
        std::memcpy(&bytes[12], body.data(), 4 * body.size());
        XServiceMessage m{};
        m.message = ORVADataXBarMessage{nullptr, bytes.data(), int32_t(bytes.size())};
        for (int i = 0; i < 3; ++i) {
            m.address.word[i] = request.word[i + 3];
            m.address.word[i + 3] = request.word[i];
        }
        cdgsDispatchMessage(&core->gs, 2, &m);
    }
};

class DrugDatabaseTest : public ::testing::Test {
public:
    void SetUp() override {
        dbdetail::resetSimulatorState();
        const char* port = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(port != nullptr && db_testDatabase(kCommonDatabase))
            << "No database server: these tests need the private MariaDB with the development schema. "
               "Run them through scripts/test, or source scripts/db.sh and call "
               "pellamar_db_start <dir> before ctest.";
        db_setSimulatorType(nullptr, kCommonDatabase);
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager();
        ASSERT_NE(cdm, nullptr);
        ASSERT_TRUE(core.create(kIdBase >> 16, false));
        core.gateways = {CDGS_GATEWAY_SCENARIO};
        coreService = coreServiceCreate();
        const DrugManagerInitData init{0, kIdBase, 0, coreService};
        ASSERT_EQ(registerORVADrugManager(coreService, &init), 0);
        manager = getDrugManager(coreService);
        ASSERT_NE(manager, nullptr);
        ops.context = manager;
        ops.generalService = &core.gs;
        ops.forgetDrugPatient = [](void* c, int32_t id) { return dmForgetPatient(static_cast<ORVADrugManager*>(c), id); };
        ASSERT_EQ(cdmSetPatientOpsServices(cdm, &ops), 0);
        actionServices.context = &services;
        actionServices.loadSystemDrugSet = [](void* c, int32_t id, const CSDrugSetKey* key) {
            return loadSystemDrugSet(static_cast<CSDrugCommandServices*>(c), nullptr, id, key);
        };
        actionServices.listPatientDrugs = [](void* c, int32_t id, ORVAArray* out) {
            return dmListPatientDrugs(getDrugManager(static_cast<CSDrugCommandServices*>(c)->coreService), id, out);
        };
        cs = CSActionCoreService{kIdBase, cdm, &actionServices};
        engine.core = &core;
        engine.actions = &cs;
        services = CSDrugCommandServices{&cs, coreService, &core.gs, engine.gateway(), nullptr, nullptr, 0, 0};
        ApplicationProtocolHandlers h{};
        ASSERT_EQ(registerDrugCommandHandlers(&h, [](void* c) { return static_cast<const CSDrugCommandServices*>(c); }),
                  0);
        appProtoRegisterHandlers(&h);
        ASSERT_EQ(initApplicationProtocolAgent(&app, &services), 0);
        initCSRequestHeader(&header, 7, nullptr);
    }
    void TearDown() override {
        engine.join();
        appProtoRegisterHandlers(nullptr);
        protocolAgentRelease(&app);
        if (cdm != nullptr) cdmDestroy(cdm);
        if (manager != nullptr) dmUnload(manager);
        if (coreService != nullptr) {
            coreServiceRelease(coreService);
            coreServiceDelete(coreService);
        }
        for (const std::string& sql : cleanup) queryOne(sql);
        dbdetail::resetSimulatorState();
    }
    // The plugin's load, as coreServiceStart runs it.
    int loadPlugin() {
        CoreServicePluginDescriptor* plugin = coreServiceGetPluginByName(coreService, DRUG_MANAGER_PLUGIN_NAME);
        return plugin == nullptr ? -100 : plugin->start(plugin, nullptr);
    }
    MessageEntry* row(uint8_t category, uint16_t code) {
        return protocolAgentFindMessage(protocolAgentFindChild(&app, category), code);
    }
    // A handler called with a host-order body, as the row's decoder leaves it.
    int call(int (*handler)(MessageEntry*, void*, ORVADataXBarMessage*), uint8_t category, uint16_t code,
             const std::vector<int32_t>& words, const std::string& name = std::string(), bool withName = false) {
        buffer.assign(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        std::memcpy(buffer.data(), words.data(), 4 * words.size());
        int32_t length = int32_t(4 * words.size());
        if (withName) {
            std::memcpy(buffer.data() + length, name.c_str(), name.size() + 1);
            length += int32_t(name.size() + 1);
        }
        x = XServiceMessage{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), length};
        for (uint32_t& w : x.address.word) w = 0xFFFFFFFFu;
        x.address.word[0] = x.address.word[3] = 7;
        return handler(row(category, code), &services, &x.message);
    }
    // Body word i of the reply the handler left (behind the 12-byte header), in network order.
    int32_t replyWord(int i) const {
        const uint8_t* p = buffer.data() + 12 + 4 * i;
        return int32_t((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
    }
    int32_t replyHostWord(int i) const {
        int32_t w;
        std::memcpy(&w, buffer.data() + 12 + 4 * i, 4);
        return w;
    }
    std::vector<int32_t> livePatients() {
        std::vector<int32_t> ids;
        for (int32_t slot = 0; slot < 256; ++slot)
            if (cdmFindPatient(cdm, kIdBase | slot) != nullptr) ids.push_back(kIdBase | slot);
        return ids;
    }
    int32_t patientDrugId(int32_t patient, int32_t key) {
        PatientDrugEntry e{};
        return dmFindPatientDrug(manager, patient, key, &e) == 0 ? e.drugId : -1;
    }
    std::vector<int32_t> published() {
        std::vector<int32_t> codes;
        for (const gsfake::Delivery& d : core.published) {
            uint16_t c;
            std::memcpy(&c, d.data.data() + 10, 2);
            codes.push_back(c);
        }
        return codes;
    }
    // Runs a statement now and another when the test ends (rows of this test only).
    void insert(const std::string& sql, const std::string& undo) {
        ASSERT_EQ(queryOne(sql), "<none>") << sql;
        cleanup.push_back(undo);
    }

    gsfake::FakeCore core;
    ORVACoreService* coreService = nullptr;
    ORVADrugManager* manager = nullptr;
    CdmPatientOpsServices ops{};
    ORVACoreDataManager* cdm = nullptr;
    CSActionServices actionServices{};
    CSActionCoreService cs{};
    FakeScenarioEngine engine;
    CSDrugCommandServices services{};
    ProtocolAgentNode app{};
    CSRequestHeader header{};
    std::vector<uint8_t> buffer;
    XServiceMessage x{};
    std::vector<std::string> cleanup;
};

}  // namespace drugdb
