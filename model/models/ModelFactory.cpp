/*
 * Gathers the creation callbacks of the models and a few plain functions into one catalog that the
 * engine can call through. The table supplies the callbacks, buildCatalog copies them by position,
 * and the getter keeps the single finished copy. Installing hands over a pointer to that copy, so
 * no model is created here.
 */
#include "ModelFactory.h"

#include "CRBSModel.h"
#include "CRECGModel.h"
#include "CRRHYModel.h"
#include "ANSModel.h"
#include "CTGModel.h"
#include "DAGModel.h"
#include "DRGModel.h"
#include "HEMODYNModel.h"
#include "ICPModel.h"
#include "LAModel.h"
#include "LCWMModel.h"
#include "MIModel.h"
#include "MOBModel.h"
#include "ModelWiring.h"
#include "NEUROLOGYModel.h"
#include "PDCBModel.h"
#include "PDCCModel.h"
#include "PDNMBModel.h"
#include "PGEModel.h"
#include "PKModel.h"
#include "RGTModel.h"
#include "RRMPGModel.h"
#include "RRWPCModel.h"
#include "TCOModel.h"
#include "UCVModel.h"

namespace com_kelmo::model {

// Rows must stay in the order of the model type values, because the position alone decides which
// type a callback serves; the type field is not checked when the catalog is built. Leaving out the
// PK row, for example, would move LCWM to index 11 and shift every row after it.
const ModelFactoryRow g_modelFactory[MODEL_TYPE_COUNT] = {
    {MODEL_UCV, "UCV", createUCVModel},
    {MODEL_CRBS, "CRBS", createCRBSModel},
    {MODEL_CRECG, "CRECG", createCRECGModel},
    {MODEL_CRRHY, "CRRHY", createCRRHYModel},
    {MODEL_MOB, "MOB", createMOBModel},
    {MODEL_TCO, "TCO", createTCOModel},
    {MODEL_RRWPC, "RRWPC", createRRWPCModel},
    {MODEL_RRMPG, "RRMPG", createRRMPGModel},
    {MODEL_PGE, "PGE", createPGEModel},
    {MODEL_DRG, "DRG", createDRGModel},
    {MODEL_DAG, "DAG", createDAGModel},
    {MODEL_PK, "PK", createPKModel},
    {MODEL_LCWM, "LCWM", createLCWMModel},
    {MODEL_PDNMB, "PDNMB", createPDNMBModel},
    {MODEL_PDCB, "PDCB", createPDCBModel},
    {MODEL_PDCC, "PDCC", createPDCCModel},
    {MODEL_ICP, "ICP", createICPModel},
    {MODEL_NEUROLOGY, "NEUROLOGY", createNEUROLOGYModel},
    {MODEL_HEMODYN, "HEMODYN", createHEMODYNModel},
    {MODEL_RGT, "RGT", createRGTModel},
    {MODEL_ANS, "ANS", createANSModel},
    {MODEL_MI, "MI", createMIModel},
    {MODEL_LA, "LA", createLAModel},
    {MODEL_CTG, "CTG", createCTGModel},
};

namespace {

ModelCatalog buildCatalog() {
    // Value-initialised, so an entry that is not assigned below stays null.
    ModelCatalog catalog{};
    for (int32_t type = 0; type < MODEL_TYPE_COUNT; ++type) {
        catalog.create[type] = g_modelFactory[type].create;
    }
    catalog.wireModels = wireModels;
    catalog.ucvAdministerFluid = ucvAdministerFluid;
    catalog.ucvCopyFluidsUnderWay = ucvCopyFluidsUnderWay;
    catalog.ucvRestoreFluidsUnderWay = ucvRestoreFluidsUnderWay;
    catalog.lcwmSetType = lcwmSetType;
    catalog.pgeSetType = pgeSetType;
    return catalog;
}

}  // namespace

const ModelCatalog* getPhysiologyModelCatalog() {
    // Built on the first call and kept until the process ends; the language makes this
    // initialisation happen once even when threads race for it. Later calls return the same
    // address.
    static const ModelCatalog catalog = buildCatalog();
    return &catalog;
}

void installPhysiologyModelCatalog() { setModelCatalog(getPhysiologyModelCatalog()); }

}  // namespace com_kelmo::model
