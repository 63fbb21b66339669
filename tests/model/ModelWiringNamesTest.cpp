#include "DataIdentifier.h"
#include "Models.h"

#include "ModelWiringNames.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <string>

using namespace com_kelmo::model;

namespace {

const std::map<std::string, int32_t> kModelTypes = {
    {"UCV", MODEL_UCV},     {"CRBS", MODEL_CRBS},   {"CRECG", MODEL_CRECG},         {"CRRHY", MODEL_CRRHY},
    {"MOB", MODEL_MOB},     {"TCO", MODEL_TCO},     {"RRWPC", MODEL_RRWPC},         {"RRMPG", MODEL_RRMPG},
    {"PGE", MODEL_PGE},     {"DRG", MODEL_DRG},     {"DAG", MODEL_DAG},             {"PK", MODEL_PK},
    {"LCWM", MODEL_LCWM},   {"PDNMB", MODEL_PDNMB}, {"PDCB", MODEL_PDCB},           {"PDCC", MODEL_PDCC},
    {"ICP", MODEL_ICP},     {"NEUROLOGY", MODEL_NEUROLOGY}, {"HEMODYN", MODEL_HEMODYN}, {"RGT", MODEL_RGT},
    {"ANS", MODEL_ANS},     {"MI", MODEL_MI},       {"LA", MODEL_LA},               {"CTG", MODEL_CTG},
};

class ModelWiringNames : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initPhysiologyLibrary(), 0); }
};

TEST_F(ModelWiringNames, LinkCountsOfBothWirings) {
    int standardExternal = 0, maternalExternal = 0, standardModel = 0, maternalModel = 0;
    for (const WiringExternalLink& link : kWiringExternalLinks) (link.maternalOnly ? maternalExternal : standardExternal)++;
    for (const WiringModelLink& link : kWiringModelLinks) (link.maternalOnly ? maternalModel : standardModel)++;
    EXPECT_EQ(standardExternal, 169);
    EXPECT_EQ(standardModel, 136);
    EXPECT_EQ(standardExternal + maternalExternal, 230);
    EXPECT_EQ(standardModel + maternalModel, 217);
}

TEST_F(ModelWiringNames, EveryExternalIdentifierResolvesByItsExternalName) {
    for (const WiringExternalLink& link : kWiringExternalLinks) {
        int32_t period = 0;
        IdentifierCode code = getIdentifierModelInfo(link.identifier, &period);
        EXPECT_NE(code, NO_IDENTIFIER_CODE) << link.model << " " << link.input << "=" << link.identifier;
        EXPECT_GT(period, 0);
    }
}

TEST_F(ModelWiringNames, EveryModelLinkReadsAnIdentifier) {
    for (const WiringModelLink& link : kWiringModelLinks) {
        ASSERT_EQ(kModelTypes.count(link.source), 1u) << link.source;
        ASSERT_EQ(kModelTypes.count(link.model), 1u) << link.model;
        for (int32_t type : {0, 3}) {
            if (link.maternalOnly && type != 3) continue;
            const DataIdentifier* row = findPatientIdentifierByName(type, link.output);
            ASSERT_NE(row, nullptr) << link.model << " from " << link.source << " " << link.output;
        }
    }
}

// A model link's output lies in its source model's output block, except the three gas
// pressures DRG reads through DAG (global block) and the heart rate CRECG reads through CRBS
// (CRRHY's output block).
TEST_F(ModelWiringNames, ModelLinksReadTheSourcesOutputs) {
    const std::map<std::pair<std::string, std::string>, int32_t> elsewhere = {
        {{"DAG", "PEEP"}, GLOBAL_DATA_BLOCK},
        {{"DAG", "SF"}, GLOBAL_DATA_BLOCK},
        {{"DAG", "PTOTAL"}, GLOBAL_DATA_BLOCK},
        {{"CRBS", "HR"}, MODEL_CRRHY},
    };
    int exceptions = 0;
    for (const WiringModelLink& link : kWiringModelLinks) {
        const DataIdentifier* row = findPatientIdentifierByName(3, link.output);
        ASSERT_NE(row, nullptr) << link.output;
        auto block = static_cast<int32_t>(getIdentifierBlockCode(row->index) >> 16);
        auto other = elsewhere.find({link.source, link.output});
        int32_t expected = getModelBlocks(kModelTypes.at(link.source))->outputs;
        if (other != elsewhere.end()) {
            expected = other->second;
            ++exceptions;
        }
        EXPECT_EQ(block, expected) << link.model << " from " << link.source << " " << link.output;
    }
    EXPECT_EQ(exceptions, 4);
}

}  // namespace
