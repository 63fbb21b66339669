// The drug manager and the drug commands against the private database: the plugin's load of the
// system banks, drug lists loaded for the whole core service and for a patient (reply 4/260),
// drugs given and reset, texts longer than their fields, and the bank table's limit.
#include "DrugDatabaseSupport.h"
#include "LogCapture.h"
#include "ORVACoreServiceDataIdentifier.h"

#include <gtest/gtest.h>

namespace {

using namespace drugdb;

int32_t drugIdOf(ORVADrugManager* m, int32_t patient, int32_t key) {
    PatientDrugEntry e{};
    return dmFindPatientDrug(m, patient, key, &e) == 0 ? e.drugId : -1;
}

TEST_F(DrugDatabaseTest, LoadingThePluginLoadsTheFourSystemBanks) {
    LogCapture log;
    ASSERT_EQ(loadPlugin(), 0);
    // The development schema's general recognition list holds three drugs (101, 102, 103).
    for (int type = 0; type < 4; ++type) {
        EXPECT_EQ(log.count("LoadSystemsDrug pattype = " + std::to_string(type) + " total barcode 3"), 1) << type;
        ASSERT_EQ(getSystemDrugBarcodeBank(type)->records.count, 3);
    }
    const DrugBarcodeRecord* quoted = orvaArrayAt<DrugBarcodeRecord>(&getSystemDrugBarcodeBank(0)->records, 2);
    EXPECT_EQ(quoted->key, 103);
    EXPECT_STREQ(quoted->name, "Dr. O'Neil's mix");
    EXPECT_STREQ(quoted->code, "ONM'5");
    EXPECT_EQ(quoted->unitScale, 1000.0f);  // unit 0 in the row
    EXPECT_EQ(orvaArrayAt<DrugBarcodeRecord>(&getSystemDrugBarcodeBank(0)->records, 1)->unitScale, 1.0f);
    // A second load keeps the table and reloads the banks in place.
    ASSERT_EQ(loadPlugin(), 0);
    EXPECT_EQ(getSystemDrugBarcodeBank(3)->records.count, 3);
}

TEST_F(DrugDatabaseTest, DrugListForTheCoreServiceAndForAPatient) {
    ASSERT_EQ(loadPlugin(), 0);
    // For the whole core service: cached, its barcode bank loaded, the reference carries our id.
    ASSERT_EQ(call(appActionLoadSystemDrug, 4, 4, {INT_MAX, 0, 0, 5}), 2);
    ASSERT_EQ(x.message.length, 24);
    EXPECT_EQ(replyHostWord(0), INT_MAX);  // conversion 2: the body's words are not turned
    EXPECT_EQ(replyHostWord(1), 0);
    const int32_t reference = replyHostWord(2);
    EXPECT_EQ(reference & int32_t(0xFFFF0000), kIdBase);
    const com_kelmo::model::DrugListKey cacheKey{0, -1, 5, 0};
    EXPECT_EQ(reference & 0xFF, com_kelmo::model::findDrugListCacheSlot(com_kelmo::model::getDrugListCache(), &cacheKey));
    const DrugBarcodeBankKey bankKey{0, -1, 5, 0};
    DrugBarcodeBankEntry* bank = findBankEntry(getDrugBarcodeBankTable(), &bankKey);
    ASSERT_NE(bank, nullptr);
    ASSERT_EQ(bank->bank.records.count, 1);
    EXPECT_EQ(orvaArrayAt<DrugBarcodeRecord>(&bank->bank.records, 0)->key, 201);

    // For a patient opened from a stored profile: its drug set 1, its variables, its barcodes.
    const int32_t patient = csDrugOpenPatientFromProfile(&services, &header, 1);
    ASSERT_NE(patient, INT_MAX);
    EXPECT_EQ(drugIdOf(manager, patient, 102), 1);  // system bank, index 1
    EXPECT_EQ(drugIdOf(manager, patient, 201), -1);
    ASSERT_EQ(call(appActionLoadSystemDrug, 4, 4, {patient, 0, 0, 5}), 2);
    EXPECT_EQ(replyHostWord(0), patient);
    EXPECT_EQ(replyHostWord(2), reference);  // the same cached list
    EXPECT_EQ(drugIdOf(manager, patient, 201), 1 << 28);
    EXPECT_EQ(drugIdOf(manager, patient, 101), 0);
    EXPECT_NE(findCoreServiceIdentifier("Dr. O'Neil's mix"), nullptr);
    ORVAArray drugs{};
    initORVAArrayOf<DrugBarcodeRecord>(&drugs, 8, 8);
    EXPECT_EQ(csaListPatientDrugs(&cs, &header, patient, &drugs), 0);
    EXPECT_EQ(drugs.count, 4);
    freeORVAArray(&drugs);

    // Another core service's patient gets no reply; a kind other than 0 neither.
    EXPECT_EQ(call(appActionLoadSystemDrug, 4, 4, {0x00060001, 0, 0, 5}), -1);
    EXPECT_EQ(x.message.length, 0);
    EXPECT_EQ(call(appActionLoadSystemDrug, 4, 4, {patient, 3, 0, 5}), -1);
    // The stop forgets the patient in the drug manager.
    EXPECT_EQ(csaStopPatient(&cs, &header, patient), 0);
    EXPECT_EQ(drugIdOf(manager, patient, 101), -1);
    EXPECT_EQ(bank->users.getCount(&bank->users), 0);
}

// A list id is read whole, for the whole core service and for a patient: an id past 65535 (or
// below 0) is refused with its cause and no reply, never loaded as the list its low 16 bits name;
// list 5 itself loads.
TEST_F(DrugDatabaseTest, AListIdOutsideItsRangeIsRefusedNeverCutToAnother) {
    ASSERT_EQ(loadPlugin(), 0);
    const int32_t patient = csDrugOpenPatientFromProfile(&services, &header, 1);
    ASSERT_NE(patient, INT_MAX);
    const int32_t refused[] = {65541, 0x7FFF0005, static_cast<int32_t>(0xFFFF0005u), static_cast<int32_t>(0x80000005u),
                               65536, -1};
    for (const int32_t whose : {int32_t(INT_MAX), patient}) {
        for (const int32_t list : refused) {
            SCOPED_TRACE(std::to_string(list) + (whose == INT_MAX ? " for the core service" : " for a patient"));
            LogCapture log;
            EXPECT_EQ(call(appActionLoadSystemDrug, 4, 4, {whose, 0, 0, list}), -1);
            EXPECT_EQ(x.message.length, 0) << "a refused list was answered";
            char said[160];
            // The id as the word it is, unsigned: 0xFFFF0005 is 4294901765, never -65531.
            std::snprintf(said, sizeof said, "Refused drug list %u of patient type 0 for %s", static_cast<uint32_t>(list),
                          whose == INT_MAX ? "the whole core service" : "patient 0x");
            EXPECT_TRUE(log.contains(said)) << said;
            EXPECT_TRUE(log.contains("a drug list id is a whole number from 0 to 65535"));
            EXPECT_EQ(drugIdOf(manager, patient, 201), -1) << "the patient took list 5's drug";
        }
    }
    ASSERT_EQ(call(appActionLoadSystemDrug, 4, 4, {patient, 0, 0, 5}), 2);
    EXPECT_EQ(drugIdOf(manager, patient, 201), 1 << 28);
    EXPECT_EQ(csaStopPatient(&cs, &header, patient), 0);
}

TEST_F(DrugDatabaseTest, DrugGivenAndResetByName) {
    ASSERT_EQ(loadPlugin(), 0);
    const int32_t patient = csDrugOpenPatientFromProfile(&services, &header, 1);
    ASSERT_NE(patient, INT_MAX);
    ASSERT_EQ(csaStartPatient(&cs, &header, patient), 0);
    core.published.clear();
    float dose = 1.5f;
    int32_t doseBits;
    std::memcpy(&doseBits, &dose, 4);
    // Route 3, a bolus per kg: the plain bolus divides by the weight the running models publish
    // only after their first tick.
    EXPECT_GE(call(appActionDrugPatient, 2, 19, {patient, 0, 3, doseBits}, "Propofol", true), 0);
    EXPECT_EQ(x.message.length, 0);
    EXPECT_GE(call(appActionResetDrugPatient, 2, 25, {patient, 0}, "Propofol", true), 0);
    EXPECT_EQ(call(appActionResetDrugPatient, 2, 25, {patient, INT_MAX}), 0);
    EXPECT_EQ(published(), (std::vector<int32_t>{32, 35, 35}));
    EXPECT_EQ(csaStopPatient(&cs, &header, patient), 0);
}

TEST_F(DrugDatabaseTest, LongNamesAreCutAndTheSixtyFifthListIsRefused) {
    ASSERT_EQ(loadPlugin(), 0);
    const int32_t list = uniqueId();
    const int32_t key = uniqueId();
    const std::string longName(40, 'N');
    insert("INSERT INTO drug_recognition (recognition_key, name, value, code, unit, system_id) VALUES (" +
               std::to_string(key) + ", '" + longName + "', 1, 'X', 1, " + std::to_string(list) + ")",
           "DELETE FROM drug_recognition WHERE recognition_key = " + std::to_string(key));
    const DrugBarcodeLoadKey first{0, list, 0, 0};
    const int32_t slot = dmLoadDrugListBank(manager, &first);
    ASSERT_GE(slot, 0);
    auto* entry = static_cast<DrugBarcodeBankEntry*>(getDrugBarcodeBankTable()->getResourceRecord(getDrugBarcodeBankTable(), slot));
    ASSERT_EQ(entry->bank.records.count, 1);
    EXPECT_EQ(std::string(orvaArrayAt<DrugBarcodeRecord>(&entry->bank.records, 0)->name), longName.substr(0, 31));
    // Loading it again reads nothing new; 63 more lists fill the table; the 65th is refused.
    EXPECT_EQ(dmLoadDrugListBank(manager, &first), slot);
    for (int32_t i = 1; i < 64; ++i) {
        const DrugBarcodeLoadKey more{0, list + i, 0, 0};
        ASSERT_GE(dmLoadDrugListBank(manager, &more), 0) << i;
    }
    const DrugBarcodeLoadKey sixtyFifth{0, list + 64, 0, 0};
    EXPECT_EQ(dmLoadDrugListBank(manager, &sixtyFifth), -1);
    const DrugBarcodeLoadKey otherType{1, list, 0, 0};
    EXPECT_EQ(dmLoadDrugListBank(manager, &otherType), -1);  // a distinct bank too
}

}  // namespace
