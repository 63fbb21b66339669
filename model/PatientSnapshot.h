// Records of a patient's saved state: the drug state of one drug (snapshots, stored patients and
// the database's saved drug states use the same item), one stored patient variable, and the
// patient snapshot with its capture, restore and save functions.
#pragma once

#include "DrugTypes.h"
#include "FluidsUnderWay.h"
#include "PatientRecords.h"

#include <cstdint>
#include <type_traits>

#include "ORVAArray.h"
#include "Scheduler.h"

namespace com_kelmo::model {

struct PatientPhysiology;

constexpr int32_t SNAPSHOT_VALUE_COUNT = 1227;  // every identifier index of a patient

// A running patient frozen for a later restore: the current block, the exchange change flags and
// the PK states of the drugs with an effect level above 1e-8, with the scheduler's status, and
// the fluids under way that the values do not show.
struct PatientSnapshot {
    int32_t reserved;                 // 0
    SchedulerStatus schedulerStatus;  // the patient scheduler's, when the snapshot was taken
    float values[SNAPSHOT_VALUE_COUNT];
    int32_t flags[SNAPSHOT_VALUE_COUNT];
    ORVAArray drugStates;  // PKDrugState items
    int32_t patientType;   // type of the patient it was taken from; only that type restores it
    FluidsUnderWay fluids;  // none without a circulation
};

// Log source "patient". Null without a scheduler, or when the drug states cannot be collected
// (no PK model).
PatientSnapshot* createPatientSnapshot(PatientPhysiology* patient);
int freePatientSnapshot(PatientSnapshot* snapshot);
// out := the accumulated scheduled time in seconds.
int getSnapshotTime(const PatientSnapshot* snapshot, float* out);
// Puts the snapshot's values, flags and drug states back into the patient (the LA and CTG blocks
// and the hardware-driven identifiers keep their live values; the snapshot's values of the
// latter are overwritten in place), sets both lung models back to type 0 and lets the next tick
// re-initialise every model. The OR of the PK results, or -1 when a lung model is missing.
// The fluids under way become the snapshot's: those given after it end with the restore.
// A snapshot of another patient type, with a change flag outside 0..2, a value that is not
// finite or fluids under way no circulation runs (isRunnableFluidsUnderWay) is refused whole (-1,
// one WARNING) and the patient is left as it was.
int restorePatientSnapshot(PatientPhysiology* patient, PatientSnapshot* snapshot);
// Whether the identifier is one of the hardware-driven values a restore leaves as the patient
// has them (the newest written, taken by the models or not).
bool isHardwareDrivenIdentifier(int32_t index);
// Appends a PKDrugState per drug with an effect level above 1e-8 to drugSink, then a
// ProfileVariable {external name, exchange value, change flag} per identifier stored with the
// patient to valueSink. -1 at once when the drug states cannot be collected.
int savePatient(PatientPhysiology* patient, ORVAArray* drugSink, ORVAArray* valueSink);

}  // namespace com_kelmo::model
