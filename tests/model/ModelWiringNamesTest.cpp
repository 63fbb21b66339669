/*
 * Checks that the names in the wiring table resolve through the identifier lookups. Links without
 * a source model go through the external-name lookup and must yield a code and a positive period.
 * Links with one must name a patient identifier, whose block is then compared with the source
 * model's output block. The physiology library is initialised once, ahead of these tests.
 */
#include "DataIdentifier.h"
#include "ModelWiring.h"
#include "Models.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

using namespace com_kelmo::model;

namespace {

class ModelWiringNames : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initPhysiologyLibrary(), 0); }
};

TEST_F(ModelWiringNames, EveryExternalIdentifierResolvesByItsExternalName) {
    for (const WiringLink& link : getWiringLinks()) {
        if (link.source != MODEL_NONE) continue;
        // Starting from zero makes the check below fail if the lookup leaves the period unwritten.
        int32_t period = 0;
        IdentifierCode code = getIdentifierModelInfo(link.name, &period);
        EXPECT_NE(code, NO_IDENTIFIER_CODE) << link.model << " " << link.input << "=" << link.name;
        EXPECT_GT(period, 0);
    }
}

TEST_F(ModelWiringNames, EveryModelLinkReadsAnIdentifier) {
    for (const WiringLink& link : getWiringLinks()) {
        if (link.source == MODEL_NONE) continue;
        // Types 0 and 3 stand for the two wirings; links marked maternal-fetal-only are looked up
        // for type 3 alone.
        for (int32_t type : {0, 3}) {
            if (link.maternalFetalOnly && type != 3) continue;
            const DataIdentifier* row = findPatientIdentifierByName(type, link.name);
            ASSERT_NE(row, nullptr) << link.model << " from " << link.source << " " << link.name;
        }
    }
}

// A model link's output lies in its source model's output block, except the three gas
// pressures DRG reads through DAG (global block) and the heart rate CRECG reads through CRBS
// (CRRHY's output block).
TEST_F(ModelWiringNames, ModelLinksReadTheSourcesOutputs) {
    const std::map<std::pair<int32_t, std::string>, int32_t> elsewhere = {
        {{MODEL_DAG, "PEEP"}, GLOBAL_DATA_BLOCK},
        {{MODEL_DAG, "SF"}, GLOBAL_DATA_BLOCK},
        {{MODEL_DAG, "PTOTAL"}, GLOBAL_DATA_BLOCK},
        {{MODEL_CRBS, "HR"}, MODEL_CRRHY},
    };
    int exceptions = 0;
    for (const WiringLink& link : getWiringLinks()) {
        if (link.source == MODEL_NONE) continue;
        const DataIdentifier* row = findPatientIdentifierByName(3, link.name);
        ASSERT_NE(row, nullptr) << link.name;
        // The block number sits in the upper 16 bits of the block code, hence the shift before
        // comparing.
        auto block = static_cast<int32_t>(getIdentifierBlockCode(row->index) >> 16);
        auto other = elsewhere.find({link.source, link.name});
        int32_t expected = getModelBlocks(link.source)->outputs;
        if (other != elsewhere.end()) {
            expected = other->second;
            ++exceptions;
        }
        EXPECT_EQ(block, expected) << link.model << " from " << link.source << " " << link.name;
    }
    // Without this count, a map entry whose link is gone from the table would go unnoticed.
    EXPECT_EQ(exceptions, 4);
}

}  // namespace
