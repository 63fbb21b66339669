// Volume entering and leaving the circulation, and the ventricular assist device. Fluids arrive
// as continuous rates (inputs CRYSTALI ... UBL, ml/s) and as administrations of a volume over a
// duration (administerFluid); all of it goes into or out of the extrathoracic veins and, in its
// plasma share, the plasma volume that sets the haematocrit. The assist device is a rotary pump
// with three pressure-flow characteristics, cannulated at one of several sites.
#include "CSLog.h"
#include "CSMutex.h"
#include "PatientPhysiology.h"
#include "UCVModel.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace com_kelmo::model {

namespace {

constexpr float DT = 0.0005f;
const char* const kUCVFluidsSource = "ucv";

// One administration: rate (ml/s), the remaining sub-steps as the state shows them, and the
// model's exact count of them (a float counts single steps only up to 2^24, about 2.3 hours).
struct FluidPair {
    ModelVariable<float>* rate;
    ModelVariable<float>* remaining;
    double* exactRemaining;
};

// The longest administration the model runs whole: 2147483647 ms (a float holds it as 2^31), the
// largest a command carries, 2^32 sub-steps counted exactly. The count's state has a domain of
// +-1e15 that would cut a duration above 5e14 ms short, so nothing longer than what a command can
// ask is taken.
constexpr float LONGEST_DURATION_MS = 2147483647.0f;

// An administration's sub-steps: duration / 0.5, whole (at least 1 for a duration above 0).
double fluidSubSteps(float durationMs) { return std::ceil(static_cast<double>(durationMs) / 0.5); }

// The rate (ml/s) that gives the whole volume over the whole sub-steps.
float fluidRate(float volume, double steps) { return static_cast<float>(static_cast<double>(volume) / (steps * DT)); }

// rate = volume / (duration / 1000) over duration / 0.5 sub-steps; duration 0: the whole volume
// in one sub-step. The caller has checked volume and duration (UCVModel::administerFluid).
int ucvSetFluidRate(const FluidPair& pair, float volume, float durationMs) {
    if (durationMs > 0.0f) {
        const double steps = fluidSubSteps(durationMs);
        pair.rate->value = fluidRate(volume, steps);
        *pair.exactRemaining = steps;
        pair.remaining->value = static_cast<float>(steps);
    } else {
        pair.rate->value = volume / DT;
        *pair.exactRemaining = 1.0;
        pair.remaining->value = 1.0f;
    }
    return 0;
}

// The slot of a fluid in FluidsUnderWay::atOnce (FluidAtOnceSlot).
int bolusIndex(int32_t kind) {
    switch (kind) {
        case UCV_FLUID_COLLOID: return AT_ONCE_COLLOID;
        case UCV_FLUID_PACKED_CELLS: return AT_ONCE_PACKED_CELLS;
        case UCV_FLUID_WHOLE_BLOOD: return AT_ONCE_WHOLE_BLOOD;
        case UCV_FLUID_BLOOD_LOSS: return AT_ONCE_BLOOD_LOSS;
        case UCV_FLUID_FLUID_LOSS: return AT_ONCE_FLUID_LOSS;
        default: return AT_ONCE_CRYSTALLOID;
    }
}

bool isGain(int32_t kind) {
    return kind == UCV_FLUID_CRYSTALLOID || kind == UCV_FLUID_COLLOID || kind == UCV_FLUID_PACKED_CELLS ||
           kind == UCV_FLUID_WHOLE_BLOOD;
}

// Assist device characteristics: flow = min((min(m h + R, L) - h) / o, 166.66667) with
// R = r1 n + r0 and L = l1 n + l0 at n rpm, h the pressure head (mmHg), flow ml/s.
struct PumpCurve {
    float m, o, r1, r0, l1, l0;
};
constexpr PumpCurve PUMP_CURVES[3] = {
    {0.55f, 3.798f, 0.00393f, -40.38f, 0.00543f, -68.2f},
    {0.74f, 1.308f, 0.00218f, -13.6f, 0.00529f, -74.6f},
    {0.57f, 2.13f, 0.00599f, -9.6f, 0.00858f, -29.8f},
};
constexpr float PUMP_FLOW_LIMIT = 166.66667f;  // ml/s (10 l/min)

}  // namespace

float UCVModel::veinFloor() const {
    return std::max(parameterData.VETHV_MIN.value, 0.1f * parameterData.VETHVU.value);
}

// Every compartment with the floor the step holds it at: the chambers and vessels at a tenth of
// their unstressed volume, the extrathoracic veins (where losses are taken) at veinFloor().
int UCVModel::compartmentsAboveFloors(Compartment (&out)[16]) const {
    const InputData& in = inputData;
    const ParameterData& par = parameterData;
    StateData& st = const_cast<StateData&>(stateData);
    const Compartment all[16] = {
        {&st.VETHV.value, veinFloor()},   {&st.VETHA.value, 0.1f * par.VETHAU.value},
        {&st.VITHA.value, 0.1f * par.VITHAU.value}, {&st.VITHV.value, 0.1f * par.VITHVU.value},
        {&st.VVR_S.value, 0.1f * par.VVRU.value},   {&st.VM_S.value, 0.1f * par.VMU.value},
        {&st.VF_S.value, 0.1f * par.VFU.value},     {&st.VLLUNG.value, 0.1f * par.VLLUNGU.value},
        {&st.VRLUNG.value, 0.1f * par.VRLUNGU.value}, {&st.VSHUNT.value, 0.1f * par.VSHUNTU.value},
        {&st.VPA.value, 0.1f * par.VPAU.value},     {&st.VPV.value, 0.1f * par.VPVU.value},
        {&st.VLA.value, 0.1f * in.VLAU.value},      {&st.VRA.value, 0.1f * in.VRAU.value},
        {&st.VLV.value, 0.1f * in.VLVU.value},      {&st.VRV.value, 0.1f * in.VRVU.value},
    };
    std::copy(std::begin(all), std::end(all), std::begin(out));
    return 16;
}

// What the floors let go now: each compartment's volume above its floor, never more than the blood
// above MIN_BLOOD_VOLUME_FACTOR of the first volume; less what every loss under way (in the states
// and in the list) and at once will still take, and the part carried to the next sub-step.
float UCVModel::lossCapacity() const {
    const StateData& st = stateData;
    auto pending = [](const ModelVariable<float>& rate, const ModelVariable<float>& remaining) {
        return remaining.value > 0.0f ? rate.value * remaining.value * DT : 0.0f;
    };
    float running = pending(st.VOLBL, st.DURBL) + pending(st.VOLFL, st.DURFL) + underWay.atOnce[AT_ONCE_BLOOD_LOSS] +
                    underWay.atOnce[AT_ONCE_FLUID_LOSS];
    for (int32_t i = 0; i < underWay.count; ++i)
        if (!isGain(underWay.items[i].fluid))
            running += static_cast<float>(underWay.items[i].rate * underWay.items[i].remaining * DT);
    const float carried = st.ADJUSTVL.value < 0.0f ? -st.ADJUSTVL.value * DT : 0.0f;
    const float first = initialBloodVolume > 0.0f ? initialBloodVolume : totalBloodVolume();
    Compartment compartments[16];
    const int n = compartmentsAboveFloors(compartments);
    float aboveFloors = 0.0f;
    for (int i = 0; i < n; ++i) aboveFloors += std::max(0.0f, *compartments[i].volume - compartments[i].floor);
    const float allowed = std::min(aboveFloors, totalBloodVolume() - MIN_BLOOD_VOLUME_FACTOR * first);
    return std::max(0.0f, allowed - running - carried);
}

// What a new gain may give now: up to MAX_BLOOD_VOLUME_FACTOR times the first blood volume, less
// the blood volume now and what every gain under way and at once will still give.
float UCVModel::gainCapacity() const {
    const StateData& st = stateData;
    auto pending = [](const ModelVariable<float>& rate, const ModelVariable<float>& remaining) {
        return remaining.value > 0.0f ? rate.value * remaining.value * DT : 0.0f;
    };
    float running = pending(st.VOLCRYSTALI, st.DURCRYSTALI) + pending(st.VOLCOLI, st.DURCOLI) +
                    pending(st.VOLPRBCI, st.DURPRBCI) + pending(st.VOLWBI, st.DURWBI);
    for (int32_t i = 0; i < underWay.count; ++i)
        if (isGain(underWay.items[i].fluid))
            running += static_cast<float>(underWay.items[i].rate * underWay.items[i].remaining * DT);
    float boluses = 0.0f;
    for (int slot : {AT_ONCE_CRYSTALLOID, AT_ONCE_COLLOID, AT_ONCE_PACKED_CELLS, AT_ONCE_WHOLE_BLOOD})
        boluses += underWay.atOnce[slot];
    const float first = initialBloodVolume > 0.0f ? initialBloodVolume : totalBloodVolume();
    return std::max(0.0f, MAX_BLOOD_VOLUME_FACTOR * first - totalBloodVolume() - running - boluses);
}

int UCVModel::fluidsUnderWay() const {
    const StateData& st = stateData;
    int n = underWay.count;
    for (const auto& [rate, remaining] : {std::pair{&st.VOLCRYSTALI, &st.DURCRYSTALI}, std::pair{&st.VOLCOLI, &st.DURCOLI},
                                          std::pair{&st.VOLPRBCI, &st.DURPRBCI}, std::pair{&st.VOLWBI, &st.DURWBI},
                                          std::pair{&st.VOLBL, &st.DURBL}, std::pair{&st.VOLFL, &st.DURFL}})
        n += remaining->value > 0.0f && rate->value > 0.0f ? 1 : 0;
    return n;
}

int UCVModel::restoreFluidsUnderWay(const FluidsUnderWay& in) {
    if (!isRunnableFluidsUnderWay(in)) return -1;
    underWay = in;
    return 0;
}

int UCVModel::administerFluid(int32_t kind, float volume, float durationMs) {
    CSLOG(CSLOG_INFO, kUCVFluidsSource) << "Fluid loss type " << kind << ", vol " << volume << ", duration " << durationMs;
    StateData& st = stateData;
    FluidPair pair{};
    switch (kind) {
        case UCV_FLUID_CRYSTALLOID:
            pair = {&st.VOLCRYSTALI, &st.DURCRYSTALI, &exactRemaining[0]};
            break;
        case UCV_FLUID_COLLOID:
            pair = {&st.VOLCOLI, &st.DURCOLI, &exactRemaining[1]};
            break;
        case UCV_FLUID_BLOOD_LOSS:
            pair = {&st.VOLBL, &st.DURBL, &exactRemaining[2]};
            break;
        case UCV_FLUID_FLUID_LOSS:
            pair = {&st.VOLFL, &st.DURFL, &exactRemaining[3]};
            break;
        case UCV_FLUID_PACKED_CELLS:
            pair = {&st.VOLPRBCI, &st.DURPRBCI, &exactRemaining[4]};
            break;
        case UCV_FLUID_WHOLE_BLOOD:
            pair = {&st.VOLWBI, &st.DURWBI, &exactRemaining[5]};
            break;
        default:
            return -1;
    }
    if (!(volume >= 0.0f) || !(durationMs >= 0.0f) || !(durationMs <= LONGEST_DURATION_MS)) {
        CS_ARGCHECK_TRACE(kUCVFluidsSource);
        return -1;
    }
    // A loss never takes more than the body can give with every loss under way; a gain never gives
    // more than it can hold with every gain under way.
    if (!isGain(kind) && volume > lossCapacity()) return UCV_FLUID_LOSS_BEYOND_CAPACITY;
    if (isGain(kind) && volume > gainCapacity()) return UCV_FLUID_GAIN_BEYOND_CAPACITY;
    if (volume == 0.0f) {
        // Ends every administration of its kind under way (the states run a rate of 0 over its
        // duration); what was given at once still arrives.
        int32_t kept = 0;
        for (int32_t i = 0; i < underWay.count; ++i)
            if (underWay.items[i].fluid != kind) underWay.items[kept++] = underWay.items[i];
        underWay.count = kept;
        return ucvSetFluidRate(pair, volume, durationMs);
    }
    // A gain or loss at once adds to what else of its kind arrives in the next sub-step.
    if (durationMs == 0.0f) {
        underWay.atOnce[bolusIndex(kind)] += volume;
        return 0;
    }
    // Every administration under way runs on beside a new one: it never takes another's place, so
    // gains (and losses) given together give (and take) their sum. The list is bounded; the states
    // hold the first of each kind.
    if (fluidsUnderWay() >= MAX_FLUIDS_UNDER_WAY) return UCV_FLUIDS_UNDER_WAY_FULL;
    if (!(pair.remaining->value > 0.0f && pair.rate->value > 0.0f)) return ucvSetFluidRate(pair, volume, durationMs);
    const double steps = fluidSubSteps(durationMs);
    underWay.items[underWay.count++] = FluidUnderWay{kind, fluidRate(volume, steps), steps};
    return 0;
}

namespace {

// The circulation model of a slot; null (argument trace) for a null or foreign slot.
UCVModel* circulationOf(ModelSlot* slot) {
    auto* ucv = slot == nullptr || slot->type != MODEL_UCV ? nullptr : dynamic_cast<UCVModel*>(slot->model);
    if (ucv == nullptr) {
        CS_ARGCHECK_TRACE(kUCVFluidsSource);
    }
    return ucv;
}

}  // namespace

int ucvCopyFluidsUnderWay(ModelSlot* slot, FluidsUnderWay* out) {
    UCVModel* ucv = circulationOf(slot);
    if (ucv == nullptr || out == nullptr) return -1;
    ucv->copyFluidsUnderWay(out);
    return 0;
}

int ucvRestoreFluidsUnderWay(ModelSlot* slot, const FluidsUnderWay* in) {
    UCVModel* ucv = circulationOf(slot);
    if (ucv == nullptr || in == nullptr) return -1;
    return ucv->restoreFluidsUnderWay(*in);
}

int ucvAdministerFluid(ModelSlot* slot, int32_t kind, float volume, float durationMs) {
    UCVModel* ucv = circulationOf(slot);
    if (ucv == nullptr) return -1;
    // The engine tick holds the patient mutex (recursive) for its whole run: taking it here
    // puts the new rate between two ticks, never inside one.
    utils::Mutex* mutex = slot->patient != nullptr ? slot->patient->mutex : nullptr;
    if (mutex != nullptr && mutex->lock() == 2) {
        return -1;
    }
    const int result = ucv->administerFluid(kind, volume, durationMs);
    if (mutex != nullptr) {
        mutex->unlock();
    }
    return result;
}

// F1-F4 (step B4 of the integration). Running administrations add their rates (losses
// subtract); with the input rates they form the fluid rate g that enters the extrathoracic veins.
// A part that cannot be taken because the veins sit at VETHV_MIN is carried in ADJUSTVL to the
// next sub-step; plasma likewise in ADJUSTPL at 0 ml. Plasma shares: crystalloid, colloid and
// fluid loss all plasma; blood loss (1 - HCT/100); packed cells 0.3; whole blood 0.6.
void UCVModel::integrateVenousVolumeAndFluids() {
    const InputData& in = inputData;
    StateData& st = stateData;
    auto running = [](const ModelVariable<float>& rate, const ModelVariable<float>& remaining) {
        return remaining.value > 0.0f ? rate.value : 0.0f;
    };
    // Gains and losses given at once arrive in this sub-step beside the running administrations,
    // and the further ones under way add their rates to the first of their kind.
    float further[AT_ONCE_SLOTS] = {};
    for (int32_t i = 0; i < underWay.count; ++i) further[bolusIndex(underWay.items[i].fluid)] += underWay.items[i].rate;
    const float* atOnce = underWay.atOnce;
    auto add = [&](FluidAtOnceSlot slot) { return further[slot] + atOnce[slot] / DT; };
    const float crystalloid = running(st.VOLCRYSTALI, st.DURCRYSTALI) + add(AT_ONCE_CRYSTALLOID);
    const float colloid = running(st.VOLCOLI, st.DURCOLI) + add(AT_ONCE_COLLOID);
    const float bloodLoss = running(st.VOLBL, st.DURBL) + add(AT_ONCE_BLOOD_LOSS);
    const float fluidLoss = running(st.VOLFL, st.DURFL) + add(AT_ONCE_FLUID_LOSS);
    const float packedCells = running(st.VOLPRBCI, st.DURPRBCI) + add(AT_ONCE_PACKED_CELLS);
    const float wholeBlood = running(st.VOLWBI, st.DURWBI) + add(AT_ONCE_WHOLE_BLOOD);
    for (float& b : underWay.atOnce) b = 0.0f;

    // F1-F2.
    const float administered = crystalloid + colloid - bloodLoss - fluidLoss + packedCells + wholeBlood;
    const float g = administered + in.CRYSTALI.value + in.COLI.value + in.PRBCI.value + in.WBI.value - in.BL.value -
                    in.FLUIDLOSS.value + st.ADJUSTVL.value - in.UBL.value;
    // F3.
    const float net = fPeripheralReturn - fVenousReturn;
    // The veins' floor is the higher of VETHV_MIN and the tenth of their unstressed volume the
    // step holds them at afterwards: a loss stopped at the lower one would be given back there.
    const float floor = veinFloor();
    // Compensated sum: what rounding to the veins' float drops in one sub-step is added in the
    // next, so a slow administration (a litre over days: under a thousandth of the volume's last
    // digit per sub-step) still reaches the veins whole.
    const float y = (net + g) * DT - venousRoundingCarry;
    const float v = st.VETHV.value + y;
    if (v >= floor) {
        venousRoundingCarry = (v - st.VETHV.value) - y;
        if (!std::isfinite(venousRoundingCarry)) venousRoundingCarry = 0.0f;
        st.VETHV.value = v;
        st.ADJUSTVL.value = 0.0f;
    } else {
        venousRoundingCarry = 0.0f;
        st.ADJUSTVL.value = g - ((floor - st.VETHV.value) / DT - net);
        st.VETHV.value = floor;
        takeCarriedLossAboveFloors();
    }
    // F4.
    const float h = 1.0f - st.HCT_S.value / 100.0f;
    const float administeredPlasma =
        crystalloid + colloid - h * bloodLoss - fluidLoss + 0.3f * packedCells + 0.6f * wholeBlood;
    const float p = administeredPlasma + in.CRYSTALI.value + in.COLI.value + 0.3f * in.PRBCI.value +
                    0.6f * in.WBI.value - h * in.BL.value - in.FLUIDLOSS.value + st.ADJUSTPL.value - h * in.UBL.value;
    // Compensated like the veins: only the fluids move the plasma, so nothing else would make up
    // what rounding drops.
    const float yp = p * DT - plasmaRoundingCarry;
    const float plasma = st.VPLASMA.value + yp;
    if (plasma >= 0.0f) {
        plasmaRoundingCarry = (plasma - st.VPLASMA.value) - yp;
        if (!std::isfinite(plasmaRoundingCarry)) plasmaRoundingCarry = 0.0f;
        st.VPLASMA.value = plasma;
        st.ADJUSTPL.value = 0.0f;
    } else {
        plasmaRoundingCarry = 0.0f;
        st.ADJUSTPL.value = p + st.VPLASMA.value / DT;
        st.VPLASMA.value = 0.0f;
    }
}

// A loss the veins cannot give at VETHV_MIN is taken from the other compartments, each in
// proportion to its volume above its floor, so that an accepted loss leaves the body whole.
// What the floors hold back stays carried in ADJUSTVL (gains never reach here).
void UCVModel::takeCarriedLossAboveFloors() {
    StateData& st = stateData;
    if (!(st.ADJUSTVL.value < 0.0f)) return;
    const float need = -st.ADJUSTVL.value * DT;
    Compartment compartments[16];
    const int n = compartmentsAboveFloors(compartments);
    float above = 0.0f;
    for (int i = 1; i < n; ++i) above += std::max(0.0f, *compartments[i].volume - compartments[i].floor);
    if (!(above > 0.0f)) return;
    const float share = std::min(1.0f, need / above);
    float taken = 0.0f;
    for (int i = 1; i < n; ++i) {
        const float part = share * std::max(0.0f, *compartments[i].volume - compartments[i].floor);
        *compartments[i].volume -= part;
        taken += part;
    }
    st.ADJUSTVL.value = std::min(0.0f, st.ADJUSTVL.value + taken / DT);
}

// F5. Each running administration counts one sub-step down and stops at 0. The count is kept
// exact beside the state: a state that no longer shows the exact count (written from outside, by
// a restored patient or the instructor, or put back after a non-finite tick) is taken as the new
// count. A further administration under way leaves the list once it has run its last sub-step.
void UCVModel::countDownFluids() {
    // Members rather than addresses: the table is built once, not on each of the 24 sub-steps.
    using Member = ModelVariable<float> StateData::*;
    struct Administration {
        Member rate;
        Member remaining;
    };
    static constexpr Administration kAdministrations[6] = {
        {&StateData::VOLCRYSTALI, &StateData::DURCRYSTALI}, {&StateData::VOLCOLI, &StateData::DURCOLI},
        {&StateData::VOLBL, &StateData::DURBL},             {&StateData::VOLFL, &StateData::DURFL},
        {&StateData::VOLPRBCI, &StateData::DURPRBCI},       {&StateData::VOLWBI, &StateData::DURWBI}};
    StateData& st = stateData;
    for (size_t i = 0; i < std::size(kAdministrations); ++i) {
        const Administration& a = kAdministrations[i];
        ModelVariable<float>& remaining = st.*a.remaining;
        double& exact = exactRemaining[i];
        if (remaining.value > 0.0f) {
            if (static_cast<float>(exact) != remaining.value) exact = remaining.value;
            exact -= 1.0;
            if (exact <= 0.0) {
                exact = 0.0;
                (st.*a.rate).value = 0.0f;
            }
            remaining.value = static_cast<float>(exact);
        } else {
            exact = 0.0;
        }
    }
    int32_t kept = 0;
    for (int32_t i = 0; i < underWay.count; ++i) {
        FluidUnderWay& g = underWay.items[i];
        g.remaining -= 1.0;
        if (g.remaining > 0.0) underWay.items[kept++] = g;
    }
    underWay.count = kept;
}

// V1-V3. Pump flow from its characteristic at the head across its cannulation; suction loses
// VAD_SUCTIONDROP of it; an almost empty LV gives none. The slow volume filter raises the low
// blood volume warning below 84 ml, also with the pump off.
void UCVModel::assistDevice() {
    const InputData& in = inputData;
    OutputData& out = outputData;
    float flow = 0.0f;
    const int type = in.VAD_TYPE.value;
    if (type >= 1 && type <= 3 && in.VAD_RPM.value > 0) {
        float h = 0.0f;
        switch (in.VAD_POSITION.value) {
            case 1:
                h = pPA - pRA;
                break;
            case 2:
                h = pPA - pRV;
                break;
            case 3:
                h = pITHA - pLA;
                break;
            case 5:
                h = pITHA - pRA;
                break;
            case 6:
            case 7:
                h = 0.0f;
                break;
            default:
                h = pITHA - pLV;
                break;
        }
        const PumpCurve& c = PUMP_CURVES[type - 1];
        const float n = static_cast<float>(in.VAD_RPM.value);
        const float r = c.r1 * n + c.r0;
        const float l = c.l1 * n + c.l0;
        flow = std::min((std::min(c.m * h + r, l) - h) / c.o, PUMP_FLOW_LIMIT);
        if (in.VAD_SUCTION.value) {
            flow *= 1.0f - in.VAD_SUCTIONDROP.value;
        }
        if (stateData.VLV.value <= flow * DT) {
            flow = 0.0f;
        }
    }
    out.FVAD.value = flow;
    out.EXT_FVAD.value = 0.99975f * out.EXT_FVAD.value + 0.00025f * flow;
    vadVolumeFilter = 0.0002f * stateData.VLV.value + 0.9998f * vadVolumeFilter;
    out.VAD_LOWBLOODVOL.value = vadVolumeFilter < 84.0f;
}

}  // namespace com_kelmo::model
