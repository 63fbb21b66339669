# Unity builds: each target compiles its sources in batches, one compiler run a batch, which
# about halves the work of a clean build (the headers, and the templates they instantiate, are
# compiled once a batch, not once a file). -DCMAKE_UNITY_BUILD=OFF builds file by file.
#
# A batch is one translation unit: names with internal linkage (anonymous namespaces, statics)
# of its files meet. The files below declare such names that another file of their target also
# declares, or that would be ambiguous beside another file's; they are compiled on their own.
# (A test file keeps its helpers in a namespace named after the file for the same reason.) The
# two calibration CProperties.cpp define one class name each for their own library, and
# StandardAdultBench.cpp replaces the global operator new (inlined into the files beside it, GCC
# takes it for a mismatched delete).
# A new file joins a batch: if the build then reports a redefinition or an ambiguous name inside
# a unity_*_cxx.cxx, give the file distinct names or add it here.
set(PELLAMAR_UNITY_ALONE
    DAVOZAdaptor/ORVACoreServiceDAVOZAdaptor.cpp
    base/Scheduler.cpp
    bench/model/models/MaternalFetalBench.cpp
    bench/model/models/ModelsBench.cpp
    bench/model/models/StandardAdultBench.cpp
    bench/scenarioengine/ScenarioExecutionBench.cpp
    calibration/defib/CProperties.cpp
    calibration/monitor/CProperties.cpp
    coredatamanager/ORVACSAppDrugCommands.cpp
    coredatamanager/ORVACSAppServiceAgent.cpp
    coredatamanager/ORVACoreDataPatientOps.cpp
    coredatamanager/ORVADataSubscription.cpp
    coredatamanager/ORVAPatientDataController.cpp
    coredatamanager/ORVARequestRefusals.cpp
    coreservice/ORVAApplicationProtocolMessages.cpp
    coreservice/ORVACoreServicePlugins.cpp
    coreservice/ORVAInterServiceProtocol.cpp
    coreservice/ORVAProtocolAgent.cpp
    datacrossbar/ORVADataXBarFlowControl.cpp
    datacrossbar/ORVADataXBarNetwork.cpp
    datacrossbar/ORVADataXBarTxRxAgent.cpp
    datacrossbar/ORVAPhy.cpp
    model/DrugSet.cpp
    model/models/CRECGModel.cpp
    model/models/DRGModel.cpp
    model/models/UCVHeart.cpp
    model/models/UCVLines.cpp
    model/models/UCVModel.cpp
    scenarioengine/ScenarioEventConversion.cpp
    scenarioengine/ScenarioExecution.cpp
    simulationengine/controls/ORVASECPRControl.cpp
    simulationengine/controls/ORVASEDorvicEntrance.cpp
    simulationengine/controls/ORVASEDorvicEyeControl.cpp
    simulationengine/controls/ORVASEDorvicSoundControl.cpp
    simulationengine/controls/ORVASEDorvicXControl.cpp
    simulationengine/controls/ORVASEGNXDelivery.cpp
    simulationengine/controls/ORVASEGNXNeckTraction.cpp
    simulationengine/controls/ORVASENeedleChestTubeControl.cpp
    simulationengine/controls/ORVASEPassThroughControls.cpp
    simulationengine/controls/ORVASEPulseControl.cpp
    simulationengine/controls/ORVASEQUDActiveControl.cpp
    simulationengine/controls/ORVASESelviControls.cpp
    simulationengine/controls/ORVASESoundControl.cpp
    tests/calibration/dialogs/VantrelWindowsTest.cpp
    tests/calibration/monitor/VantrelDialogsTest.cpp
    tests/coreservice/ORVACoreServicePluginsTest.cpp
    tests/coreservice/ORVACoreServiceTest.cpp
    tests/scenarioengine/ScenarioEngineGatewayTest.cpp
    tests/scenarioengine/ScenarioEventConversionTest.cpp
    tests/scenarioengine/ScenarioProtocolTest.cpp
    tests/scenarioengine/ScenarioStatementsTest.cpp
    tests/system/DeliveryPrioritySystemTest.cpp
    tests/system/EditionModulesSystemTest.cpp
    tests/system/EngineAttachSystemTest.cpp
    tests/system/InstructorLogCoverageSystemTest.cpp
    tests/system/PatientResetSpeedSystemTest.cpp
    tests/system/RhmFloodSystemTest.cpp
    tests/system/SubscriptionPeriodSystemTest.cpp
    tests/system/VariableRangeSweepSystemTest.cpp
)
foreach(_file IN LISTS PELLAMAR_UNITY_ALONE)
    # Folders this configuration leaves out have no sources to mark.
    if((_file MATCHES "^bench/" AND NOT (PELLAMAR_BUILD_BENCH AND benchmark_FOUND))
       OR (_file MATCHES "^tests/" AND NOT PELLAMAR_BUILD_TESTS))
        continue()
    endif()
    # The folder whose CMakeLists.txt makes the target: the nearest one above the file.
    get_filename_component(_dir "${PROJECT_SOURCE_DIR}/${_file}" DIRECTORY)
    while(NOT EXISTS "${_dir}/CMakeLists.txt")
        get_filename_component(_dir "${_dir}" DIRECTORY)
    endwhile()
    set_source_files_properties("${PROJECT_SOURCE_DIR}/${_file}" DIRECTORY "${_dir}"
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
