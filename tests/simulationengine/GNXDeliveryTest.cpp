// The GNX delivery and neck-traction components on an attached GNX engine, driven cycle by cycle
// with scripted contractions and the birthing mechanism following the commands.
#include "CSLog.h"
#include "GNXTestSupport.h"
#include "LogCapture.h"
#include "ORVASEGNXDeliveryCycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace gnxtest;

namespace {

// Reads the published output, not the component's internal state, so a loop that waits on it ends
// only once the release has reached the engine's parameters.
bool released(GNXRig& r) { return r.get("BABY_RELEASED") != 0.0f; }

// Counts only "write" rows whose value is exactly 1. Rows logged with procedure "max", such as the
// neck traction maxima, never add to the result, so a count of 1 means the item was logged once.
int countUsage(const std::vector<UsageRow>& rows, const char* item) {
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [item](const UsageRow& u) {
        return u.item == item && u.category == "BIRTHING" && u.value == 1.0f && u.procedure == "write";
    }));
}

// Drives a vertex labour with a requested shoulder dystocia to the dystocia itself; checks the
// turtle sign on the way.
void driveToShoulderDystocia(GNXRig& r) {
    // The deepest point is taken from the mechanism, not from the fetus's own position, because
    // the stop is a limit on the hardware. Both variables are filled by the predicate below and
    // checked after the loop.
    float maxStation = 0.0f, turtleStart = -1.0f;
    bool turtleSeen = false;
    // A fatal assertion in a helper leaves only the helper, not the test that called it. Callers
    // therefore check HasFatalFailure() right after the call; without that they would go on with a
    // fetus that never reached the dystocia.
    ASSERT_TRUE(r.runUntil(
        [&] {
            maxStation = std::max(maxStation, r.mechanism.station);
            // Latches the first cycle of the turtle sign only. Later cycles move the fetus back
            // up, so a station read then would say nothing about where the sign began.
            if (r.state().turtleSign && !turtleSeen) {
                turtleSeen = true;
                turtleStart = r.state().station;
                EXPECT_EQ(r.get("HW_LOWER_STATION"), 19.2f) << "the stop holds while the turtle sign starts";
            }
            return r.state().shoulderDystocia;
        },
        20000));
    EXPECT_TRUE(turtleSeen);
    EXPECT_GE(turtleStart, 18.7f);
    EXPECT_LE(turtleStart, 19.7f);
    EXPECT_LE(maxStation, 19.2f + 1e-4f) << "the mechanism never passes the dystocia stop";
    // The head retracted after the restitution: the turtle sign.
    EXPECT_LE(r.state().station, 17.1f);
    EXPECT_NEAR(r.state().rotation, 270.0f, 1.0f);
    EXPECT_EQ(r.events(1), (std::vector<Event>{{22, 1, -1}}));
    // The event is already out when the state flips, but the published dystocia outputs are
    // checked one cycle later.
    r.cycle();
    EXPECT_EQ(r.get("SHOULDER_DYSTOCIA_STATE"), 1.0f);
    EXPECT_EQ(r.get("HW_SHOULDERDYSTOCIA"), 1.0f);
    // The mechanism, one cycle behind the fetus's own position, stops a little short of 17.06.
    EXPECT_GE(r.mechanism.station, 17.06f);
    EXPECT_LE(r.mechanism.station, 17.2f);
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------------

TEST(GNXDeliveryHelpers, StationsAnglesPositionsAndLocks) {
    // For a vertex the scale has two parts. Up to mechanism 10 it is 0.8 * m - 3, so 8.75 gives 7
    // - 3 = 4; beyond that it is m - 5, so 12 gives 7. In these rows breech is m - 4 throughout,
    // and presentation 3 is unchanged. Each pair is checked both ways, so the two functions must
    // stay inverses of each other.
    const struct {
        int32_t presentation;
        float mechanism, clinical;
    } stations[] = {{1, 0.0f, -3.0f}, {1, 10.0f, 5.0f}, {1, 12.0f, 7.0f}, {1, 8.75f, 4.0f},
                    {2, 5.0f, 1.0f},  {2, 6.0f, 2.0f},  {2, 23.5f, 19.5f}, {3, 7.0f, 7.0f}};
    for (const auto& c : stations) {
        EXPECT_NEAR(mechanismToClinicalStation(c.presentation, c.mechanism), c.clinical, 1e-5f) << c.mechanism;
        EXPECT_NEAR(clinicalToMechanismStation(c.presentation, c.clinical), c.mechanism, 1e-5f) << c.clinical;
    }
    EXPECT_EQ(normalizeAngle(-90.0f), 270.0f);
    EXPECT_EQ(normalizeAngle(720.0f), 0.0f);
    // The difference is first minus second, wrapped to the short way round: 10 - 350 = -340
    // becomes 20. An exact half turn comes out as +180, not -180, which fixes the direction in the
    // ambiguous case.
    EXPECT_EQ(angleDifference(180.0f, 225.0f), -45.0f);
    EXPECT_EQ(angleDifference(10.0f, 350.0f), 20.0f);
    EXPECT_EQ(angleDifference(0.0f, 180.0f), 180.0f);
    // Each position covers 45 degrees centred on a multiple of 45, and its upper edge belongs to
    // it: 22.5 is still 0 and 22.6 is 1. Past 337.5 the code wraps to 0, and -10 is first brought
    // to 350. The breech codes are the same sectors shifted by 8.
    const struct {
        float angle;
        int32_t vertex;
    } positions[] = {{22.5f, 0}, {22.6f, 1}, {67.5f, 1}, {67.6f, 2}, {202.5f, 4}, {292.5f, 6}, {337.5f, 7}, {337.6f, 0},
                     {-10.0f, 0}};
    for (const auto& p : positions) {
        EXPECT_EQ(fetalPositionCode(1, p.angle), p.vertex) << p.angle;
        EXPECT_EQ(fetalPositionCode(2, p.angle), p.vertex + 8) << p.angle;
    }
    // Locks combine like bits, one per direction: 1 with 2 gives 3, both directions locked. A lock
    // that is already set survives whatever is added, as in 3 with 1.
    const int32_t locks[][3] = {{0, 0, 0}, {0, 2, 2}, {1, 0, 1}, {1, 1, 1}, {1, 2, 3}, {2, 1, 3}, {3, 1, 3}};
    for (const auto& l : locks) EXPECT_EQ(combineRotationLock(l[0], l[1]), l[2]) << l[0] << "," << l[1];
    // NaN must become 0 and values outside int32 must clamp, because converting such a float to an
    // integer directly is undefined behaviour in C++. Truncation drops the fraction toward zero,
    // -40.9 to -40, while rounding sends halves away from zero, 2.5 to 3.
    EXPECT_EQ(saturatingTruncate(std::nanf("")), 0);
    EXPECT_EQ(saturatingTruncate(3e9f), INT32_MAX);
    EXPECT_EQ(saturatingTruncate(-3e9f), INT32_MIN);
    EXPECT_EQ(saturatingTruncate(-40.9f), -40);
    EXPECT_EQ(saturatingRound(-3.6f), -4);
    EXPECT_EQ(saturatingRound(2.5f), 3);
}

TEST(GNXDeliveryHelpers, SettingsAndInitialAngles) {
    ORVAArray rows{};
    ASSERT_EQ(initORVAArrayOf<ChildBirthSetting>(&rows, 24, 2), 0);
    // FETAL_PRESENTATION is stored twice, 1.5 first and 1.0 last, so the result shows which row
    // wins. The slightly fractional values 0.4 and -0.4 show that integer settings are rounded;
    // both must end as 0.
    for (const ChildBirthSetting& s :
         {setting("DELIVERY_TYPE", 0.4f), setting("FETAL_PRESENTATION", 1.5f), setting("LB_ROTATION_TYPE", -0.4f),
          setting("LB_INITIAL_STATION", -1.0f), setting("CERVIX_TYPE", std::nanf("")),
          setting("FETAL_PRESENTATION", 1.0f)})
        rows.insert(&rows, -1, &s);
    DeliveryState s{};
    applyDeliverySettings(&s, &rows);
    EXPECT_EQ(s.deliveryType, 0);
    EXPECT_EQ(s.presentation, 2) << "the first row holds; 1.5 rounds away from zero";
    EXPECT_EQ(s.rotationType, 0);
    EXPECT_EQ(s.cervixType, 0) << "a stored NaN counts as absent";
    // The stored -1.0 comes back 0.04 higher. The same small offset shows in the vertex labour
    // test, which begins at clinical 0.04.
    EXPECT_FLOAT_EQ(s.initialStation, -0.96f);
    EXPECT_EQ(s.rotationScheme, nullptr) << "schemes are for a vertex only";
    // The lookup returns the caller's default, 7, when no name matches. The lower-case name finds
    // nothing although DELIVERY_TYPE is in the array.
    EXPECT_EQ(lookupDeliverySetting(&rows, "delivery_type", 7.0f), 7.0f) << "names compare exactly";
    freeORVAArray(&rows);

    // Vertex rotation type 0 along the canal: 225 up to clinical +1, 180 from +4, 270 past 18.7.
    DeliveryState v{};
    v.presentation = 1;
    v.rotationType = 0;
    v.rotationScheme = findRotationScheme(0);
    // Between the two ends the angle is interpolated over the station: clinical 2.5 is halfway
    // from +1 to +4, so the angle is halfway from 225 to 180, which is 202.5. The 18.7 row still
    // belongs to the 180 stretch.
    const struct {
        float clinical, angle;
    } along[] = {{0.0f, 225.0f}, {1.0f, 225.0f}, {2.5f, 202.5f}, {4.0f, 180.0f}, {18.7f, 180.0f}, {19.0f, 270.0f}};
    for (const auto& a : along) {
        // The initial angle is derived from progressStation, which is in mechanism units, so the
        // clinical table value has to be converted first.
        v.progressStation = clinicalToMechanismStation(1, a.clinical);
        EXPECT_NEAR(initialFetalAngle(&v), a.angle, 1e-3f) << a.clinical;
    }
    EXPECT_EQ(findRotationScheme(9), nullptr);
    v.rotationScheme = nullptr;
    v.rotationType = 10;
    EXPECT_EQ(initialFetalAngle(&v), 0.0f) << "type 10: display 180, mechanism 0";
    DeliveryState b{};
    b.presentation = 2;
    b.breechPosition = 3;  // display 315, sideways: +90
    EXPECT_EQ(initialFetalAngle(&b), 45.0f);
    LogCapture log;
    // An unknown breech position is not fatal: the angle falls back to 0 and the problem is
    // logged.
    b.breechPosition = 9;
    EXPECT_EQ(initialFetalAngle(&b), 0.0f);
    EXPECT_TRUE(log.contains("Unknown breech fetal position 9"));
}

TEST(GNXDeliveryHelpers, PostpartumAndCervixDilation) {
    DeliveryState s{};
    float in[GNX_DELIVERY_INPUT_COUNT] = {};
    float out[GNX_DELIVERY_OUTPUT_COUNT] = {};
    const GNXDeliveryHooks hooks{};
    // The cycle object refers to s, in and out, so the loops below change those in place and call
    // the functions again without building a new one.
    DeliveryCycle x{nullptr, s, in, out, &hooks};
    // The integer part, saturated, decides: 256 no longer wraps to "not postpartum".
    const struct {
        int32_t type;
        float flag;
        bool postpartum;
    } post[] = {{0, 0.0f, false}, {0, 0.9f, false}, {0, 1.0f, true},   {0, 256.0f, true}, {1, 3e12f, true},
                {0, -1.0f, true}, {1, std::nanf(""), false}, {4, 0.0f, true}, {2, 1.0f, false}, {5, 1.0f, false}};
    for (const auto& p : post) {
        s.deliveryType = p.type;
        in[DI_PATIENT_IN_POSTPARTUM] = p.flag;
        EXPECT_EQ(isPostpartum(x), p.postpartum) << p.type << " " << p.flag;
    }
    // The last row above left the flag at 1. Delivery type 0 would then count as postpartum in the
    // dilation checks that follow.
    in[DI_PATIENT_IN_POSTPARTUM] = 0.0f;
    // Dilation is a step function of the station, and each threshold belongs to the higher step: a
    // vertex at -2.6 has 5 cm, at -2.5 it has 6. Breech has its own thresholds, reaching 10 cm
    // only at 3.0, where 2.99 still gives 9. Presentation 3 has no table and yields "not
    // applicable".
    const struct {
        int32_t type, presentation;
        float station, cm;
    } cervix[] = {{0, 1, -2.6f, 5.0f},  {0, 1, -2.5f, 6.0f}, {0, 1, -1.5f, 7.0f}, {0, 1, -0.5f, 8.0f},
                  {0, 1, 0.5f, 9.0f},   {0, 1, 1.0f, 10.0f}, {0, 2, -2.0f, 7.0f}, {0, 2, 0.0f, 8.0f},
                  {0, 2, 2.99f, 9.0f},  {0, 2, 3.0f, 10.0f}, {0, 3, 0.0f, -99999.0f},
                  {0, 1, -99999.0f, -99999.0f},  // no station: not applicable
                  {2, 1, 0.0f, -99999.0f},       // types 1 to 3 keep "not applicable"
                  {4, 1, 0.0f, -99999.0f}};
    for (const auto& c : cervix) {
        s.deliveryType = c.type;
        s.presentation = c.presentation;
        out[DO_FETAL_STATION] = c.station;
        EXPECT_EQ(cervixDilationFromStation(x), c.cm) << c.type << "/" << c.presentation << " at " << c.station;
    }
    s.deliveryType = 0;
    s.presentation = 1;
    // A vertex at station 0 would read 8 cm, between the steps at -0.5 and 0.5. With the baby
    // delivered the same input must give "not applicable", so the delivered flag comes before the
    // table.
    out[DO_FETAL_STATION] = 0.0f;
    in[DI_BABY_DELIVERED] = 1.0f;
    EXPECT_EQ(cervixDilationFromStation(x), -99999.0f);
}

// ---- the labour step ------------------------------------------------------------------------

TEST(GNXDeliveryLabour, ContractionSpeechAndPause) {
    GNXRig r({setting("DELIVERY_TYPE", 1.0f)});  // a labour without the mechanics
    // The contraction inputs are set by hand in this test, so the rig's script must not drive them
    // as well.
    r.scripted = false;
    r.begin();
    EXPECT_FALSE(isGNXDeliveryMechanicsRun(r.delivery));
    EXPECT_EQ(r.get("HW_DELIVERY_MODE"), 2.0f);
    // A contraction window from minute 1.0 to 2.0 (margin 0.15 min), open at 70 s.
    r.set("CSTART_F", 1.0f);
    r.set("CEND_F", 2.0f);
    r.set("CAMPL_F", 40.0f);
    r.set("TLASP_F", 70.0f);
    LogCapture log;
    // The "New contraction starting" line counted below is a trace message, so component tracing
    // is switched on here and off again after the count.
    com_kelmo::setTraceFilter(com_kelmo::TRACE_SECOMPONENT, 0);
    // 34.5 is the lowest pressure that counts as a contraction and 34.4 just misses it. The dip in
    // the second cycle switches the outputs off, but it does not end the window: the remaining
    // time keeps counting down through it.
    const struct {
        float iup;
        float contraction;
    } pressures[] = {{34.5f, 1.0f}, {34.4f, 0.0f}, {60.0f, 1.0f}};
    for (const auto& p : pressures) {
        r.set("IUP_F", p.iup);
        r.cycle();
        EXPECT_EQ(r.get("HW_CONTRACTION"), p.contraction) << p.iup;
        EXPECT_EQ(r.get("HW_UA_SPEECH"), p.contraction) << p.iup;
    }
    // Remaining: 2.0*60 - 70 - 9 = 41 s at the opening, less the two later 0.1 s steps.
    EXPECT_NEAR(r.state().contractionRemaining, 40.8f, 1e-3f);
    // A new CSTART_F while the window stays open starts a new contraction.
    r.set("CSTART_F", 0.95f);
    r.cycle();
    EXPECT_NEAR(r.state().contractionRemaining, 41.0f, 1e-3f);
    EXPECT_EQ(log.count("New contraction starting, remaining time: 41"), 2);
    com_kelmo::setTraceFilter(0, 0);

    // PM at 3 mutes the mother, and for 10 s of patient time after it falls.
    r.set("PM", 3.0f);
    r.cycle();
    EXPECT_EQ(r.get("HW_UA_SPEECH"), 0.0f);
    EXPECT_EQ(r.get("HW_SNDID_BREATH_HEAD"), 0.0f);
    r.set("PM", 0.0f);
    // A cycle is 0.1 s of patient time, so 99 cycles make 9.9 s, just inside the 10 s of silence.
    // The two cycles after the check go past the limit without depending on which side of exactly
    // 10 s a rounded sum falls.
    for (int i = 0; i < 99; ++i) r.cycle();
    EXPECT_EQ(r.get("HW_UA_SPEECH"), 0.0f) << "9.9 s after PM fell";
    r.cycle();
    r.cycle();
    EXPECT_EQ(r.get("HW_UA_SPEECH"), 1.0f);
    EXPECT_EQ(r.get("HW_SNDID_BREATH_HEAD"), 3.0f);
    EXPECT_GT(r.get("TIME_IN_LABOR"), 0.1f);

    // A cycle that saw no tick of the patient's clock (late on a busy machine) is no pause: the
    // mother still speaks, and the next tick makes the time up.
    r.set("PATIENT_TIME", r.patientMs);
    stepGNXDeliveryRun(r.delivery);
    EXPECT_FALSE(r.state().paused);
    EXPECT_EQ(r.get("HW_UA_SPEECH"), 1.0f);
    const float before = r.state().timeInLabour;
    r.cycle();
    EXPECT_NEAR(r.state().timeInLabour - before, 0.1f, 1e-3f) << "the late tick's time is made up";
    // The patient paused (speed 0): the paused branch zeroes the hardware outputs, the mode is
    // still written.
    r.set("HW_DELIVERY_MODE", 0.0f);
    r.f.sep->speed.store(0.0f);
    r.cycle();
    EXPECT_TRUE(r.state().paused);
    EXPECT_EQ(r.get("HW_CONTRACTION"), 0.0f);
    EXPECT_EQ(r.get("HW_UA_SPEECH"), 0.0f);
    EXPECT_EQ(r.get("HW_DELIVERY_MODE"), 2.0f);
    r.f.sep->speed.store(1.0f);
    // Patient time going back does not run the labour backwards.
    const float labour = r.state().timeInLabour;
    r.set("PATIENT_TIME", r.patientMs - 5000.0f);
    stepGNXDeliveryRun(r.delivery);
    EXPECT_EQ(r.state().timeInLabour, labour);
    // A NaN from the instructor reads as 0.
    r.set("LB_DESCENT_RATE", std::nanf(""));
    r.cycle();
    // Reads the component's own input array rather than the parameter, because the NaN is replaced
    // on the way in; the labour step works with the cleaned value.
    EXPECT_EQ(getSEControlComponentInputValues(&r.delivery->io)[DI_LB_DESCENT_RATE], 0.0f);
}

TEST(GNXDeliveryLabour, DeliveryTypesWithoutMechanics) {
    // Only type 0 runs the birth mechanics. The other types still publish a mode, type + 1, and
    // set every fetal output to "not applicable". The station stops are put at -99 and 99, far
    // outside the stations used in these tests. Types 4 and 5 begin with the baby already
    // released.
    for (int type = 1; type <= 5; ++type) {
        GNXRig r({setting("DELIVERY_TYPE", float(type)), setting("FETAL_PRESENTATION", 1.0f)});
        r.begin();
        r.cycle();
        EXPECT_FALSE(isGNXDeliveryMechanicsRun(r.delivery)) << type;
        for (const char* alias : {"FETAL_STATION", "FETAL_DESCENT", "FETAL_ROTATION", "FETAL_POSITION",
                                  "LB_DESCENT_TIME", "CERVIX_DILATION"})
            EXPECT_EQ(r.get(alias), -99999.0f) << type << " " << alias;
        EXPECT_EQ(r.get("BABY_RELEASED"), type >= 4 ? 1.0f : 0.0f) << type;
        EXPECT_EQ(r.get("HW_DELIVERY_MODE"), float(type + 1));
        EXPECT_EQ(r.get("HW_UPPER_STATION"), -99.0f);
        EXPECT_EQ(r.get("HW_LOWER_STATION"), 99.0f);
    }
    // A failed settings load runs with zeroes: no presentation, no mechanics.
    GNXRig failed(vertexSettings());
    // The settings would select a vertex, so presentation 0 shows that none of them were applied
    // after the failed load.
    failed.w.loadResult = -1;
    failed.begin();
    EXPECT_FALSE(isGNXDeliveryMechanicsRun(failed.delivery));
    EXPECT_EQ(failed.state().presentation, 0);
}

TEST(GNXDeliveryLabour, BoggyUterusByCompressions) {
    struct Case {
        float effect;
        int compressions;
        bool resolved;
    };
    // The effect setting decides whether five compressions are enough. Both cases bring the uterus
    // to 1 % or less, which already ends the boggy hardware output, but only effect 1 also raises
    // the resolved event and flag. The firm output and the resolved state are therefore separate
    // conditions.
    for (const Case& c : {Case{1.0f, 5, true}, Case{2.0f, 5, false}}) {
        GNXRig r({setting("DELIVERY_TYPE", 4.0f)});  // postpartum from the start
        r.begin();
        r.set("UTERINE_STATE", 1.0f);
        r.set("UT_MASSAGE_EFF", c.effect);
        r.set("UBLM", 120.0f);
        r.cycle();
        EXPECT_EQ(r.get("HW_UTERUS_BOGGY"), 1.0f);
        EXPECT_EQ(r.get("HW_UBLM"), 120.0f);
        // Each compression is counted on the change from 0 to 1, so the input must drop to 0 for
        // one cycle before the next one counts. Five presses held for two cycles each give five
        // events and five usage rows, not ten.
        for (int k = 0; k < c.compressions; ++k) {
            r.set("HW_MANEUVER_UT_COMPRESSION", 1.0f);
            r.cycle();
            r.cycle();  // held: counted once
            EXPECT_EQ(r.get("UTERINE_COMPRESSION_MANEUVER"), 1.0f);
            r.set("HW_MANEUVER_UT_COMPRESSION", 0.0f);
            r.cycle();
            EXPECT_EQ(r.get("UTERINE_COMPRESSION_MANEUVER"), 0.0f);
        }
        EXPECT_EQ(countUsage(r.usage(), "UTERINECOMPRESSION"), c.compressions);
        // One event 19 is expected for each compression, and a single event 20 follows the last
        // one if the uterus was resolved.
        std::vector<Event> expected(size_t(c.compressions), Event{19, -1, -1});
        if (c.resolved) expected.push_back({20, -1, -1});
        EXPECT_EQ(r.events(expected.size()), expected) << c.effect;
        EXPECT_EQ(r.get("BOGGY_UTERUS_RESOLVED"), c.resolved ? 1.0f : 0.0f);
        EXPECT_EQ(r.get("HW_UTERUS_BOGGY"), 0.0f) << "at most 1 % left";
        if (!c.resolved) {
            EXPECT_LE(r.state().boggyValue, 0.01f);
            // 90 s of wall clock without a compression: back to 100 %.
            r.w.wallUs += 89000000;
            r.cycle();
            EXPECT_LE(r.state().boggyValue, 0.01f);
            r.w.wallUs += 2000000;
            r.cycle();
            EXPECT_EQ(r.state().boggyValue, 1.0f);
            EXPECT_EQ(r.get("HW_UTERUS_BOGGY"), 1.0f);
            // The instructor resolves it.
            r.set("RESOLVE_BOGGY_UT", 1.0f);
            r.cycle();
            EXPECT_EQ(r.get("BOGGY_UTERUS_RESOLVED"), 1.0f);
        }
    }
}

TEST(GNXDeliveryLabour, PatientPositionEvents) {
    GNXRig r({setting("DELIVERY_TYPE", 1.0f)});
    r.begin();
    r.set("PATIENT_POSITION", 2.0f);
    // The second cycle has the same position and must send nothing: the event goes out on a change
    // only and carries the new position and then the previous one. The position detected by the
    // hardware is passed to its own output and raises no event.
    r.cycle();
    r.cycle();
    r.set("PATIENT_POSITION", 5.7f);
    r.set("HW_PATIENT_POSITION", 4.0f);
    r.cycle();
    EXPECT_EQ(r.events(2), (std::vector<Event>{{18, 2, 0}, {18, 5, 2}})) << "values truncated toward zero";
    EXPECT_EQ(r.get("PATIENT_POSITION_DETECTED"), 4.0f);
    // Stopping resets the outputs and asks the mechanism to let go.
    ASSERT_EQ(endGNXDeliveryRun(r.delivery), 0);
    EXPECT_EQ(r.get("HW_RELEASE_BABY"), 1.0f);
    EXPECT_EQ(r.get("CERVIX_DILATION"), -99999.0f);
    EXPECT_EQ(r.get("HW_DELIVERY_MODE"), 0.0f);
}

// ---- birth mechanics ------------------------------------------------------------------------

TEST(GNXDeliveryMechanics, VertexLabourRotatesAndReleasesTheBaby) {
    GNXRig r(vertexSettings());
    r.set("LB_DESCENT_RATE", 3.0f);  // units per minute
    r.begin();
    ASSERT_TRUE(isGNXDeliveryMechanicsRun(r.delivery));
    EXPECT_NEAR(r.mechanism.station, 3.8f, 1e-4f) << "clinical 0.04";
    EXPECT_EQ(r.mechanism.rotation, 225.0f);
    EXPECT_EQ(r.get("FETAL_STATION"), -99999.0f);

    // Follow the fetus: internal rotation toward 180 only while descending between clinical +1
    // and +4, then restitution toward 270; the mechanism follows the commands.
    float minRotation = 360.0f, stationAtFirstTurn = -1.0f, stationAt180 = -1.0f, mechanismMin = 360.0f;
    bool turnedWhileStill = false;
    float previousRotation = r.state().rotation, previousStation = r.state().station;
    int lockDescentOneOutside = 0, outsideCycles = 0;
    ASSERT_TRUE(r.runUntil(
        [&] {
            const DeliveryState& s = r.state();
            // Only turns made before the internal rotation is done are examined. The restitution
            // that follows is a turn of its own and is not tied to descent.
            if (s.rotation != previousRotation && !s.internalRotationDone) {
                // The previous station is recorded because that is where the fetus stood when the
                // turn began; the current one already includes this cycle's descent.
                if (stationAtFirstTurn < 0.0f) stationAtFirstTurn = previousStation;
                if (s.station == previousStation) turnedWhileStill = true;
            }
            minRotation = std::min(minRotation, s.rotation);
            mechanismMin = std::min(mechanismMin, r.mechanism.rotation);
            if (stationAt180 < 0.0f && std::fabs(s.rotation - 180.0f) < 2.0f) stationAt180 = s.station;
            // The count starts after the first cycle, since before it the lock output has not been
            // written by a step. Both counters must end equal, which means that the lock was 1 in
            // each cycle outside a contraction.
            if (r.cycles > 0 && s.contractionRemaining == 0.0f) {
                ++outsideCycles;
                lockDescentOneOutside += r.get("HW_LOCK_DESCENT") == 1.0f;
            }
            previousRotation = s.rotation;
            previousStation = s.station;
            return released(r);
        },
        20000));
    EXPECT_GT(stationAtFirstTurn, clinicalToMechanismStation(1, 1.0f));
    EXPECT_FALSE(turnedWhileStill) << "the head turns only while it descends";
    EXPECT_NEAR(minRotation, 180.0f, 2.0f);
    EXPECT_NEAR(mechanismMin, 180.0f, 2.0f);
    EXPECT_GT(stationAt180, 7.0f);
    EXPECT_LE(stationAt180, clinicalToMechanismStation(1, 4.0f) + 0.5f);
    EXPECT_NEAR(r.state().rotation, 270.0f, 1.0f);
    // The mechanism is commanded from the fetus's own position, one cycle ahead of it: it stops
    // short by less than two cycles of restitution (22.5 degrees/s).
    EXPECT_NEAR(r.mechanism.rotation, 270.0f, 4.5f);
    EXPECT_EQ(lockDescentOneOutside, outsideCycles) << "between contractions the descent lock reads 1";
    EXPECT_FALSE(r.mechanism.gripped);

    r.cycle();
    EXPECT_EQ(r.events(1), (std::vector<Event>{{24, -1, -1}}));
    EXPECT_EQ(countUsage(r.usage(), "DELIVERY"), 1);
    EXPECT_EQ(r.get("FHR_HW_PROBE_SIGNAL_LOST"), 100.0f);
    EXPECT_EQ(r.get("HW_RELEASE_BABY"), 0.0f);
    EXPECT_EQ(r.get("LB_DESCENT_TIME"), 0.0f);
    EXPECT_EQ(r.get("CERVIX_DILATION"), 10.0f);
    // The published rotation is half a turn away from the mechanism's: 270 + 180 = 450, which is
    // 90. That falls in the sector centred on 90, hence position 2.
    EXPECT_EQ(r.get("FETAL_ROTATION"), 90.0f) << "270 in the mechanism's frame";
    EXPECT_EQ(r.get("FETAL_POSITION"), 2.0f);
    // The patient delivered: the fetal outputs are no longer applicable.
    r.set("BABY_DELIVERED", 1.0f);
    r.cycle();
    EXPECT_EQ(r.get("FETAL_STATION"), -99999.0f);
    EXPECT_EQ(r.get("CERVIX_DILATION"), -99999.0f);
    EXPECT_EQ(r.events().size(), 1u);
}

TEST(GNXDeliveryMechanics, NoDescentWithoutContractions) {
    GNXRig r(vertexSettings());
    r.set("LB_DESCENT_RATE", 60.0f);
    r.contractions.amplitude = 5.0f;  // below the window's threshold: no contraction
    r.begin();
    const float start = r.mechanism.station;
    // 300 cycles are 30 s, in which a rate of 60 units per minute moves the plan by about 30
    // units. The fetus must not move at all, so the planned progress and the real station are kept
    // as separate values.
    for (int i = 0; i < 300; ++i) r.cycle();
    EXPECT_EQ(r.mechanism.station, start);
    EXPECT_EQ(r.state().station, start);
    EXPECT_EQ(r.get("HW_LOCK_DESCENT"), 1.0f);
    EXPECT_GT(r.state().progressStation, start + 20.0f) << "the plan runs on";
    EXPECT_EQ(r.get("LB_DESCENT_TIME"), 0.0f) << "the plan is past the delivery station";
}

TEST(GNXDeliveryMechanics, PausedLabour) {
    GNXRig p(vertexSettings());
    p.set("LB_DESCENT_RATE", 3.0f);
    p.begin();
    // Waits for a contraction, because outside one the fetus would not descend anyway and a zero
    // descent rate would prove nothing about the pause.
    p.runUntil([&] { return p.state().contractionRemaining > 0.0f; }, 2000);
    // LABOR_PAUSED stops the descent and the plan only. It differs from the paused patient further
    // down: the step still runs in full and goes on publishing the fetal station.
    p.set("LABOR_PAUSED", 1.0f);
    const float progress = p.state().progressStation;
    for (int i = 0; i < 50; ++i) {
        p.cycle();
        EXPECT_EQ(p.get("HW_DESCENT_RATE"), 0.0f);
    }
    EXPECT_EQ(p.state().progressStation, progress);
    EXPECT_NE(p.get("FETAL_STATION"), -99999.0f) << "outputs are still written";
    // Frozen patient time alone (late ticks) is no pause and warns nothing; the paused patient
    // (speed 0) warns once, not once per cycle.
    LogCapture log;
    for (int i = 0; i < 5; ++i) stepGNXDeliveryRun(p.delivery);
    EXPECT_EQ(log.count("Delivery control: SCE is paused..."), 0);
    p.f.sep->speed.store(0.0f);
    for (int i = 0; i < 5; ++i) stepGNXDeliveryRun(p.delivery);
    EXPECT_EQ(log.count("Delivery control: SCE is paused..."), 1);
}

TEST(GNXDeliveryMechanics, ShoulderDystociaThroughTheTurtleSignResolvedByMcRoberts) {
    GNXRig r(vertexSettings());
    r.set("LB_DESCENT_RATE", 3.0f);
    r.set("SHOULDER_DYSTOCIA", 1.0f);
    r.set("SD_RESOLUTION_TYPE", 1.0f);
    r.begin();
    LogCapture log;
    com_kelmo::setTraceFilter(com_kelmo::TRACE_SECOMPONENT, 0);
    driveToShoulderDystocia(r);
    com_kelmo::setTraceFilter(0, 0);
    if (HasFatalFailure()) return;
    EXPECT_EQ(log.count("Turtle sign starting"), 1);
    EXPECT_EQ(log.count("Restitution rotation completed."), 1);
    EXPECT_EQ(log.count("Turtle sign completed"), 1);
    // The restitution finishes while the turtle sign is under way, and after a restitution the
    // baby is normally released. During the turtle sign that release must be held back, or the
    // dystocia would be skipped.
    EXPECT_EQ(log.count("releasing the baby now that the restitution is done"), 0) << "not during the turtle sign";
    EXPECT_EQ(r.get("HW_UPPER_STATION"), 15.1f);
    EXPECT_EQ(r.get("HW_LOCK_ROTATION"), 3.0f) << "type 1 locks both directions";
    EXPECT_EQ(r.get("BABY_RELEASED"), 0.0f);

    r.set("HW_MANEUVER_MCR", 1.0f);
    ASSERT_TRUE(r.runUntil([&] { return released(r); }, 100));
    // The order matters: dystocia on, manoeuvre reported, dystocia off, delivery. The manoeuvre
    // has to be reported before the state it resolves is cleared.
    EXPECT_EQ(r.events(4), (std::vector<Event>{{22, 1, -1}, {16, -1, 1}, {22, 0, -1}, {24, -1, -1}}));
    EXPECT_EQ(countUsage(r.usage(), "MCROBERT_MANOEUVER"), 1);
    EXPECT_EQ(countUsage(r.usage(), "DELIVERY"), 1);
    EXPECT_EQ(r.get("MCROBERT_MANEUVER"), 1.0f);
    EXPECT_EQ(r.get("SHOULDER_DYSTOCIA_STATE"), 0.0f);
    EXPECT_EQ(r.get("FHR_HW_PROBE_SIGNAL_LOST"), 100.0f);
}

TEST(GNXDeliveryMechanics, DystociaTypesThatOnlyThePosteriorArmEnds) {
    // The two types differ in the upper stop and in the locked direction. Both must ignore
    // McRoberts and suprapubic pressure, although these are still detected, reported and logged.
    const struct {
        float type;
        float upper;
    } cases[] = {{3.0f, 15.1f}, {5.0f, -99.0f}};
    for (const auto& c : cases) {
        GNXRig r(vertexSettings());
        r.set("LB_DESCENT_RATE", 3.0f);
        r.set("SHOULDER_DYSTOCIA", 1.0f);
        r.set("SD_RESOLUTION_TYPE", c.type);
        r.begin();
        driveToShoulderDystocia(r);
        if (HasFatalFailure()) return;
        EXPECT_EQ(r.get("HW_UPPER_STATION"), c.upper) << c.type;
        // Reference 270 (above 180): type 3 locks direction 2, type 5 direction 1.
        EXPECT_EQ(r.get("HW_LOCK_ROTATION"), c.type == 3.0f ? 2.0f : 1.0f) << c.type;
        // McRoberts held on counts once; again only after it was let go. Suprapubic pressure too.
        r.set("HW_MANEUVER_MCR", 1.0f);
        // Five held cycles give one event 16. After one cycle at 0 the next press gives a second,
        // which is why the usage log must show two McRoberts rows but only one for suprapubic
        // pressure.
        for (int i = 0; i < 5; ++i) r.cycle();
        r.set("HW_MANEUVER_MCR", 0.0f);
        r.cycle();
        r.set("HW_MANEUVER_MCR", 1.0f);
        r.set("HW_MANEUVER_SUPRAPUBIC", 1.0f);
        for (int i = 0; i < 5; ++i) r.cycle();
        EXPECT_TRUE(r.state().shoulderDystocia) << "neither manoeuvre resolves type " << c.type;
        EXPECT_EQ(r.get("SUPRAPUBIC_MANEUVER"), 1.0f);
        r.set("EXTRACT_POSTERIOR_ARM", 1.0f);
        ASSERT_TRUE(r.runUntil([&] { return released(r); }, 100));
        // In one step suprapubic pressure is looked at before McRoberts.
        EXPECT_EQ(r.events(7), (std::vector<Event>{{22, 1, -1},
                                                   {16, -1, 1},
                                                   {14, -1, -1},
                                                   {16, -1, 1},
                                                   {25, -1, -1},
                                                   {22, 0, -1},
                                                   {24, -1, -1}}))
            << c.type;
        EXPECT_EQ(countUsage(r.usage(), "MCROBERT_MANOEUVER"), 2);
        EXPECT_EQ(countUsage(r.usage(), "SUPRAPUBIC_PRESSURE"), 1);
        EXPECT_EQ(r.get("EXTRACT_POST_ARM_MANEUVER"), 1.0f);
    }
}

TEST(GNXDeliveryMechanics, ArrestedLabourResolvedByTraction) {
    GNXRig r(vertexSettings(-2.0f));
    r.set("LB_DESCENT_RATE", 3.0f);
    r.set("ARRESTED_LABOR", 1.0f);
    // The arrest station is given on the clinical scale: (0 + 3) / 0.8 = 3.75. The labour starts
    // higher up, at about -2, so the fetus has to descend into the arrest.
    r.set("AL_STATION", 0.0f);  // mechanism 3.75
    r.set("AL_TRACTION_EFF", 1.0f);
    r.set("AL_TRACTION_VALUE", 30.0f);
    r.begin();
    ASSERT_TRUE(r.runUntil([&] { return r.state().arrestedLabour; }, 20000));
    EXPECT_GE(r.state().station, 3.75f);
    EXPECT_LT(r.state().station, 4.25f + 1e-4f) << "held at the arrest station + 0.5";
    EXPECT_EQ(r.events(1), (std::vector<Event>{{23, 1, -1}}));
    // Two more contractions without traction: the fetus stays.
    const float arrested = r.mechanism.station;
    // 2400 cycles are 240 s of patient time. The small tolerance leaves room for the mechanism,
    // which follows the fetus one cycle behind.
    for (int i = 0; i < 2400; ++i) r.cycle();
    EXPECT_NEAR(r.mechanism.station, arrested, 0.02f);
    EXPECT_EQ(r.get("ARRESTED_LABOR_STATE"), 1.0f);

    // Pull with the contractions, 40 to 41 N (varied, so the cut-off never applies).
    int pulls = 0;
    ASSERT_TRUE(r.runUntil(
        [&] {
            const bool contraction = r.state().contractionRemaining > 0.0f;
            // The force switches between 40 and 41 from cycle to cycle. A constant pull would
            // count as unchanged, and 600 such samples make the neck traction component zero the
            // sensor.
            r.set("HW_NECK_TRACTION", contraction ? 40.0f + float(++pulls % 2) : 0.0f);
            return released(r);
        },
        6000));
    // Event 21 carries the pull and the force that was needed, 40 and 30. It comes once, before
    // the arrest is cleared, although the pull is repeated over many cycles.
    EXPECT_EQ(r.events(4), (std::vector<Event>{{23, 1, -1}, {21, 40, 30}, {23, 0, -1}, {24, -1, -1}}));
    EXPECT_GE(mechanismToClinicalStation(1, r.state().station), 4.0f);
    EXPECT_EQ(r.get("TRACTION_MANEUVER"), 1.0f);
    EXPECT_EQ(r.get("ARRESTED_LABOR_STATE"), 0.0f);
    // Twenty cycles are the 2000 ms for which the manoeuvre is shown. The average is still above 0
    // then, so the display ends by time and not because the pull has gone.
    for (int i = 0; i < 20; ++i) r.cycle();
    EXPECT_EQ(r.get("TRACTION_MANEUVER"), 0.0f) << "shown for 2000 ms";
    EXPECT_GT(r.get("NECKT_AVERAGE"), 0.0f);
    EXPECT_EQ(countUsage(r.usage(), "DELIVERY"), 1);
}

TEST(GNXDeliveryMechanics, TractionBelowTheNeededForceDecaysAndStops) {
    GNXRig r(vertexSettings(-2.0f));
    r.set("LB_DESCENT_RATE", 3.0f);
    r.set("ARRESTED_LABOR", 1.0f);
    r.set("AL_STATION", 0.0f);
    r.set("AL_TRACTION_EFF", 1.0f);
    r.set("AL_TRACTION_VALUE", 30.0f);
    r.begin();
    ASSERT_TRUE(r.runUntil([&] { return r.state().arrestedLabour; }, 20000));
    // Starts the pull inside a contraction with more than 1.5 s left, so that it does not begin
    // just as the window closes.
    ASSERT_TRUE(r.runUntil([&] { return r.state().contractionRemaining > 1.5f; }, 2000));
    // Enough force for a moment, then too little: the effect decays by 1 per second of patient time.
    r.set("HW_NECK_TRACTION", 35.0f);
    ASSERT_TRUE(r.runUntil([&] { return r.state().tractionEffect == 1.0f; }, 20));
    r.set("HW_NECK_TRACTION", 10.0f);
    // The needed force is compared with the average, which is renewed only every fifth sample, so
    // it takes some cycles for the weaker pull to show. The decay is measured from that point.
    ASSERT_TRUE(r.runUntil([&] { return r.get("NECKT_AVERAGE") < 30.0f; }, 20));
    const float before = r.state().tractionEffect;
    // Five cycles are 0.5 s, so the effect falls by 0.5. The max covers an effect that was already
    // below that, as it stops at 0 and never goes negative. Ten more cycles make 1.5 s in all,
    // enough to use up even a full effect of 1.
    for (int i = 0; i < 5; ++i) r.cycle();
    EXPECT_NEAR(r.state().tractionEffect, std::max(0.0f, before - 0.5f), 1e-4f);
    for (int i = 0; i < 10; ++i) r.cycle();
    EXPECT_EQ(r.state().tractionEffect, 0.0f);
    const float stopped = r.state().station;
    for (int i = 0; i < 20; ++i) r.cycle();
    EXPECT_NEAR(r.state().station, stopped, 1e-4f) << "no traction effect: the fetus stops";
    EXPECT_TRUE(r.state().arrestedLabour);
}

TEST(GNXDeliveryMechanics, BreechHasNoComplicationsAndReleasesAt23_5) {
    GNXRig r({setting("DELIVERY_TYPE", 0.0f), setting("FETAL_PRESENTATION", 2.0f),
              setting("LB_BREECH_POSITION", 0.0f), setting("LB_INITIAL_STATION", 0.0f)});
    r.set("LB_DESCENT_RATE", 6.0f);
    // Both complications are requested on purpose, with an arrest station the breech passes on its
    // way. The predicate checks in each cycle that none of the states is entered.
    r.set("SHOULDER_DYSTOCIA", 1.0f);
    r.set("ARRESTED_LABOR", 1.0f);
    r.set("AL_STATION", 0.0f);
    r.begin();
    ASSERT_TRUE(isGNXDeliveryMechanicsRun(r.delivery));
    EXPECT_EQ(r.mechanism.rotation, 315.0f) << "breech position 0: display 45, mechanism -90";
    float deepest = 0.0f;
    ASSERT_TRUE(r.runUntil(
        [&] {
            deepest = std::max(deepest, r.state().station);
            EXPECT_FALSE(r.state().shoulderDystocia || r.state().arrestedLabour || r.state().turtleSign);
            return released(r);
        },
        20000));
    // 23.5 is in mechanism units; for a breech that is clinical 19.5.
    EXPECT_GE(deepest, 23.5f);
    r.cycle();
    EXPECT_EQ(r.events(1), (std::vector<Event>{{24, -1, -1}}));
}

TEST(GNXDeliveryMechanics, ManualReleaseWaitsForTheGrip) {
    GNXRig r(vertexSettings());
    r.set("LB_DESCENT_RATE", 3.0f);
    r.begin();
    r.mechanism.limits.releaseSeconds = 1.0f;  // a slow grip: the request stands for ten cycles
    for (int i = 0; i < 20; ++i) r.cycle();
    r.set("MANUAL_RELEASE_BABY", 1.0f);
    r.cycle();
    // The request to let go and the report of the release are separate. The request stays at 1
    // while the mechanism grips, and only when the grip has opened does BABY_RELEASED rise and the
    // request fall. A manual release is reported as event 26, not as the 24 of a normal delivery.
    EXPECT_EQ(r.get("HW_RELEASE_BABY"), 1.0f);
    EXPECT_EQ(r.get("BABY_RELEASED"), 0.0f) << "the mechanism still grips";
    ASSERT_TRUE(r.runUntil([&] { return released(r); }, 30));
    EXPECT_EQ(r.events(1), (std::vector<Event>{{26, -1, -1}}));
    EXPECT_EQ(r.get("HW_RELEASE_BABY"), 0.0f);
}

// ---- neck traction --------------------------------------------------------------------------

TEST(GNXNeckTraction, SamplesPublishesAndCutsOffAfterAMinute) {
    GNXRig r(vertexSettings());
    r.scripted = false;
    SEControlComponent* neck = r.neck;
    EXPECT_EQ(neck->kind.code, 515);
    EXPECT_EQ(neck->io.inputs.sepIds.size(), 2u);
    EXPECT_EQ(neck->io.outputs.sepIds.size(), 3u);
    // One call is one sample: force and patient time are set first, then the component pass and
    // the step run. The time must move by 100 ms with each call, because a step with an unchanged
    // clock takes no sample.
    auto sample = [&](float force) {
        r.set("HW_NECK_TRACTION", force);
        r.patientMs += 100.0f;
        r.set("PATIENT_TIME", r.patientMs);
        runSEControlComponentArrayPass(&r.f.engine->componentArray);
        stepGNXNeckTraction(neck, &r.sampler);
    };
    // Idle: an unchanged 0 writes nothing.
    r.set("NECKT_CLOCK", -5.0f);
    sample(0.0f);
    EXPECT_EQ(r.get("NECKT_CLOCK"), -5.0f);
    // The first change is published as 0, the next samples carry the force.
    sample(300.0f);
    EXPECT_EQ(r.get("NECKT_FORCE"), 0.0f);
    EXPECT_EQ(r.get("NECKT_CLOCK"), std::trunc(r.patientMs / 100.0f));
    sample(300.0f);
    // 300 is above the range and is limited to 254. The value 255 is kept for the cut-off, so a
    // strong pull can never be mistaken for it.
    EXPECT_EQ(r.get("NECKT_FORCE"), 254.0f) << "255 marks only the cut-off";
    // Patient time standing still: no sample, no write.
    r.set("NECKT_FORCE", -1.0f);
    runSEControlComponentArrayPass(&r.f.engine->componentArray);
    stepGNXNeckTraction(neck, &r.sampler);
    EXPECT_EQ(r.get("NECKT_FORCE"), -1.0f);
    // 50 N held: the 600th unchanged sample after the change (60 s of patient time) cuts off.
    LogCapture log;
    // Going from 300 to 50 is a change and restarts the count of unchanged samples. The limit of
    // 700 in the loop only keeps the test from running forever if the cut-off does not come.
    sample(50.0f);
    const float changedAt = r.patientMs;
    int samples = 0;
    while (r.get("NECKT_FORCE") != 255.0f && samples < 700) {
        sample(50.0f);
        ++samples;
    }
    EXPECT_EQ(samples, 600);
    EXPECT_NEAR(r.patientMs - changedAt, 60000.0f, 1.0f);
    // The component writes 0 into its own sensor parameter at the cut-off. It then treats the
    // force as idle, so the 255 stays visible until a new force arrives.
    EXPECT_EQ(r.get("HW_NECK_TRACTION"), 0.0f);
    EXPECT_EQ(r.get("NECKT_AVERAGE"), 0.0f);
    EXPECT_EQ(log.count("Neck Traction force set to zero due to prolonged force (50 N) applied for 60 sec"), 1);
    // Idle again: the zeroed sensor is not published; the next change reads 0 first.
    sample(0.0f);
    EXPECT_EQ(r.get("NECKT_FORCE"), 255.0f);
    sample(20.0f);
    EXPECT_EQ(r.get("NECKT_FORCE"), 0.0f);
    sample(20.0f);
    EXPECT_EQ(r.get("NECKT_FORCE"), 20.0f);
    // The run maximum went to the usage log once per new maximum.
    std::vector<float> maxima;
    for (const UsageRow& u : r.usage())
        if (u.procedure == "max" && u.item == "MAX_NECKTRACTION" && u.category == "BIRTHING") maxima.push_back(u.value);
    // The single row also shows what is not a maximum: the later 50 and 20 are lower than 254, and
    // the 255 of the cut-off is not logged as a force.
    EXPECT_EQ(maxima, std::vector<float>{254.0f});
}

TEST(GNXNeckTraction, AveragesEveryFifthSampleAndRoundsForces) {
    GNXRig r(vertexSettings());
    r.scripted = false;
    auto sample = [&](float force) {
        r.set("HW_NECK_TRACTION", force);
        r.patientMs += 100.0f;
        r.set("PATIENT_TIME", r.patientMs);
        runSEControlComponentArrayPass(&r.f.engine->componentArray);
        stepGNXNeckTraction(r.neck, &r.sampler);
    };
    // The average covers separate groups of five samples and keeps its last value in between, so
    // 30 stands until the tenth sample. It uses the rounded force and not the published one: the
    // first 10 is published as 0 but still counts as 10.
    const struct {
        float force;
        float published;
        float average;
    } steps[] = {
        {10.0f, 0.0f, 0.0f},  {20.0f, 20.0f, 0.0f}, {30.0f, 30.0f, 0.0f}, {40.0f, 40.0f, 0.0f},
        {50.4f, 50.0f, 30.0f},                                            // (10+20+30+40+50)/5
        {-3.6f, 0.0f, 30.0f},                                             // rounds to -4, counts as 0
        {0.6f, 1.0f, 30.0f},  {0.0f, 0.0f, 30.0f},  {0.0f, 0.0f, 30.0f},  // window: 0, 1, 0, 0
        {2.0f, 2.0f, 0.0f},                                               // (0+1+0+0+2)/5 = 0.6: below 1
    };
    int k = 0;
    for (const auto& s : steps) {
        sample(s.force);
        EXPECT_EQ(r.get("NECKT_FORCE"), s.published) << "sample " << k;
        EXPECT_EQ(r.get("NECKT_AVERAGE"), s.average) << "sample " << k;
        ++k;
    }
}

TEST(GNXModule, DeliveryAndNeckTractionJoinTheGNXModuleInOrder) {
    GNXRig r(vertexSettings());
    SEControlComponentArray* array = &r.f.engine->componentArray;
    SEControlComponent* gnx = findSEControlComponent(array, "GNX Controls");
    ASSERT_NE(gnx, nullptr);
    EXPECT_EQ(r.delivery->kind.code, 514);
    EXPECT_STREQ(r.delivery->kind.name, "GNX Delivery Controls");
    EXPECT_EQ(r.delivery->io.inputs.sepIds.size(), 49u);
    EXPECT_EQ(r.delivery->io.outputs.sepIds.size(), 41u);
    // The two components must follow the GNX controls directly and in this order, so their ids are
    // checked relative to that component and not as fixed numbers.
    EXPECT_EQ(r.delivery->id, gnx->id + 1);
    EXPECT_EQ(r.neck->id, gnx->id + 2);
    EXPECT_EQ(r.get("HW_NECK_TRACTION"), 0.0f);
    // Without a component the event cannot be sent, and the function reports -1 instead of using
    // the null pointer.
    EXPECT_EQ(sendDeliveryEvent(nullptr, 24, -1, -1), -1);
    // The thread stopped by the rig reset the outputs: the mechanism is asked to let go.
    EXPECT_EQ(r.get("HW_RELEASE_BABY"), 1.0f);
}

