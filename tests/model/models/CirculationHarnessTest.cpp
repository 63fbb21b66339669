// The circulation with cardiovascular control, myocardial oxygen and thermodilution, beating in
// sinus rhythm: what a clinician would check of a resting adult, a bleed, fluids and a
// thermodilution measurement. Time is driven tick by tick (12 ms), never by the clock.
#include "CirculationTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace com_kelmo::model;
using circulationtest::CirculationHarness;

namespace {

TEST(CirculationHarnessProbe, Prints) {
    circulationtest::initLibraryOnce();
    CirculationHarness h;
    for (int s = 0; s < 120; s += 5) {
        h.run(5.0f);
        const auto& o = h.ucv.outputData;
        std::printf("t=%3d HR=%.1f MAP=%.1f SBP=%.1f DBP=%.1f CO=%.2f CVP=%.1f PA=%.1f/%.1f V=%.1f HCT=%.1f CII=%.2f SART=%.2f VUV=%.0f SV=%.1f PPM=%d/%d\n",
                    s + 5, h.hr, o.MAP.value, o.SBP.value, o.DBP.value, o.COPM.value, o.CVP.value, o.SPAP.value,
                    o.DPAP.value, h.ucv.totalBloodVolume(), o.HCT.value, h.mob.outputData.CII.value,
                    h.pdcc.outputData.SART.value, h.pdcc.outputData.VUV.value, o.COPM.value * 1000 / h.hr,
                    o.SBPPM.value, o.DBPPM.value);
    }
}

}  // namespace
