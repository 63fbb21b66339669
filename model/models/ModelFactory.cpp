#include "ModelFactory.h"

#include "ModelWiring.h"
#include "PKModel.h"

namespace com_kelmo::model {

const ModelFactoryRow g_modelFactory[MODEL_TYPE_COUNT] = {
    {MODEL_UCV, "UCV", nullptr},
    {MODEL_CRBS, "CRBS", nullptr},
    {MODEL_CRECG, "CRECG", nullptr},
    {MODEL_CRRHY, "CRRHY", nullptr},
    {MODEL_MOB, "MOB", nullptr},
    {MODEL_TCO, "TCO", nullptr},
    {MODEL_RRWPC, "RRWPC", nullptr},
    {MODEL_RRMPG, "RRMPG", nullptr},
    {MODEL_PGE, "PGE", nullptr},
    {MODEL_DRG, "DRG", nullptr},
    {MODEL_DAG, "DAG", nullptr},
    {MODEL_PK, "PK", createPKModel},
    {MODEL_LCWM, "LCWM", nullptr},
    {MODEL_PDNMB, "PDNMB", nullptr},
    {MODEL_PDCB, "PDCB", nullptr},
    {MODEL_PDCC, "PDCC", nullptr},
    {MODEL_ICP, "ICP", nullptr},
    {MODEL_NEUROLOGY, "NEUROLOGY", nullptr},
    {MODEL_HEMODYN, "HEMODYN", nullptr},
    {MODEL_RGT, "RGT", nullptr},
    {MODEL_ANS, "ANS", nullptr},
    {MODEL_MI, "MI", nullptr},
    {MODEL_LA, "LA", nullptr},
    {MODEL_CTG, "CTG", nullptr},
};

namespace {

ModelCatalog buildCatalog() {
    ModelCatalog catalog{};
    for (int32_t type = 0; type < MODEL_TYPE_COUNT; ++type) {
        catalog.create[type] = g_modelFactory[type].create;
    }
    catalog.wireModels = wireModels;
    return catalog;
}

}  // namespace

const ModelCatalog* getPhysiologyModelCatalog() {
    static const ModelCatalog catalog = buildCatalog();
    return &catalog;
}

void installPhysiologyModelCatalog() { setModelCatalog(getPhysiologyModelCatalog()); }

}  // namespace com_kelmo::model
