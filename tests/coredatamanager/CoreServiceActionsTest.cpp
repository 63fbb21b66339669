// The core-service actions that reach the core service's neighbours, with fakes for them.
#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "ORVACoreServiceActions.h"
#include "ORVARequestRefusals.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <functional>
#include <tuple>
#include <vector>

namespace {

// The cast to unsigned makes a negative id print as its eight hex digits, and 16 bytes hold the
// ten characters and the NUL. For example 0x00050000 | 0x80 | 3 gives "0x00050083", the form the
// refusal texts are compared with.
std::string hexWord(int32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(word));
    return text;
}

using cdmtest::kIdBase;

// Stands in for everything the actions call outside the core data manager. The vectors record the
// calls in order and the plain fields are the answers a test sets beforehand. The fakes never
// change those answers themselves: after a successful attach the listed simulator stays as it was
// until the test edits simulatorKind and simulatorPatient.
struct Neighbours {
    std::vector<std::tuple<int32_t, int32_t, AddressBlock>> subscriptions;
    std::vector<std::pair<int32_t, int32_t>> logSends;  // code, reference
    int32_t patients = 0;
    // Starts at -1 so that a test can tell that the setter was not reached.
    int32_t zepType = -1;
    int32_t simulatorKind = 0;
    bool simulatorFound = true;
    int32_t simulatorPatient = 0x7FFFFFFF;  // the patient the listed entry is attached to
    // Holds the byName argument of the latest lookup, with -1 for no lookup yet. The simulator
    // test finds 1 here after an attach and 0 after a detach.
    int32_t lookedUpByName = -1;
    std::string simulatorName = "VALDO-A77";  // the name listed under the simulator's reference
    std::vector<int32_t> notifications;  // attach flags
    std::vector<CdmChainRecord> steps;
    std::vector<int32_t> drugSetIds;
    std::vector<int32_t> drugListings;  // ids the drug manager listed
    std::vector<CSPatientEntryLayout> localPatients, remotePatients;
    std::vector<std::pair<int32_t, int32_t>> relayed;  // destination, length
    bool hasAgent = true;
    std::vector<std::pair<int32_t, int32_t>> agentLookups;    // agent handle, patient
    std::vector<std::pair<int32_t, int32_t>> dataOperations;  // operation, mode

    // Recovers the object from the untyped context that the service table passes back as the first
    // argument of the callbacks.
    static Neighbours* of(void* c) { return static_cast<Neighbours*>(c); }
    // Fills the table by position, so the lambdas must stay in the order of the fields of
    // CSActionServices. They capture nothing and reach their state through the context pointer
    // alone, so the Neighbours object must outlive the table.
    static CSActionServices services(Neighbours* n) {
        return CSActionServices{
            n,
            [](void* c, int32_t p, int32_t k, const AddressBlock* a) {
                // The address is stored by value, so a test can still check it after the action
                // has returned.
                of(c)->subscriptions.emplace_back(p, k, *a);
                return 0;
            },
            [](void* c, int32_t code, const void*, int32_t reference, const CSRequestHeader*) {
                of(c)->logSends.emplace_back(code, reference);
                return 0;
            },
            [](void* c) { return of(c)->patients; },
            [](void* c, const int32_t* type) {
                of(c)->zepType = *type;
                return 0;
            },
            [](void* c, int32_t, int32_t byName, int32_t* kind, char* name, int32_t* attachedTo) {
                of(c)->lookedUpByName = byName;
                // The name and the attached patient are written only when the caller passes a
                // place for them, while the kind is always written.
                if (attachedTo != nullptr) *attachedTo = of(c)->simulatorPatient;
                if (name != nullptr) std::snprintf(name, CS_SIMULATOR_NAME_BYTES, "%s", of(c)->simulatorName.c_str());
                *kind = of(c)->simulatorKind;
                // The answers are filled in even when the simulator is reported as not found, so
                // an action that ignored this return value would go on with plausible data.
                return of(c)->simulatorFound ? 0 : -1;
            },
            [](void* c, int32_t, int32_t, int32_t attach) {
                of(c)->notifications.push_back(attach);
                return 0;
            },
            [](void* c, const CdmChainRecord* record) {
                of(c)->steps.push_back(*record);
                return 0;
            },
            [](void* c, int32_t remote, const PatientListDescriptor* d, ORVAArray* out) {
                int result = 0;
                for (const auto& entry : remote != 0 ? of(c)->remotePatients : of(c)->localPatients) {
                    PatientListRecord record{};
                    // The entry goes through the converter supplied in the descriptor, so the list
                    // test covers the action's own conversion and not a copy made here. Or-ing the
                    // results keeps a negative one from any entry, because the sign bit survives.
                    result |= d->convert(&entry, &record);
                    result |= out->insert(out, -1, &record);
                }
                return result;
            },
            [](void*, CSRelayMessage*) { return 0; },
            [](void*, int32_t destination) -> void* {
                // The destination number itself travels as the agent pointer and is never
                // dereferenced. Destinations 5 and 7 have an agent and any other number, such as
                // 6, has none.
                return destination == 5 || destination == 7 ? reinterpret_cast<void*>(static_cast<intptr_t>(destination))
                                                            : nullptr;
            },
            [](void* c, void* agent, const uint8_t*, int32_t length, const AddressBlock*) {
                // Turns the pointer back into the destination number it was made from in the
                // lookup above.
                const auto destination = static_cast<int32_t>(reinterpret_cast<intptr_t>(agent));
                of(c)->relayed.emplace_back(destination, length);
                // The send to 7 is recorded first and fails afterwards, so relayed lists attempts
                // and not successes.
                return destination == 7 ? -1 : 0;
            },
            [](void* c, int32_t handle, int32_t patient) -> void* {
                of(c)->agentLookups.emplace_back(handle, patient);
                // The context pointer serves as an arbitrary non-null agent, since the data
                // operation fake below ignores its agent argument.
                return of(c)->hasAgent ? c : nullptr;
            },
            [](void* c, void*, int32_t operation, const void*, void*, int32_t mode, float) {
                of(c)->dataOperations.emplace_back(operation, mode);
                return 0;
            },
            [](void* c, int32_t id, const CSDrugSetKey*) {
                of(c)->drugSetIds.push_back(id);
                // A fixed result that differs from the ids passed in, so a test can see that the
                // action hands back the drug manager's answer.
                return 0x00050042;
            },
            [](void* c, int32_t id, ORVAArray* out) {
                of(c)->drugListings.push_back(id);
                const int32_t drug = 693;
                // The 7 is neither 0 nor -1 and is not the number of drugs inserted, which shows
                // that the action returns the drug manager's own result unchanged.
                return out->insert(out, -1, &drug) < 0 ? -1 : 7;
            },
        };
    }
};

// Gives each test a real core data manager with one open patient, while the services around it are
// fakes. The parts point at one another: cs at cdm and services, services at fakes, and
// opsServices at core.gs. They are members so that those pointers hold for the whole test.
class CoreServiceActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager();
        ASSERT_NE(cdm, nullptr);
        // The patient operations publish through a general service of this core service.
        ASSERT_TRUE(core.create(kIdBase >> 16, false));
        // Must come after core.create and before the first patient is opened, because the patient
        // operations publish through this service.
        opsServices.generalService = &core.gs;
        ASSERT_EQ(cdmSetPatientOpsServices(cdm, &opsServices), 0);
        services = Neighbours::services(&fakes);
        // A test that needs other neighbours builds its own CSActionCoreService on the same
        // manager and leaves this one as it is.
        cs = CSActionCoreService{kIdBase, cdm, &services};
        // The words become 10 to 15, all different, so a test can tell which one an action used.
        // Word 4 is 14, the agent handle the data actions look up. Swapping the two triples gives
        // 13, 14, 15, 10, 11, 12, the subscriber address.
        for (uint32_t i = 0; i < 6; ++i) header.address.word[i] = 10 + i;
        header.value = 0;
        id = cdmOpenPatient(cdm, &header, nullptr);
        // INT_MAX is the failure result of opening a patient, and elsewhere in these tests it is
        // also the id that names no single patient.
        ASSERT_NE(id, INT_MAX);
    }
    // Runs before the members are destroyed, so the general service that the manager publishes
    // through still exists while the manager is taken down.
    void TearDown() override { cdmDestroy(cdm); }

    gsfake::FakeCore core;
    CdmPatientOpsServices opsServices{};
    Neighbours fakes;
    CSActionServices services{};
    ORVACoreDataManager* cdm = nullptr;
    CSActionCoreService cs{};
    CSRequestHeader header{};
    int32_t id = INT_MAX;
};

// A fresh header carries the id in words 0 and 3 and leaves words 1 and 4 at all ones. The agent
// handle is word 4 when that is set. With it unset the lookup falls back to the id, here 33, and a
// null header gives -1.
TEST_F(CoreServiceActionsTest, RequestHeadersAndTheAskingAgent) {
    CSRequestHeader h{};
    const uint32_t value = 5;
    initCSRequestHeader(&h, 33, &value);
    EXPECT_EQ(h.address.word[0], 33u);
    EXPECT_EQ(h.address.word[1], 0xFFFFFFFFu);
    EXPECT_EQ(h.address.word[3], 33u);
    EXPECT_EQ(h.value, 5u);
    EXPECT_EQ(csRequestAgentHandle(&h), 33);  // word 4 is -1
    h.address.word[4] = 9;
    EXPECT_EQ(csRequestAgentHandle(&h), 9);
    EXPECT_EQ(csRequestAgentHandle(nullptr), -1);
}

// A start, save or save-as of another core service's id (no patient of this one) is not done,
// and its cause, naming the patient, goes to the requester's refusal line.
TEST_F(CoreServiceActionsTest, AStartOrSaveOfAnotherCoreServicesIdIsRefusedWithItsCause) {
    // Gives 0x00050000 + 0x00010000 = 0x00060000, the id base of the next core service. The sum is
    // done unsigned so that it cannot overflow a signed integer.
    const int32_t foreign = static_cast<int32_t>(static_cast<uint32_t>(cs.coreServiceId) + 0x00010000u);
    struct Case {
        const char* what;
        std::function<bool()> done;  // runs the request; true when it was carried out
    };
    const std::vector<Case> cases{
        {"start",
         [&] {
             // Preset to a non-zero value so that the action has to write 0 itself. If it returned
             // without touching the output, the case would count as carried out and the test would
             // fail. The save case does the same.
             int32_t started = -1;
             csaStartPatient(&cs, &header, foreign, &started);
             return started != 0;
         }},
        {"save",
         [&] {
             int32_t saved = -1;
             csaSavePatient(&cs, &header, foreign, 0, &saved);
             return saved != 0;
         }},
        {"save-as",
         [&] {
             // This action reports through its return value and not an output, so both
             // PATIENT_NO_ID and a negative result count as not done.
             const int32_t reference = csaSaveAsPatient(&cs, &header, foreign, 0, 2, "zz");
             return reference != PATIENT_NO_ID && reference >= 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A scope for each case keeps the causes apart, so reason() holds what this one request
        // said.
        CdmRefusalScope said;
        EXPECT_FALSE(c.done());
        EXPECT_EQ(said.reason(), "patient " + hexWord(foreign) + " is not a patient of this core service");
    }
}

// The kinds are bits: 1 subscribes to the key pair {1, 3}, and 3, which is 1 and 2 together, adds
// {3, 4}. No bits at all subscribes to {127, 127}. Bit 2 alone and the unknown bit 4 are refused.
TEST_F(CoreServiceActionsTest, EventSubscriptionsByKinds) {
    struct Case {
        int32_t kinds;
        int32_t patient;
        int expected;
        std::vector<std::pair<int32_t, int32_t>> keys;
    };
    // Paired in the table with kinds 2, which is refused for our own patient but gives 0 here.
    // That pins the order of the checks: the owner is looked at before the kinds.
    const int32_t foreign = 0x00060001;
    const std::vector<Case> cases{
        {0, id, 0, {{127, 127}}},
        {1, id, 0, {{1, 3}}},
        {3, id, 0, {{1, 3}, {3, 4}}},
        {2, id, -1, {}},       // neither application nor any-event: refused
        {2, foreign, 0, {}},   // another core service's patient: nothing subscribed
        {2, INT_MAX, -1, {}},
        {4, id, -1, {}},
        {1, -1, -1, {}},
    };
    for (const Case& c : cases) {
        fakes.subscriptions.clear();
        // The request is a block of words with the kinds first and the patient id second.
        const int32_t words[4] = {c.kinds, c.patient, 0, 0};
        EXPECT_EQ(csaSubscribeEvents(&cs, &header, words), c.expected) << c.kinds << " " << c.patient;
        std::vector<std::pair<int32_t, int32_t>> keys;
        for (const auto& [p, k, address] : fakes.subscriptions) {
            keys.emplace_back(p, k);
            // The subscriber is the requester: the header's triples swapped.
            EXPECT_EQ(address.word[0], 13u);
            // The header's words are 10 to 15, so its second triple starts with 13 and its first
            // with 10. After the swap these stand in words 0 and 3.
            EXPECT_EQ(address.word[3], 10u);
        }
        // Compares the whole sequence, so a missing, extra or reordered subscription fails, and a
        // refused request must have subscribed to nothing.
        EXPECT_EQ(keys, c.keys) << c.kinds << " " << c.patient;
    }
    CSActionCoreService bare{kIdBase, cdm, nullptr};
    const int32_t words[4] = {1, id, 0, 0};
    EXPECT_EQ(csaSubscribeEvents(&bare, &header, words), -1);  // no event centre
}

// Follows an attach from the lookup through the recorded step to the notification, then goes
// through the refusals. The fake's simulator stays as the test left it, so each part first sets
// the listed state it needs and puts back the free state, kind 0 with patient 0x7FFFFFFF, where
// later parts rely on it.
TEST_F(CoreServiceActionsTest, SimulatorAttachmentFollowsTheOwnerRuleAndTheFlag) {
    // Comes to 0x00050083: this core service's base, bit 7 for a simulator that is not the
    // service's own, and number 3. The refusal texts below spell out this value.
    const int32_t davozRef = kIdBase | 0x80 | 3;
    CSSimulatorAttachRequest attach{id, davozRef, 1, {}};
    EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &attach), 0);
    EXPECT_EQ(fakes.lookedUpByName, 1);
    ASSERT_EQ(fakes.steps.size(), 1u);
    // The recorded step carries the attach flag in value1 and the simulator reference in value2.
    EXPECT_EQ(fakes.steps[0].value1.word, 1);
    EXPECT_EQ(fakes.steps[0].value2, davozRef);
    EXPECT_EQ(fakes.steps[0].success, 1);

    CSSimulatorAttachRequest detach{id, davozRef, 0, {}};
    fakes.simulatorKind = 17;  // the attach above, as the list shows it
    fakes.simulatorPatient = id;
    EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &detach), 0);
    EXPECT_EQ(fakes.lookedUpByName, 0);
    EXPECT_EQ(fakes.notifications, (std::vector<int32_t>{1, 0}));
    // Frees the listed simulator again, so that the refusals below come from the request itself
    // and not from a simulator in use.
    fakes.simulatorKind = 0;
    fakes.simulatorPatient = 0x7FFFFFFF;

    const std::vector<CSSimulatorAttachRequest> refused{
        {id, davozRef, 2, {}},               // neither attach nor detach
        {id, 0x00060000 | 0x80 | 3, 1, {}},  // another core service's simulator
        {0x00060001, davozRef, 1, {}},       // another core service's patient
    };
    for (const auto& r : refused) {
        EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &r), -1) << r.patientId << " " << r.simulatorRef;
        EXPECT_EQ(cdmWriteLockPatient(cdm, id), 0);  // unlocked again
        EXPECT_EQ(cdmWriteUnlockPatient(cdm, id), 0);
    }
    fakes.simulatorKind = 17;  // in use: refused with the reason, said once
    {
        LogCapture log;
        fakes.simulatorPatient = id;
        EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &attach), -1);
        EXPECT_TRUE(log.contains("Attach of simulator " + hexWord(davozRef) + " to patient " +
                                 hexWord(id) + " refused: already attached to this patient"));
        // The same refusal words the cause differently when the holder is another patient: it then
        // gives that patient's id.
        fakes.simulatorPatient = 0x00050002;
        EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &attach), -1);
        EXPECT_TRUE(log.contains("refused: already attached to patient 0x00050002"));
    }
    {
        // Asked by an application: the reason goes to the requester's refusal line, not a line of its own.
        LogCapture log;
        CdmRefusalScope said;
        fakes.simulatorPatient = id;
        EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &attach), -1);
        EXPECT_EQ(said.reason(), "Attach of simulator " + hexWord(davozRef) + " to patient " +
                                     hexWord(id) + " refused: already attached to this patient");
        EXPECT_FALSE(log.contains("already attached"));
    }
    fakes.simulatorPatient = 0x7FFFFFFF;
    // Only the first attach and the first detach have recorded a step. The six refused requests
    // since then added none.
    EXPECT_EQ(fakes.steps.size(), 2u);
    fakes.simulatorKind = 0;

    // The name the instructor saw must be the one listed under the reference now; none sent: the
    // reference alone decides. A detach is held to the name too (see the detach table below).
    struct NameCase {
        const char* sent;
        int32_t flag;
        int expected;
        const char* said;  // the refusal's words, or null
    };
    // The last row sends a true prefix of the listed name, so a comparison that stopped at the end
    // of the shorter name would wrongly accept it.
    const std::vector<NameCase> names{
        {"VALDO-A77", 1, 0, nullptr},
        {"", 1, 0, nullptr},
        {"VALDO-E77", 1, -1, "refused: simulator 0x00050083 is now VALDO-A77, not VALDO-E77"},
        {"VALDO-A7", 1, -1, "is now VALDO-A77, not VALDO-A7"},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.sent);
        // Both accepted rows can attach in turn because the fake still lists the simulator as free
        // after a successful attach.
        CSSimulatorAttachRequest named{id, davozRef, c.flag, {}};
        std::snprintf(named.simulatorName, sizeof named.simulatorName, "%s", c.sent);
        const size_t stepsBefore = fakes.steps.size();
        LogCapture log;
        EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &named), c.expected);
        // Counts from before the call, since earlier parts of the test have already recorded
        // steps.
        EXPECT_EQ(fakes.steps.size(), stepsBefore + (c.expected == 0 ? 1u : 0u));
        if (c.said != nullptr) {
            EXPECT_TRUE(log.contains(c.said)) << c.said;
        }
        EXPECT_EQ(cdmWriteLockPatient(cdm, id), 0);  // unlocked again
        EXPECT_EQ(cdmWriteUnlockPatient(cdm, id), 0);
    }
    // A detach acts only on a simulator attached to the request's patient, under the name listed
    // now; a refusal changes nothing and names the simulator, the patient and the cause, once.
    struct DetachCase {
        const char* name;
        int32_t kind;      // the listed entry's state
        int32_t attached;  // the patient the entry is attached to
        const char* sent;
        std::string said;  // the cause after "refused: ", empty when carried out
    };
    // The outcome depends on kind and patient together. Kind 25 is refused when the entry names
    // another patient but carried out when it names this one. Kind 17 with patient 0x00050002 is
    // refused with that patient's id as the cause.
    const std::vector<DetachCase> detaches{
        {"attached, no name", 17, id, "", ""},
        {"attached, its name", 17, id, "VALDO-A77", ""},
        {"registrar lost for now", 16, id, "", ""},
        {"never attached", 0, 0x7FFFFFFF, "", "it is not attached to a patient"},
        {"detached from another", 25, 0x00050002, "", "it is not attached to a patient"},
        // Shown detached from this patient: the adaptor decides (a disconnect may hold it still).
        {"detached from this one", 25, id, "", ""},
        {"another patient's", 17, 0x00050002, "", "it is attached to patient 0x00050002, not to this one"},
        {"another name", 17, id, "VALDO-E77", "simulator 0x00050083 is now VALDO-A77, not VALDO-E77"},
        {"a name cut short", 17, id, "VALDO-A7", "simulator 0x00050083 is now VALDO-A77, not VALDO-A7"},
    };
    for (const DetachCase& c : detaches) {
        SCOPED_TRACE(c.name);
        fakes.simulatorKind = c.kind;
        fakes.simulatorPatient = c.attached;
        CSSimulatorAttachRequest named{id, davozRef, 0, {}};
        std::snprintf(named.simulatorName, sizeof named.simulatorName, "%s", c.sent);
        const size_t stepsBefore = fakes.steps.size(), notificationsBefore = fakes.notifications.size();
        LogCapture log;
        // An empty text stands for success, so the expected result, the number of new steps and
        // the number of new notifications all follow from the one field.
        EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &named), c.said.empty() ? 0 : -1);
        const size_t done = c.said.empty() ? 1u : 0u;
        EXPECT_EQ(fakes.steps.size(), stepsBefore + done);
        EXPECT_EQ(fakes.notifications.size(), notificationsBefore + done);
        if (!c.said.empty()) {
            EXPECT_TRUE(log.contains("Detach of simulator " + hexWord(davozRef) + " from patient " + hexWord(id) +
                                     " refused: " + c.said))
                << c.said;
        }
        {
            // Asked by an application: the cause goes to the requester's one refusal line.
            CdmRefusalScope said;
            // Sends the same request a second time, now inside a refusal scope. In the accepted
            // rows this carries out another detach and adds a step, which is why the counts are
            // checked before it and taken afresh in the next round.
            csaAttachDetachSimulator(&cs, &header, &named);
            if (!c.said.empty()) {
                EXPECT_EQ(said.reason(), "Detach of simulator " + hexWord(davozRef) + " from patient " + hexWord(id) +
                                             " refused: " + c.said);
            }
        }
        EXPECT_EQ(cdmWriteLockPatient(cdm, id), 0);  // unlocked again
        EXPECT_EQ(cdmWriteUnlockPatient(cdm, id), 0);
    }
    // Back to a free simulator, so that the next attach can only fail on its name.
    fakes.simulatorKind = 0;
    fakes.simulatorPatient = 0x7FFFFFFF;
    // A name that fills its array without a NUL is read within the array.
    CSSimulatorAttachRequest full{id, davozRef, 1, {}};
    std::memset(full.simulatorName, 'A', sizeof full.simulatorName);
    EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &full), -1);
    // The common baseline for the remaining refusals, down to the end of the test, none of which
    // may add a step or a notification.
    const size_t steps = fakes.steps.size(), notifications = fakes.notifications.size();
    // The core service's own simulator (bit 7 clear) is neither attached nor detached: refused,
    // nothing changed, said with the reason.
    for (const int32_t flag : {1, 0}) {
        LogCapture log;
        // The reference is the bare id base 0x00050000, the same service as 0x00050083 but without
        // bit 7.
        CSSimulatorAttachRequest own{id, kIdBase, flag, {}};
        EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &own), -1) << flag;
        EXPECT_EQ(fakes.steps.size(), steps) << flag;
        EXPECT_EQ(fakes.notifications.size(), notifications) << flag;
        // The wording follows the flag: "Attach of simulator ... to patient" for 1 and "Detach of
        // simulator ... from patient" for 0, with the same cause after it.
        EXPECT_TRUE(log.contains(std::string(flag == 1 ? "Attach" : "Detach") + " of simulator " + hexWord(kIdBase) +
                                 (flag == 1 ? " to" : " from") + " patient " + hexWord(id) + " refused: simulator " +
                                 hexWord(kIdBase) + " is this core service's own simulator"))
            << flag;
    }
    // The fake still fills in a free simulator with a matching state, so this refusal has to come
    // from the failed lookup.
    fakes.simulatorFound = false;
    EXPECT_EQ(csaAttachDetachSimulator(&cs, &header, &attach), -1);
    EXPECT_EQ(fakes.steps.size(), steps);
    EXPECT_EQ(fakes.notifications.size(), notifications);
}

TEST_F(CoreServiceActionsTest, SystemDrugSetsOnlyForOurPatientsOrTheWholeService) {
    const CSDrugSetKey key{0, 1};
    CoreDataManagerServices remote{nullptr, [](void*, ORVACoreDataManager*, int32_t, int32_t, int32_t,
                                               ORVACoreManagerPatient*) { return 0; },
                                   nullptr};
    ASSERT_EQ(cdmSetServices(cdm, &remote), 0);
    // The remote patient is known to this manager, so the refusal below is due to its owner and
    // not to an unknown id.
    ASSERT_EQ(cdmCreateRemotePatient(cdm, 0x00060001), 0x00060001);
    EXPECT_EQ(csaLoadSystemDrug(&cs, &header, id, &key), 0x00050042);
    EXPECT_EQ(csaLoadSystemDrug(&cs, &header, INT_MAX, &key), 0x00050042);
    // INT_MAX has two meanings here: as an argument, in the call above, it asks for the whole
    // service, and as a result it reports that nothing was loaded.
    EXPECT_EQ(csaLoadSystemDrug(&cs, &header, 0x00060001, &key), INT_MAX);
    // The drug manager saw the two accepted requests only, with the ids passed on unchanged.
    EXPECT_EQ(fakes.drugSetIds, (std::vector<int32_t>{id, INT_MAX}));
}

// The owner rule shows in the result and in the number of drug manager calls. Our patient and
// INT_MAX pass the fake's 7 through. The remote patient gives an empty listing with 0 and the id
// -1 is refused with -1, both without a call.
TEST_F(CoreServiceActionsTest, PatientDrugListsComeFromTheDrugManagerUnderTheOwnerRule) {
    CoreDataManagerServices remote{nullptr, [](void*, ORVACoreDataManager*, int32_t, int32_t, int32_t,
                                               ORVACoreManagerPatient*) { return 0; },
                                   nullptr};
    ASSERT_EQ(cdmSetServices(cdm, &remote), 0);
    ASSERT_EQ(cdmCreateRemotePatient(cdm, 0x00060001), 0x00060001);
    ORVAArray out{};
    ASSERT_EQ(initORVAArray(&out, 4, 4, sizeof(int32_t)), 0);
    struct Case {
        int32_t id;
        int expected;
        size_t listed;  // drug manager calls so far
    };
    // The last number is a running total, so it stays at 2 for the two requests that must not
    // reach the drug manager. The order of the rows therefore matters.
    for (const Case& c : {Case{id, 7, 1}, Case{INT_MAX, 7, 2}, Case{0x00060001, 0, 2}, Case{-1, -1, 2}}) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id);
        EXPECT_EQ(csaListPatientDrugs(&cs, &header, c.id, &out), c.expected);
        EXPECT_EQ(fakes.drugListings.size(), c.listed);
    }
    EXPECT_EQ(fakes.drugListings, (std::vector<int32_t>{id, INT_MAX}));
    // Each call that reached the drug manager added its one drug, so the action appends to the
    // caller's array and does not empty it first.
    EXPECT_EQ(out.getCount(&out), 2);
    EXPECT_EQ(csaListPatientDrugs(&cs, &header, id, nullptr), -1);
    // Without a drug manager the listing is empty, not a failure.
    CSActionServices noDrugManager = services;
    // Changed in a copy of the table, so the fixture's own services keep their drug manager.
    noDrugManager.listPatientDrugs = nullptr;
    CSActionCoreService bare{kIdBase, cdm, &noDrugManager};
    EXPECT_EQ(csaListPatientDrugs(&bare, &header, id, &out), 0);
    // The count is still 2, which shows that nothing was added and that the earlier entries were
    // left alone.
    EXPECT_EQ(out.getCount(&out), 2);
    freeORVAArray(&out);

    // The core service's top protocol agent.
    ProtocolAgentNode agent{};
    // Both the agent and the core service are required, and either one missing gives -1.
    EXPECT_EQ(initCoreServiceRootProtocolAgent(nullptr, &cs), -1);
    EXPECT_EQ(initCoreServiceRootProtocolAgent(&agent, nullptr), -1);
    ASSERT_EQ(initCoreServiceRootProtocolAgent(&agent, &cs), 0);
    EXPECT_EQ(agent.id, 127);
    // The agent keeps a pointer to the core service and not a copy, so cs must live as long as the
    // agent.
    EXPECT_EQ(agent.context, &cs);
    EXPECT_EQ(agent.parent, nullptr);
    EXPECT_EQ(agent.children.array.capacity, 2);
    protocolAgentRelease(&agent);
}

// The patient type may be set only while the service has no patients. With one patient the action
// returns -1 before reaching the neighbour, so zepType keeps its -1.
TEST_F(CoreServiceActionsTest, PatientTypeOnlyWithoutPatientsAndLogEngineMessages) {
    const int32_t type = 2;
    fakes.patients = 1;
    EXPECT_EQ(csaSetZEPPatientType(&cs, &header, &type), -1);
    EXPECT_EQ(fakes.zepType, -1);
    fakes.patients = 0;
    EXPECT_EQ(csaSetZEPPatientType(&cs, &header, &type), 0);
    EXPECT_EQ(fakes.zepType, 2);

    const int32_t reference = 77;
    const int32_t block[2] = {1, 2};
    EXPECT_EQ(csaLogEngineSend1(&cs, &header, block), 0);
    EXPECT_EQ(csaLogEngineSend2(&cs, &header, &reference), 0);
    EXPECT_EQ(csaLogEngineSend2(&cs, &header, nullptr), 0);
    // Send1 logs code 1 and Send2 logs code 2. The reference is INT_MAX where none is given, as
    // for the block of Send1 and the null pointer of Send2.
    EXPECT_EQ(fakes.logSends, (std::vector<std::pair<int32_t, int32_t>>{{1, INT_MAX}, {2, 77}, {2, INT_MAX}}));
    CSActionCoreService bare{kIdBase, cdm, nullptr};
    EXPECT_EQ(csaLogEngineSend2(&bare, &header, &reference), 0);  // no log engine yet: a trace
}

TEST_F(CoreServiceActionsTest, PatientListHoldsTheLocalThenTheRemotePatients) {
    // The two entries differ in id, name, state and profile, so swapped or mixed-up records would
    // show in the checks below.
    CSPatientEntryLayout local{8, kIdBase, kIdBase, id, 3, 0x00050003, "Local", 5, 1.0f};
    CSPatientEntryLayout remote{8, 0x00060000, 0x00060000, 0x00060001, 0, INT_MAX, "Remote", 7, 1.0f};
    fakes.localPatients = {local};
    fakes.remotePatients = {remote};
    ORVAArray out{};
    ASSERT_EQ(initORVAArrayOf<PatientListRecord>(&out, 1, 1), 0);
    EXPECT_EQ(csaGetPatientList(&cs, &header, &out), 0);
    // One record from each list, with the local patient first whatever the ids are.
    ASSERT_EQ(out.count, 2);
    auto* records = static_cast<PatientListRecord*>(out.data);
    EXPECT_EQ(records[0].id, id);
    EXPECT_EQ(records[0].profileRef, 0x00050003);
    EXPECT_STREQ(records[0].name, "Local");
    EXPECT_EQ(records[0].state, 5);
    EXPECT_EQ(records[1].id, 0x00060001);
    EXPECT_STREQ(records[1].name, "Remote");
    EXPECT_EQ(csaConvertPatientEntry(nullptr, records), -1);
    freeORVAArray(&out);
}

// One failing destination must not stop the others. The addresses cover a send that works (5), a
// destination without an agent (6), a send that fails (7) and an address without a destination.
TEST_F(CoreServiceActionsTest, RelayServesEveryDestinationAndReportsTheOnesItCouldNot) {
    std::vector<uint8_t> payload(64, 0xAB);
    CSRelayMessage message{payload.data(), 64, {}, 0};
    ORVAArray addresses{};
    ORVAArray results{};
    ASSERT_EQ(initORVAArrayOf<AddressBlock>(&addresses, 4, 4), 0);
    ASSERT_EQ(initORVAArrayOf<CSRelayResult>(&results, 4, 4), 0);
    // An empty address list is a success, not an error.
    EXPECT_EQ(csaRelayMessage(&cs, &header, &message, &addresses, &results), 0);  // nobody to serve
    const uint32_t unset = 0xFFFFFFFFu;
    for (uint32_t destination : {5u, 6u, 7u}) {
        // The destination is word 1 of the address, the same word that is checked in the results.
        AddressBlock block{{0, destination, 0, 9, unset, unset}};
        addresses.insert(&addresses, -1, &block);
    }
    AddressBlock noId{{0, unset, 0, 9, 4, unset}};  // yields no destination
    addresses.insert(&addresses, -1, &noId);
    // The overall result is -1 as soon as a destination could not be served, although 5 did get
    // the message.
    EXPECT_EQ(csaRelayMessage(&cs, &header, &message, &addresses, &results), -1);
    EXPECT_EQ(fakes.relayed, (std::vector<std::pair<int32_t, int32_t>>{{5, 64}, {7, 64}}));
    // Results are written for 6 and 7 only. The served destination 5 and the address without a
    // destination leave no entry.
    ASSERT_EQ(results.count, 2);
    auto* failed = static_cast<CSRelayResult*>(results.data);
    EXPECT_EQ(failed[0].address[1], 6u);
    EXPECT_EQ(failed[0].status, 2);  // no agent
    EXPECT_EQ(failed[1].address[1], 7u);
    // Being listed is what marks a failure. The status only says which one, so 0 here does not
    // mean success.
    EXPECT_EQ(failed[1].status, 0);  // send failed

    fakes.relayed.clear();
    std::vector<uint8_t> big(CS_RELAY_BUFFER_SIZE + 1, 1);
    // One byte more than the relay buffer holds. The message is refused as a whole before any
    // send, even to destination 5, which worked above.
    CSRelayMessage tooLong{big.data(), CS_RELAY_BUFFER_SIZE + 1, {}, 0};
    EXPECT_EQ(csaRelayMessage(&cs, &header, &tooLong, &addresses, nullptr), -1);
    EXPECT_TRUE(fakes.relayed.empty());
    freeORVAArray(&addresses);
    freeORVAArray(&results);
}

// The twelve actions share one path: check the owner, find the agent named by the request header
// and hand it an operation and a mode. The table gives the pair expected of each action and
// whether it also serves another core service's patient.
TEST_F(CoreServiceActionsTest, PatientDataActionsGoToTheRequestersAgentUnderTheOwnerRule) {
    const int32_t foreign = 0x00060001;
    CoreDataManagerServices remote{nullptr, [](void*, ORVACoreDataManager*, int32_t, int32_t, int32_t,
                                               ORVACoreManagerPatient*) { return 0; },
                                   nullptr};
    ASSERT_EQ(cdmSetServices(cdm, &remote), 0);
    ASSERT_EQ(cdmCreateRemotePatient(cdm, foreign), foreign);
    ORVAArray list{};
    ASSERT_EQ(initORVAArrayOf<int32_t>(&list, 1, 1), 0);
    ORVAArray out{};
    ASSERT_EQ(initORVAArrayOf<int32_t>(&out, 1, 1), 0);
    struct Case {
        const char* action;
        std::function<int(int32_t)> call;
        int32_t operation;
        int32_t mode;
        bool servesForeign;
    };
    // Operation 5 covers the immediate changes and 6 those with a duration, with the same modes in
    // both: 1 change, 2 override, 4 fluids. Mode 3 is reset under operation 5, while for labor it
    // is simply the argument passed in.
    const std::vector<Case> cases{
        {"subscribe published", [&](int32_t p) { return csaSubscribePatientVariables(&cs, &header, p, &list, &out); }, 1, 0, false},
        {"subscribe controlled", [&](int32_t p) { return csaSubscribeControlVariables(&cs, &header, p, &list, &out); }, 2, 0, false},
        {"unsubscribe published", [&](int32_t p) { return csaUnsubscribePatientVariables(&cs, &header, p, &list); }, 3, 0, false},
        {"unsubscribe controlled", [&](int32_t p) { return csaUnsubscribeControlVariables(&cs, &header, p, &list); }, 4, 0, false},
        {"change", [&](int32_t p) { return csaChangePatientVariables(&cs, &header, p, &list); }, 5, 1, true},
        {"override", [&](int32_t p) { return csaOverridePatientVariables(&cs, &header, p, &list); }, 5, 2, true},
        {"reset", [&](int32_t p) { return csaResetPatientVariables(&cs, &header, p, &list); }, 5, 3, true},
        {"fluids", [&](int32_t p) { return csaAdministerPatientFluids(&cs, &header, p, &list); }, 5, 4, true},
        {"change with duration", [&](int32_t p) { return csaChangePatientVariablesWithDuration(&cs, &header, p, &list); }, 6, 1, false},
        {"override with duration", [&](int32_t p) { return csaOverridePatientVariablesWithDuration(&cs, &header, p, &list); }, 6, 2, false},
        {"fluids with duration", [&](int32_t p) { return csaAdministerPatientFluidsWithDuration(&cs, &header, p, &list); }, 6, 4, false},
        {"labor", [&](int32_t p) { return csaControlLabor(&cs, &header, p, 3, 1.0f); }, 7, 3, false},
    };
    for (const Case& c : cases) {
        fakes.dataOperations.clear();
        fakes.agentLookups.clear();
        // The previous round ended with no agent, so this has to be set again before the
        // successful call.
        fakes.hasAgent = true;
        EXPECT_EQ(c.call(id), 0) << c.action;
        EXPECT_EQ(fakes.dataOperations, (std::vector<std::pair<int32_t, int32_t>>{{c.operation, c.mode}})) << c.action;
        EXPECT_EQ(fakes.agentLookups, (std::vector<std::pair<int32_t, int32_t>>{{14, id}})) << c.action;  // word 4

        fakes.dataOperations.clear();
        // Gives 0 whether or not the action serves a foreign patient, so the return value cannot
        // tell the two apart. The number of recorded operations does.
        EXPECT_EQ(c.call(foreign), 0) << c.action;
        EXPECT_EQ(fakes.dataOperations.size(), c.servesForeign ? 1u : 0u) << c.action;

        fakes.hasAgent = false;
        // Labor is the exception: without an agent it still returns 0, where the other eleven
        // actions fail with -1.
        EXPECT_EQ(c.call(id), c.operation == 7 ? 0 : -1) << c.action;  // no agent
        EXPECT_EQ(cdmWriteLockPatient(cdm, id), 0) << c.action;
        EXPECT_EQ(cdmWriteUnlockPatient(cdm, id), 0) << c.action;
    }
    EXPECT_EQ(csaControlPatientVariables(&list, &cs, &header, INT_MAX, 1), -1);
    freeORVAArray(&list);
    freeORVAArray(&out);
}

}  // namespace
