// Ten simulated minutes of the standard adult compared bit for bit with a recorded run. The
// recording holds a digest of every value of the model, current and exchange blocks after every
// tick (one digest per 500 ticks, so a difference is placed within 6 s), and at the end every
// output and state of every model by name with its exact bits. Any change to the engine or to a
// model that alters a single bit of any value on any tick fails here; a change meant to alter the
// physiology records a new reference:
//   PELLAMAR_RECORD_REFERENCE=1 models_tests --gtest_filter='StandardAdultReference.*'
// The run is fixed: the beat-duration cache starts empty, the random generator is seeded as a patient start seeds it, and at 4, 6 and
// 8 minutes the outside writes an inspired oxygen fraction, forces a heart rate and releases it,
// so the override paths of the tick are part of the record.
#include "ECGBeatAmplitude.h"
#include "IdentifierIndex.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"
#include "UCVModel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace com_kelmo::model;

#ifndef PELLAMAR_MODELS_TEST_DATA
#error "PELLAMAR_MODELS_TEST_DATA names the folder of the recorded references"
#endif

namespace {

constexpr int kTicks = 50000;       // ten minutes of 12 ms ticks
constexpr int kDigestEvery = 500;   // ticks per recorded digest
constexpr int kMinute = 5000;

const std::string kReferencePath = std::string(PELLAMAR_MODELS_TEST_DATA) + "/standard_adult_10min.ref";

struct Recording {
    std::vector<uint64_t> digests;                  // one per kDigestEvery ticks
    std::map<std::string, uint32_t> finalValues;    // "MODEL.group.NAME" -> float bits
};

// FNV-1a over 32-bit words.
void fold(uint64_t* h, const float* values, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        *h ^= std::bit_cast<uint32_t>(values[i]);
        *h *= 0x100000001b3ull;
    }
}

// Through the patient interface, as an instructor's write arrives.
void setOutside(PatientPhysiology* p, int32_t index, float v, int32_t flag) {
    uint32_t code = getIdentifierBlockCode(index);
    ValueBatch batch{1, &code, nullptr, &v, &flag};
    EXPECT_EQ(writePatientValuesAllBlocks(p, &batch), 0) << index;
}

Recording runStandardAdult() {
    Recording r;
    setUcvBeatSourceFunctions(nullptr);
    const ModelCatalog catalog = *getPhysiologyModelCatalog();
    orvaSrand(0);
    // The beat durations are cached for the whole process by the first rate seen in each bucket,
    // so earlier tests of this program would otherwise decide some of this run's beat timings.
    clearBeatDurationCache();
    PatientPhysiology* p = createPatientWithDefaults(0);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return r;
    ModelEngine* engine = new ModelEngine(p, &catalog);
    p->engine = engine;  // released with the patient
    engine->buildModels();
    engine->initializeAllModels();
    uint64_t h = 0xcbf29ce484222325ull;
    for (int t = 0; t < kTicks; ++t) {
        if (t == 4 * kMinute) setOutside(p, idx::FIO2, 50.0f, CHANGE_CHANGED);
        if (t == 6 * kMinute) setOutside(p, idx::HR, 110.0f, CHANGE_FORCED);
        if (t == 8 * kMinute) setOutside(p, idx::HR, std::bit_cast<float>(0xFFFFFFFFu), CHANGE_FORCED);
        engine->runTick();
        fold(&h, p->model.value, PATIENT_VALUE_COUNT);
        fold(&h, p->current.value, PATIENT_VALUE_COUNT);
        fold(&h, p->exchange.value, PATIENT_VALUE_COUNT);
        if ((t + 1) % kDigestEvery == 0) {
            r.digests.push_back(h);
            h = 0xcbf29ce484222325ull;
        }
    }
    for (BaseModel* m : engine->getModels()) {
        const std::pair<const char*, ModelDataGroup*> groups[] = {
            {"out", m->getOutputData()}, {"state", m->getStateData()}, {"in", m->getInputData()}};
        for (const auto& [groupName, g] : groups) {
            if (g == nullptr) continue;
            std::vector<ModelData*> vars;
            g->listData(&vars);
            for (ModelData* v : vars) {
                float x = 0.0f;
                v->getAsFloat(&x);
                r.finalValues[std::string(m->getName()) + "." + groupName + "." + v->getName()] =
                    std::bit_cast<uint32_t>(x);
            }
        }
    }
    destroyPatient(p);
    setUcvBeatSourceFunctions(nullptr);
    return r;
}

void write(const Recording& r, const std::string& path) {
    std::ofstream out(path);
    for (uint64_t d : r.digests) {
        char line[32];
        std::snprintf(line, sizeof line, "D %016llx\n", static_cast<unsigned long long>(d));
        out << line;
    }
    for (const auto& [name, bits] : r.finalValues) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", bits);
        out << "V " << name << ' ' << hex << ' ' << std::bit_cast<float>(bits) << '\n';
    }
}

bool read(const std::string& path, Recording* r) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        if (kind == "D") {
            std::string hex;
            s >> hex;
            r->digests.push_back(std::stoull(hex, nullptr, 16));
        } else if (kind == "V") {
            std::string name, hex;
            s >> name >> hex;
            r->finalValues[name] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        }
    }
    return true;
}

TEST(StandardAdultReference, TenMinutesMatchTheRecordedRunBitForBit) {
    modeltest::initLibraryOnce();
    const Recording now = runStandardAdult();
    ASSERT_EQ(now.digests.size(), static_cast<size_t>(kTicks / kDigestEvery));
    if (std::getenv("PELLAMAR_RECORD_REFERENCE") != nullptr) {
        write(now, kReferencePath);
        GTEST_SKIP() << "reference recorded to " << kReferencePath;
    }
    Recording ref;
    ASSERT_TRUE(read(kReferencePath, &ref)) << "no reference at " << kReferencePath;
    ASSERT_EQ(ref.digests.size(), now.digests.size());
    ASSERT_GT(ref.finalValues.size(), 500u);  // every model's variables, not a truncated file
    for (size_t i = 0; i < ref.digests.size(); ++i) {
        if (ref.digests[i] != now.digests[i]) {
            ADD_FAILURE() << "the patient's values first differ between " << i * kDigestEvery * 0.012 << " s and "
                          << (i + 1) * kDigestEvery * 0.012 << " s";
            break;
        }
    }
    EXPECT_EQ(now.finalValues.size(), ref.finalValues.size());
    int differing = 0;
    for (const auto& [name, bits] : ref.finalValues) {
        auto it = now.finalValues.find(name);
        if (it == now.finalValues.end()) {
            ADD_FAILURE() << name << " is missing";
            continue;
        }
        if (it->second != bits && ++differing <= 20) {
            ADD_FAILURE() << name << ": " << std::bit_cast<float>(it->second) << " instead of "
                          << std::bit_cast<float>(bits);
        }
    }
    EXPECT_EQ(differing, 0);
}

// The comparison itself must see a change: one flipped low bit of one value changes the digest.
TEST(StandardAdultReference, DigestSeesOneFlippedBit) {
    float a[3] = {1.0f, 2.0f, 3.0f};
    float b[3] = {1.0f, std::bit_cast<float>(std::bit_cast<uint32_t>(2.0f) ^ 1u), 3.0f};
    uint64_t ha = 0xcbf29ce484222325ull, hb = ha;
    fold(&ha, a, 3);
    fold(&hb, b, 3);
    EXPECT_NE(ha, hb);
}

}  // namespace
