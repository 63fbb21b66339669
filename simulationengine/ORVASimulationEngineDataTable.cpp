// The SE data table in its required row order (the order in which the simulation-engine patient
// registers its items) and the alias table that ties SE items to built-in data identifiers.
// Generated table; keep the row order of the SE data table.
#include "ORVASimulationEngineDataIdentifier.h"

// clang-format off
SEDataItem g_seDataTable[SE_DATA_ITEM_COUNT] = {
    {144, "MAP", nullptr},  // row 0
    {0, "ABP_SYNC", nullptr},  // row 1
    {1, "ECGLL", nullptr},  // row 2
    {3, "ECGLA", nullptr},  // row 3
    {2, "ECGRA", nullptr},  // row 4
    {4, "ECGC", nullptr},  // row 5
    {5, "EYEBML", nullptr},  // row 6
    {6, "EYEBMR", nullptr},  // row 7
    {7, "EYESBSPD", nullptr},  // row 8
    {8, "EYESPDL", nullptr},  // row 9
    {9, "EYESPDR", nullptr},  // row 10
    {10, "EYESPDML", nullptr},  // row 11
    {11, "EYESPDMR", nullptr},  // row 12
    {14, "SAO2", nullptr},  // row 13
    {15, "RR", nullptr},  // row 14
    {16, "VTN", nullptr},  // row 15
    {17, "BLOCKADE", nullptr},  // row 16
    {18, "DROOPY_EYE_LID_LEFT", nullptr},  // row 17
    {19, "DROOPY_EYE_LID_RIGHT", nullptr},  // row 18
    {26, "EYESBRIGHT", nullptr},  // row 19
    {20, "PUPIL_DIAMETER_LEFT", nullptr},  // row 20
    {21, "PUPIL_DIAMETER_RIGHT", nullptr},  // row 21
    {22, "REACTIVE_PUPILS_LEFT", nullptr},  // row 22
    {23, "REACTIVE_PUPILS_RIGHT", nullptr},  // row 23
    {24, "LIGHT_REACTIVITY_SPEED_LEFT", nullptr},  // row 24
    {25, "LIGHT_REACTIVITY_SPEED_RIGHT", nullptr},  // row 25
    {27, "TONGUE", nullptr},  // row 26
    {28, "LARYN", nullptr},  // row 27
    {29, "PHAROCC", nullptr},  // row 28
    {30, "BRONCHOCCL", nullptr},  // row 29
    {31, "BRONCHOCCR", nullptr},  // row 30
    {32, "RUAEFF", nullptr},  // row 31
    {33, "RESBREFFL", nullptr},  // row 32
    {34, "RESBREFFR", nullptr},  // row 33
    {35, "PTH", nullptr},  // row 34
    {36, "UAOBST", nullptr},  // row 35
    {37, "SNDID_HEART", nullptr},  // row 36
    {38, "SNDVOL_HEART", nullptr},  // row 37
    {39, "SNDID_STRIDOR", nullptr},  // row 38
    {40, "SNDVOL_STRIDOR", nullptr},  // row 39
    {41, "SNDID_BOWELLU", nullptr},  // row 40
    {42, "SNDVOL_BOWELLU", nullptr},  // row 41
    {43, "SNDID_BOWELLL", nullptr},  // row 42
    {44, "SNDVOL_BOWELLL", nullptr},  // row 43
    {45, "SNDID_BOWELRU", nullptr},  // row 44
    {46, "SNDVOL_BOWELRU", nullptr},  // row 45
    {47, "SNDID_BOWELRL", nullptr},  // row 46
    {48, "SNDVOL_BOWELRL", nullptr},  // row 47
    {49, "SNDID_BREATHLU", nullptr},  // row 48
    {50, "SNDVOL_BREATHLU", nullptr},  // row 49
    {51, "SNDID_BREATHLL", nullptr},  // row 50
    {52, "SNDVOL_BREATHLL", nullptr},  // row 51
    {53, "SNDID_BREATHRU", nullptr},  // row 52
    {54, "SNDVOL_BREATHRU", nullptr},  // row 53
    {55, "SNDID_BREATHRL", nullptr},  // row 54
    {56, "SNDVOL_BREATHRL", nullptr},  // row 55
    {57, "SNDID_BREATH", nullptr},  // row 56
    {58, "SNDVOL_BREATH", nullptr},  // row 57
    {59, "SNDID_BREATH_HEAD", nullptr},  // row 58
    {61, "SNDID_SPEECH", nullptr},  // row 59
    {60, "SNDID_VOICE", nullptr},  // row 60
    {62, "SNDVOL_SPEECHVOICE", nullptr},  // row 61
    {63, "NEONATE_SOUNDS", nullptr},  // row 62
    {64, "NEONATE_SOUNDS_VOL", nullptr},  // row 63
    {65, "NEONATE_SOUNDS_ENABLED", nullptr},  // row 64
    {66, "UA_SCRIPT_SOUND", nullptr},  // row 65
    {67, "SNDID_HR_AORTIC", nullptr},  // row 66
    {68, "SNDID_HR_AORTIC_VOL", nullptr},  // row 67
    {69, "SNDID_HR_PULMONIC", nullptr},  // row 68
    {70, "SNDID_HR_PULMONIC_VOL", nullptr},  // row 69
    {71, "SNDID_HR_TRICUSPID", nullptr},  // row 70
    {72, "SNDID_HR_TRICUSPID_VOL", nullptr},  // row 71
    {73, "SNDID_HR_MITRAL", nullptr},  // row 72
    {74, "SNDID_HR_MITRAL_VOL", nullptr},  // row 73
    {76, "SNDID_HR_FETAL_VOL", nullptr},  // row 74
    {77, "SNDID_HR_FETAL_LOC", nullptr},  // row 75
    {78, "SNDID_BR_POS_UL", nullptr},  // row 76
    {79, "SNDID_BR_POS_UL_VOL", nullptr},  // row 77
    {80, "SNDID_BR_POS_LL", nullptr},  // row 78
    {81, "SNDID_BR_POS_LL_VOL", nullptr},  // row 79
    {82, "SNDID_BR_POS_UR", nullptr},  // row 80
    {83, "SNDID_BR_POS_UR_VOL", nullptr},  // row 81
    {84, "SNDID_BR_POS_LR", nullptr},  // row 82
    {85, "SNDID_BR_POS_LR_VOL", nullptr},  // row 83
    {86, "SNDID_BR_ANT_UL", nullptr},  // row 84
    {87, "SNDID_BR_ANT_UL_VOL", nullptr},  // row 85
    {88, "SNDID_BR_ANT_LL", nullptr},  // row 86
    {89, "SNDID_BR_ANT_LL_VOL", nullptr},  // row 87
    {90, "SNDID_BR_ANT_UR", nullptr},  // row 88
    {91, "SNDID_BR_ANT_UR_VOL", nullptr},  // row 89
    {92, "SNDID_BR_ANT_LR", nullptr},  // row 90
    {93, "SNDID_BR_ANT_LR_VOL", nullptr},  // row 91
    {94, "SNDID_BR_BRONC_LEFT", nullptr},  // row 92
    {95, "SNDID_BR_BRONC_LEFT_VOL", nullptr},  // row 93
    {96, "SNDID_BR_BRONC_RIGHT", nullptr},  // row 94
    {97, "SNDID_BR_BRONC_RIGHT_VOL", nullptr},  // row 95
    {98, "FN", nullptr},  // row 96
    {214, "MEDICS", nullptr},  // row 97
    {99, "PULEN_POPLITEAL_L", nullptr},  // row 98
    {100, "PULEN_POPLITEAL_R", nullptr},  // row 99
    {101, "PULDEF_POPLITEAL", nullptr},  // row 100
    {102, "PULDEF_POPLITEAL_L", nullptr},  // row 101
    {103, "PULDEF_POPLITEAL_R", nullptr},  // row 102
    {104, "PULEN_TIBIAL_L", nullptr},  // row 103
    {105, "PULEN_TIBIAL_R", nullptr},  // row 104
    {106, "PULDEF_TIBIAL", nullptr},  // row 105
    {107, "PULDEF_TIBIAL_L", nullptr},  // row 106
    {108, "PULDEF_TIBIAL_R", nullptr},  // row 107
    {109, "PULEN_PEDAL_L", nullptr},  // row 108
    {110, "PULEN_PEDAL_R", nullptr},  // row 109
    {111, "PULDEF_PEDAL", nullptr},  // row 110
    {112, "PULDEF_PEDAL_L", nullptr},  // row 111
    {113, "PULDEF_PEDAL_R", nullptr},  // row 112
    {114, "PULSTR_PEDAL_L", nullptr},  // row 113
    {115, "PULSTR_PEDAL_R", nullptr},  // row 114
    {116, "PULEN_FEMORAL_L", nullptr},  // row 115
    {117, "PULEN_FEMORAL_R", nullptr},  // row 116
    {118, "PULDEF_FEMORAL", nullptr},  // row 117
    {119, "PULDEF_FEMORAL_L", nullptr},  // row 118
    {120, "PULDEF_FEMORAL_R", nullptr},  // row 119
    {121, "PULEN_RADIAL_L", nullptr},  // row 120
    {122, "PULEN_RADIAL_R", nullptr},  // row 121
    {123, "PULDEF_RADIAL", nullptr},  // row 122
    {124, "PULDEF_RADIAL_L", nullptr},  // row 123
    {125, "PULDEF_RADIAL_R", nullptr},  // row 124
    {126, "PULSTR_RADIAL_L", nullptr},  // row 125
    {127, "PULSTR_RADIAL_R", nullptr},  // row 126
    {128, "PULEN_BRACHIAL_L", nullptr},  // row 127
    {129, "PULEN_BRACHIAL_R", nullptr},  // row 128
    {130, "PULDEF_BRACHIAL", nullptr},  // row 129
    {131, "PULDEF_BRACHIAL_L", nullptr},  // row 130
    {132, "PULDEF_BRACHIAL_R", nullptr},  // row 131
    {133, "PULSTR_BRACHIAL_L", nullptr},  // row 132
    {134, "PULSTR_BRACHIAL_R", nullptr},  // row 133
    {135, "PULEN_CAROTID", nullptr},  // row 134
    {245, "PULSTR_CAROTID", nullptr},  // row 135
    {136, "PULDEF_CAROTID", nullptr},  // row 136
    {137, "SBP", nullptr},  // row 137
    {138, "DBP", nullptr},  // row 138
    {140, "NEEDLEENL", nullptr},  // row 139
    {141, "NEEDLEENR", nullptr},  // row 140
    {142, "CTFLL", nullptr},  // row 141
    {143, "CTFLR", nullptr},  // row 142
    {145, "FLUSH", nullptr},  // row 143
    {146, "HEMEN_CH1", nullptr},  // row 144
    {147, "HEMEN_CH2", nullptr},  // row 145
    {148, "HEMTYPE_CH1", nullptr},  // row 146
    {149, "HEMTYPE_CH2", nullptr},  // row 147
    {150, "HEMSIZE_CH1", nullptr},  // row 148
    {151, "HEMSIZE_CH2", nullptr},  // row 149
    {152, "HEMLOC_CH1", nullptr},  // row 150
    {153, "HEMLOC_CH2", nullptr},  // row 151
    {154, "FAL", nullptr},  // row 152
    {155, "FAR", nullptr},  // row 153
    {156, "FESBL", nullptr},  // row 154
    {157, "FESBR", nullptr},  // row 155
    {158, "ETCO2", nullptr},  // row 156
    {159, "CO2EN", nullptr},  // row 157
    {163, "TIN", nullptr},  // row 158
    {160, "VAL", nullptr},  // row 159
    {161, "VAR", nullptr},  // row 160
    {162, "FRC", nullptr},  // row 161
    {209, "VIPLL", nullptr},  // row 162
    {210, "VIPLR", nullptr},  // row 163
    {211, "BL", nullptr},  // row 164
    {212, "HEMCTRL_CH1", nullptr},  // row 165
    {213, "HEMCTRL_CH2", nullptr},  // row 166
    {215, "PACING", nullptr},  // row 167
    {216, "PACINGCURRENT", nullptr},  // row 168
    {217, "PACINGRATE", nullptr},  // row 169
    {218, "DEFIB", nullptr},  // row 170
    {219, "BATTERY", nullptr},  // row 171
    {221, "BATTERY_B", nullptr},  // row 172
    {220, "POWERSTATE", nullptr},  // row 173
    {222, "SYSTEM_SHUTDOWN", nullptr},  // row 174
    {223, "SPO2PROBE", nullptr},  // row 175
    {224, "SPHINCTER", nullptr},  // row 176
    {225, "CONVULSIONS", nullptr},  // row 177
    {226, "PATIENTGENDER", nullptr},  // row 178
    {227, "BATTERY_FETUS", nullptr},  // row 179
    {228, "POWERSTATE_FETUS", nullptr},  // row 180
    {229, "PCC", nullptr},  // row 181
    {230, "PM", nullptr},  // row 182
    {231, "INTUBATION", nullptr},  // row 183
    {232, "PULDETECT_POPLITEAL_L", nullptr},  // row 184
    {233, "PULDETECT_POPLITEAL_R", nullptr},  // row 185
    {234, "PULDETECT_TIBIAL_L", nullptr},  // row 186
    {235, "PULDETECT_TIBIAL_R", nullptr},  // row 187
    {236, "PULDETECT_PEDAL_L", nullptr},  // row 188
    {237, "PULDETECT_PEDAL_R", nullptr},  // row 189
    {238, "PULDETECT_FEMORAL_L", nullptr},  // row 190
    {239, "PULDETECT_FEMORAL_R", nullptr},  // row 191
    {240, "PULDETECT_RADIAL_L", nullptr},  // row 192
    {241, "PULDETECT_RADIAL_R", nullptr},  // row 193
    {242, "PULDETECT_BRACHIAL_L", nullptr},  // row 194
    {243, "PULDETECT_BRACHIAL_R", nullptr},  // row 195
    {244, "PULDETECT_CAROTID", nullptr},  // row 196
    {246, "CUFFL", nullptr},  // row 197
    {247, "CUFFR", nullptr},  // row 198
    {139, "PULSE_INTENSITY", nullptr},  // row 199
    {248, "NEEDLESTATEL", nullptr},  // row 200
    {249, "NEEDLESTATER", nullptr},  // row 201
    {250, "CHESTTUBEL", nullptr},  // row 202
    {251, "CHESTTUBER", nullptr},  // row 203
    {164, "MSEIZURES", nullptr},  // row 204
    {165, "TEETH_BRK_THRESHOLD", nullptr},  // row 205
    {166, "TEETH_BROKEN", nullptr},  // row 206
    {252, "NECKT_FORCE", nullptr},  // row 207
    {253, "NECKT_CLOCK", nullptr},  // row 208
    {254, "NECKT_AVERAGE", nullptr},  // row 209
    {167, "PATIENT_TIME", nullptr},  // row 210
    {255, "LB_DESCENT_TIME", nullptr},  // row 211
    {168, "LB_DESCENT_RATE", nullptr},  // row 212
    {256, "TIME_IN_LABOR", nullptr},  // row 213
    {169, "BABY_DELIVERED", nullptr},  // row 214
    {170, "PATIENT_IN_POSTPARTUM", nullptr},  // row 215
    {171, "LABOR_PAUSED", nullptr},  // row 216
    {172, "SHOULDER_DYSTOCIA", nullptr},  // row 217
    {173, "SD_RESOLUTION_TYPE", nullptr},  // row 218
    {174, "SD_TURTLESIGN", nullptr},  // row 219
    {175, "ARRESTED_LABOR", nullptr},  // row 220
    {176, "AL_STATION", nullptr},  // row 221
    {177, "AL_TRACTION_EFF", nullptr},  // row 222
    {178, "AL_TRACTION_VALUE", nullptr},  // row 223
    {185, "TLASP_F", nullptr},  // row 224
    {186, "CSTART_F", nullptr},  // row 225
    {187, "CEND_F", nullptr},  // row 226
    {188, "CAMPL_F", nullptr},  // row 227
    {189, "IUP_F", nullptr},  // row 228
    {257, "FETAL_STATION", nullptr},  // row 229
    {258, "FETAL_DESCENT", nullptr},  // row 230
    {260, "FETAL_POSITION", nullptr},  // row 231
    {259, "FETAL_ROTATION", nullptr},  // row 232
    {261, "CERVIX_DILATION", nullptr},  // row 233
    {262, "DELIVERY_WARNING", nullptr},  // row 234
    {263, "BABY_RELEASED", nullptr},  // row 235
    {264, "FHR_HW_PROBE_SIGNAL_LOST", nullptr},  // row 236
    {265, "PATIENT_POSITION_DETECTED", nullptr},  // row 237
    {266, "SUPRAPUBIC_MANEUVER", nullptr},  // row 238
    {267, "ZAVANELLI_MANEUVER", nullptr},  // row 239
    {268, "EXTRACT_POST_ARM_MANEUVER", nullptr},  // row 240
    {269, "MCROBERT_MANEUVER", nullptr},  // row 241
    {270, "SHOULDER_ROTATION_MANEUVER", nullptr},  // row 242
    {271, "UTERINE_COMPRESSION_MANEUVER", nullptr},  // row 243
    {272, "BOGGY_UTERUS_RESOLVED", nullptr},  // row 244
    {273, "TRACTION_MANEUVER", nullptr},  // row 245
    {274, "SHOULDER_DYSTOCIA_STATE", nullptr},  // row 246
    {275, "ARRESTED_LABOR_STATE", nullptr},  // row 247
    {179, "UTERINE_STATE", nullptr},  // row 248
    {180, "REVERTABLE_UT", nullptr},  // row 249
    {181, "UT_MASSAGE_EFF", nullptr},  // row 250
    {182, "RESOLVE_BOGGY_UT", nullptr},  // row 251
    {183, "EXTRACT_POSTERIOR_ARM", nullptr},  // row 252
    {184, "MANUAL_RELEASE_BABY", nullptr},  // row 253
    {190, "UBLM", nullptr},  // row 254
    {191, "PATIENT_POSITION", nullptr},  // row 255
    {192, "HRCLK_F", nullptr},  // row 256
    {193, "HR", nullptr},  // row 257
    {194, "COPP", nullptr},  // row 258
    {196, "CBPP", nullptr},  // row 259
    {195, "CPRCOPP", nullptr},  // row 260
    {197, "DEAD_SPACE_VOL", nullptr},  // row 261
    {198, "CARDIAC_OUTPUT", nullptr},  // row 262
    {276, "CPR_HANDPOS_M", nullptr},  // row 263
    {277, "VENT_VOL_M", nullptr},  // row 264
    {278, "ItoE_RATIO_M", nullptr},  // row 265
    {281, "CPR_SESSION", nullptr},  // row 266
    {279, "CCDEPTH_M", nullptr},  // row 267
    {280, "CCRECOIL_M", nullptr},  // row 268
    {199, "ABEATCLK", nullptr},  // row 269
    {200, "ROQECGTIMING", nullptr},  // row 270
    {201, "EXT_AOP", nullptr},  // row 271
    {202, "EXT_LVP", nullptr},  // row 272
    {203, "FVAD", nullptr},  // row 273
    {282, "ROQCONNECTIONSTATUS", nullptr},  // row 274
    {204, "HRCLK", nullptr},  // row 275
    {283, "ROQIMAGINGMODE", nullptr},  // row 276
    {284, "ROQDISPLAYCONFIG", nullptr},  // row 277
    {285, "ROQDEFAULTUSVIEW", nullptr},  // row 278
    {286, "ROQTARGETVADPOSITION", nullptr},  // row 279
    {287, "ROQREQUESTFACILITATOR", nullptr},  // row 280
    {205, "VAD_REQUESTSUCTION", nullptr},  // row 281
    {206, "VAD_REQUESTPOSITION", nullptr},  // row 282
    {207, "VAD_LOWBLOODVOL", nullptr},  // row 283
    {288, "VAD_RPM", nullptr},  // row 284
    {289, "VAD_TYPE", nullptr},  // row 285
    {290, "VAD_POSITION", nullptr},  // row 286
    {291, "VAD_SUCTION", nullptr},  // row 287
    {294, "HW_VIPLL", nullptr},  // row 288
    {295, "HW_VIPLR", nullptr},  // row 289
    {312, "HW_EYEBML", nullptr},  // row 290
    {313, "HW_EYEBMR", nullptr},  // row 291
    {314, "HW_EYESBSPD", nullptr},  // row 292
    {315, "HW_EYESPDL", nullptr},  // row 293
    {316, "HW_EYESPDR", nullptr},  // row 294
    {317, "HW_EYEREACTL", nullptr},  // row 295
    {318, "HW_EYEREACTR", nullptr},  // row 296
    {319, "HW_EYELIDPOSL", nullptr},  // row 297
    {320, "HW_EYELIDPOSR", nullptr},  // row 298
    {321, "HW_EYEHPOSL", nullptr},  // row 299
    {322, "HW_EYEHPOSR", nullptr},  // row 300
    {323, "HW_EYEVPOSL", nullptr},  // row 301
    {324, "HW_EYEVPOSR", nullptr},  // row 302
    {325, "HW_EYEWIDTHL", nullptr},  // row 303
    {326, "HW_EYEWIDTHR", nullptr},  // row 304
    {327, "HW_EYEREDNESSL", nullptr},  // row 305
    {328, "HW_EYEREDNESSR", nullptr},  // row 306
    {329, "HW_EYESBRIGHT", nullptr},  // row 307
    {330, "LOCONSC", nullptr},  // row 308
    {331, "HW_DROOPY_EYE_LID_LEFT", nullptr},  // row 309
    {332, "HW_DROOPY_EYE_LID_RIGHT", nullptr},  // row 310
    {333, "HW_PUPIL_DIAMETER_LEFT", nullptr},  // row 311
    {334, "HW_PUPIL_DIAMETER_RIGHT", nullptr},  // row 312
    {335, "HW_REACTIVE_PUPILS_LEFT", nullptr},  // row 313
    {336, "HW_REACTIVE_PUPILS_RIGHT", nullptr},  // row 314
    {337, "HW_LIGHT_REACTIVITY_SPEED_LEFT", nullptr},  // row 315
    {338, "HW_LIGHT_REACTIVITY_SPEED_RIGHT", nullptr},  // row 316
    {293, "HW_ABP_SYNC", nullptr},  // row 317
    {308, "HW_ECGLL", nullptr},  // row 318
    {309, "HW_ECGRA", nullptr},  // row 319
    {310, "HW_ECGLA", nullptr},  // row 320
    {311, "HW_ECGC", nullptr},  // row 321
    {296, "HW_SBP", nullptr},  // row 322
    {297, "HW_DBP", nullptr},  // row 323
    {298, "HW_TONGUE", nullptr},  // row 324
    {299, "HW_LARYN", nullptr},  // row 325
    {300, "HW_PHAROCC", nullptr},  // row 326
    {301, "HW_BRONCHOCCL", nullptr},  // row 327
    {302, "HW_BRONCHOCCR", nullptr},  // row 328
    {303, "HW_AIRWAYOBSTL", nullptr},  // row 329
    {304, "HW_AIRWAYOBSTR", nullptr},  // row 330
    {305, "ANXIETY", nullptr},  // row 331
    {306, "PNEUMOLEVEL", nullptr},  // row 332
    {307, "UAOBSTLEVEL", nullptr},  // row 333
    {339, "HW_SNDID_HEART", nullptr},  // row 334
    {340, "HW_SNDVOL_HEART", nullptr},  // row 335
    {341, "HW_SNDID_STRIDOR", nullptr},  // row 336
    {342, "HW_SNDVOL_STRIDOR", nullptr},  // row 337
    {343, "HW_SNDID_BOWELLU", nullptr},  // row 338
    {344, "HW_SNDVOL_BOWELLU", nullptr},  // row 339
    {345, "HW_SNDID_BOWELLL", nullptr},  // row 340
    {346, "HW_SNDVOL_BOWELLL", nullptr},  // row 341
    {347, "HW_SNDID_BOWELRU", nullptr},  // row 342
    {348, "HW_SNDVOL_BOWELRU", nullptr},  // row 343
    {349, "HW_SNDID_BOWELRL", nullptr},  // row 344
    {350, "HW_SNDVOL_BOWELRL", nullptr},  // row 345
    {351, "HW_SNDID_BREATHLU", nullptr},  // row 346
    {352, "HW_SNDVOL_BREATHLU", nullptr},  // row 347
    {353, "HW_SNDID_BREATHLL", nullptr},  // row 348
    {354, "HW_SNDVOL_BREATHLL", nullptr},  // row 349
    {355, "HW_SNDID_BREATHRU", nullptr},  // row 350
    {356, "HW_SNDVOL_BREATHRU", nullptr},  // row 351
    {357, "HW_SNDID_BREATHRL", nullptr},  // row 352
    {358, "HW_SNDVOL_BREATHRL", nullptr},  // row 353
    {359, "HW_SNDID_BREATH", nullptr},  // row 354
    {360, "HW_SNDVOL_BREATH", nullptr},  // row 355
    {361, "HW_SNDID_BREATH_HEAD", nullptr},  // row 356
    {362, "HW_SNDID_VOICE", nullptr},  // row 357
    {363, "HW_SNDID_SPEECH", nullptr},  // row 358
    {364, "HW_SNDVOL_THROAT", nullptr},  // row 359
    {365, "HW_SNDVOL_SPEECHVOICE", nullptr},  // row 360
    {401, "SNDID_SCREAM", nullptr},  // row 361
    {402, "SNDVOL_SCREAM", nullptr},  // row 362
    {403, "SNDID_TRAUMA", nullptr},  // row 363
    {404, "SNDVOL_TRAUMA", nullptr},  // row 364
    {405, "HW_SNDID_SCREAM", nullptr},  // row 365
    {406, "HW_SNDVOL_SCREAM", nullptr},  // row 366
    {407, "HW_SNDID_TRAUMA", nullptr},  // row 367
    {408, "HW_SNDVOL_TRAUMA", nullptr},  // row 368
    {409, "HW_SNDREADY", nullptr},  // row 369
    {410, "HW_SNDID_ACTIVE", nullptr},  // row 370
    {411, "HW_SNDVOL_ACTIVE", nullptr},  // row 371
    {412, "HW_SNDEN_ACTIVE", nullptr},  // row 372
    {366, "HW_NEONATE_SOUNDS", nullptr},  // row 373
    {367, "HW_NEONATE_SOUNDS_VOL", nullptr},  // row 374
    {368, "HW_NEONATE_SOUNDS_ENABLED", nullptr},  // row 375
    {369, "HW_UA_SCRIPT_SOUND", nullptr},  // row 376
    {370, "HW_SNDID_HR_AORTIC", nullptr},  // row 377
    {371, "HW_SNDID_HR_AORTIC_VOL", nullptr},  // row 378
    {372, "HW_SNDID_HR_PULMONIC", nullptr},  // row 379
    {373, "HW_SNDID_HR_PULMONIC_VOL", nullptr},  // row 380
    {374, "HW_SNDID_HR_TRICUSPID", nullptr},  // row 381
    {375, "HW_SNDID_HR_TRICUSPID_VOL", nullptr},  // row 382
    {376, "HW_SNDID_HR_MITRAL", nullptr},  // row 383
    {377, "HW_SNDID_HR_MITRAL_VOL", nullptr},  // row 384
    {378, "HW_SNDID_HR_FETAL", nullptr},  // row 385
    {379, "HW_SNDID_HR_FETAL_VOL", nullptr},  // row 386
    {380, "HW_SNDID_HR_FETAL_LOC", nullptr},  // row 387
    {381, "HW_SNDID_BR_POS_UL", nullptr},  // row 388
    {382, "HW_SNDID_BR_POS_UL_VOL", nullptr},  // row 389
    {383, "HW_SNDID_BR_POS_LL", nullptr},  // row 390
    {384, "HW_SNDID_BR_POS_LL_VOL", nullptr},  // row 391
    {385, "HW_SNDID_BR_POS_UR", nullptr},  // row 392
    {386, "HW_SNDID_BR_POS_UR_VOL", nullptr},  // row 393
    {387, "HW_SNDID_BR_POS_LR", nullptr},  // row 394
    {388, "HW_SNDID_BR_POS_LR_VOL", nullptr},  // row 395
    {389, "HW_SNDID_BR_ANT_UL", nullptr},  // row 396
    {390, "HW_SNDID_BR_ANT_UL_VOL", nullptr},  // row 397
    {391, "HW_SNDID_BR_ANT_LL", nullptr},  // row 398
    {392, "HW_SNDID_BR_ANT_LL_VOL", nullptr},  // row 399
    {393, "HW_SNDID_BR_ANT_UR", nullptr},  // row 400
    {394, "HW_SNDID_BR_ANT_UR_VOL", nullptr},  // row 401
    {395, "HW_SNDID_BR_ANT_LR", nullptr},  // row 402
    {396, "HW_SNDID_BR_ANT_LR_VOL", nullptr},  // row 403
    {397, "HW_SNDID_BR_BRONC_LEFT", nullptr},  // row 404
    {398, "HW_SNDID_BR_BRONC_LEFT_VOL", nullptr},  // row 405
    {399, "HW_SNDID_BR_BRONC_RIGHT", nullptr},  // row 406
    {400, "HW_SNDID_BR_BRONC_RIGHT_VOL", nullptr},  // row 407
    {413, "HW_PULEN_POPLITEAL_L", nullptr},  // row 408
    {414, "HW_PULEN_POPLITEAL_R", nullptr},  // row 409
    {415, "HW_PULDETECT_POPLITEAL_L", nullptr},  // row 410
    {416, "HW_PULDETECT_POPLITEAL_R", nullptr},  // row 411
    {417, "HW_PULEN_TIBIAL_L", nullptr},  // row 412
    {418, "HW_PULEN_TIBIAL_R", nullptr},  // row 413
    {419, "HW_PULDETECT_TIBIAL_L", nullptr},  // row 414
    {420, "HW_PULDETECT_TIBIAL_R", nullptr},  // row 415
    {421, "HW_PULEN_PEDAL_L", nullptr},  // row 416
    {422, "HW_PULEN_PEDAL_R", nullptr},  // row 417
    {423, "HW_PULDETECT_PEDAL_L", nullptr},  // row 418
    {424, "HW_PULDETECT_PEDAL_R", nullptr},  // row 419
    {425, "HW_PULSTR_PEDAL_L", nullptr},  // row 420
    {426, "HW_PULSTR_PEDAL_R", nullptr},  // row 421
    {427, "HW_PULDEF_PEDAL_L", nullptr},  // row 422
    {428, "HW_PULDEF_PEDAL_R", nullptr},  // row 423
    {429, "HW_PULEN_FEMORAL_L", nullptr},  // row 424
    {430, "HW_PULEN_FEMORAL_R", nullptr},  // row 425
    {431, "HW_PULDETECT_FEMORAL_L", nullptr},  // row 426
    {432, "HW_PULDETECT_FEMORAL_R", nullptr},  // row 427
    {433, "HW_PULEN_RADIAL_L", nullptr},  // row 428
    {434, "HW_PULEN_RADIAL_R", nullptr},  // row 429
    {435, "HW_PULDETECT_RADIAL_L", nullptr},  // row 430
    {436, "HW_PULDETECT_RADIAL_R", nullptr},  // row 431
    {437, "HW_PULSTR_RADIAL_L", nullptr},  // row 432
    {438, "HW_PULSTR_RADIAL_R", nullptr},  // row 433
    {439, "HW_PULDEF_RADIAL_L", nullptr},  // row 434
    {440, "HW_PULDEF_RADIAL_R", nullptr},  // row 435
    {441, "HW_PULEN_BRACHIAL_L", nullptr},  // row 436
    {442, "HW_PULEN_BRACHIAL_R", nullptr},  // row 437
    {443, "HW_PULDETECT_BRACHIAL_L", nullptr},  // row 438
    {444, "HW_PULDETECT_BRACHIAL_R", nullptr},  // row 439
    {445, "HW_PULSTR_BRACHIAL_L", nullptr},  // row 440
    {446, "HW_PULSTR_BRACHIAL_R", nullptr},  // row 441
    {447, "HW_PULDEF_BRACHIAL_L", nullptr},  // row 442
    {448, "HW_PULDEF_BRACHIAL_R", nullptr},  // row 443
    {449, "HW_PULEN_CAROTID", nullptr},  // row 444
    {450, "HW_PULDETECT_CAROTID", nullptr},  // row 445
    {451, "HW_PULSTR_CAROTID", nullptr},  // row 446
    {452, "HW_PULDEF_CAROTID", nullptr},  // row 447
    {458, "HW_PULSE_INTENSITY", nullptr},  // row 448
    {453, "HW_CUFFL", nullptr},  // row 449
    {454, "HW_CUFFR", nullptr},  // row 450
    {455, "HW_KSOUNDL", nullptr},  // row 451
    {456, "HW_KSOUNDR", nullptr},  // row 452
    {457, "PULDETECT", nullptr},  // row 453
    {459, "HW_NEEDLEENL", nullptr},  // row 454
    {460, "HW_NEEDLEENR", nullptr},  // row 455
    {461, "HW_NEEDLESTATEL", nullptr},  // row 456
    {462, "HW_NEEDLESTATER", nullptr},  // row 457
    {463, "HW_CHESTTUBEL", nullptr},  // row 458
    {464, "HW_CHESTTUBER", nullptr},  // row 459
    {465, "PAINLOC", nullptr},  // row 460
    {466, "PAINTYPE", nullptr},  // row 461
    {467, "PAINLEVEL", nullptr},  // row 462
    {468, "TREATSTAGE", nullptr},  // row 463
    {469, "HEMCTRL_LEFTARM", nullptr},  // row 464
    {470, "HEMCTRL_RIGHTARM", nullptr},  // row 465
    {471, "HEMCTRL_LEFTLEG", nullptr},  // row 466
    {472, "HEMCTRL_RIGHTLEG", nullptr},  // row 467
    {473, "HW_HEMEN_CH1", nullptr},  // row 468
    {474, "HW_HEMEN_CH2", nullptr},  // row 469
    {475, "HW_HEMTYPE_CH1", nullptr},  // row 470
    {476, "HW_HEMTYPE_CH2", nullptr},  // row 471
    {477, "HW_HEMRATE_CH1", nullptr},  // row 472
    {478, "HW_HEMRATE_CH2", nullptr},  // row 473
    {479, "HW_HEMLOC_CH1", nullptr},  // row 474
    {480, "HW_HEMLOC_CH2", nullptr},  // row 475
    {481, "HW_HEMCTRL_CH1", nullptr},  // row 476
    {482, "HW_HEMCTRL_CH2", nullptr},  // row 477
    {483, "HW_FAL", nullptr},  // row 478
    {484, "HW_FAR", nullptr},  // row 479
    {485, "HW_FESBL", nullptr},  // row 480
    {486, "HW_FESBR", nullptr},  // row 481
    {487, "HW_CO2EN", nullptr},  // row 482
    {514, "HW_PCC", nullptr},  // row 483
    {515, "HW_PM", nullptr},  // row 484
    {516, "HW_INTUBATION", nullptr},  // row 485
    {488, "HW_CWDISTENTL", nullptr},  // row 486
    {489, "HW_CWDISTENTR", nullptr},  // row 487
    {490, "HW_CCDEPTH", nullptr},  // row 488
    {491, "HW_VAL", nullptr},  // row 489
    {492, "HW_VAR", nullptr},  // row 490
    {493, "HW_FRC", nullptr},  // row 491
    {494, "HW_CPR_HANDPOS_M", nullptr},  // row 492
    {495, "HW_PACING", nullptr},  // row 493
    {496, "HW_PACINGCURRENT", nullptr},  // row 494
    {497, "HW_PACINGRATE", nullptr},  // row 495
    {498, "HW_DEFIB", nullptr},  // row 496
    {499, "HW_BATTERY", nullptr},  // row 497
    {500, "HW_BATTERY_A", nullptr},  // row 498
    {501, "HW_BATTERY_B", nullptr},  // row 499
    {502, "HW_POWERSTATE", nullptr},  // row 500
    {503, "HW_SYSTEM_SHUTDOWN", nullptr},  // row 501
    {504, "HW_SHUTDOWN_NOW", nullptr},  // row 502
    {505, "HW_SPO2PROBE", nullptr},  // row 503
    {506, "HW_SPHINCTER", nullptr},  // row 504
    {507, "HW_CONVULSIONS", nullptr},  // row 505
    {509, "HW_RESET", nullptr},  // row 506
    {510, "HW_PATSPEED", nullptr},  // row 507
    {511, "HW_PING", nullptr},  // row 508
    {512, "HW_BATTERY_FETUS", nullptr},  // row 509
    {513, "HW_POWERSTATE_FETUS", nullptr},  // row 510
    {508, "HW_PATIENTGENDER", nullptr},  // row 511
    {517, "HW_FLUSH", nullptr},  // row 512
    {518, "HW_MSEIZURES", nullptr},  // row 513
    {519, "HW_TEETH_BRK_THRESHOLD", nullptr},  // row 514
    {520, "HW_TEETH_BROKEN", nullptr},  // row 515
    {521, "HW_FETAL_STATION", nullptr},  // row 516
    {522, "HW_FETAL_ROTATION", nullptr},  // row 517
    {543, "HW_DESCENT_RATE", nullptr},  // row 518
    {544, "HW_ROTATION_RATE", nullptr},  // row 519
    {537, "HW_TARGET_FETAL_STATION", nullptr},  // row 520
    {538, "HW_TARGET_FETAL_ROTATION", nullptr},  // row 521
    {539, "HW_UPPER_STATION", nullptr},  // row 522
    {540, "HW_LOWER_STATION", nullptr},  // row 523
    {524, "HW_RELEASE_BABY", nullptr},  // row 524
    {523, "HW_STATION_LIMIT", nullptr},  // row 525
    {525, "HW_DELIVERY_MECHANISM_READY", nullptr},  // row 526
    {526, "HW_ABDOMEN_OPEN", nullptr},  // row 527
    {527, "HW_BABY_GRIPPED", nullptr},  // row 528
    {528, "HW_BABY_STUCK", nullptr},  // row 529
    {529, "HW_TEMPERATURE_OVERLOAD", nullptr},  // row 530
    {534, "HW_CONTRACTION_TIME", nullptr},  // row 531
    {535, "HW_UA_SPEECH", nullptr},  // row 532
    {536, "HW_CONTRACTION", nullptr},  // row 533
    {541, "HW_LOCK_ROTATION", nullptr},  // row 534
    {542, "HW_LOCK_DESCENT", nullptr},  // row 535
    {530, "HW_MANEUVER_MCR", nullptr},  // row 536
    {531, "HW_MANEUVER_SUPRAPUBIC", nullptr},  // row 537
    {532, "HW_MANEUVER_UT_COMPRESSION", nullptr},  // row 538
    {533, "HW_PATIENT_POSITION", nullptr},  // row 539
    {545, "HW_UTERUS_BOGGY", nullptr},  // row 540
    {546, "HW_UTERUS_REVERSION_LOCK", nullptr},  // row 541
    {547, "HW_UBLM", nullptr},  // row 542
    {548, "HW_SHOULDERDYSTOCIA", nullptr},  // row 543
    {549, "HW_DELIVERY_MODE", nullptr},  // row 544
    {550, "HW_HRCLK_F", nullptr},  // row 545
    {551, "HW_NECK_TRACTION", nullptr},  // row 546
    {552, "HW_KEEPALIVE", nullptr},  // row 547
    {553, "HW_ROQDEMOMODE", nullptr},  // row 548
    {554, "HW_ROQIMAGINGMODE", nullptr},  // row 549
    {555, "HW_ROQDISPLAYCONFIG", nullptr},  // row 550
    {556, "HW_ROQDEFAULTUSVIEW", nullptr},  // row 551
    {557, "HW_ROQTARGETVADPOSITION", nullptr},  // row 552
    {558, "HW_ROQREQUESTFACILITATOR", nullptr},  // row 553
    {559, "HW_ABEATCLK", nullptr},  // row 554
    {560, "HW_ROQECGTIMING", nullptr},  // row 555
    {561, "HW_AOP", nullptr},  // row 556
    {562, "HW_AOP_MIN", nullptr},  // row 557
    {563, "HW_AOP_MAX", nullptr},  // row 558
    {564, "HW_AOP_AVG", nullptr},  // row 559
    {565, "HW_LVP", nullptr},  // row 560
    {566, "HW_LVP_MIN", nullptr},  // row 561
    {567, "HW_LVP_MAX", nullptr},  // row 562
    {568, "HW_LVP_AVG", nullptr},  // row 563
    {569, "HW_FVAD", nullptr},  // row 564
    {570, "HW_FVAD_MIN", nullptr},  // row 565
    {571, "HW_FVAD_MAX", nullptr},  // row 566
    {572, "HW_FVAD_AVG", nullptr},  // row 567
    {573, "HW_VAD_MOVE_ALARM", nullptr},  // row 568
    {574, "HW_VAD_POSITION_ALARM", nullptr},  // row 569
    {575, "HW_VAD_OFFSET_ALARM", nullptr},  // row 570
    {576, "HW_VAD_SUCTION_FAILED", nullptr},  // row 571
    {577, "HW_VAD_RPM", nullptr},  // row 572
    {578, "HW_VAD_TYPE", nullptr},  // row 573
    {579, "HW_VAD_POSITION", nullptr},  // row 574
    {580, "HW_VAD_SUCTION", nullptr},  // row 575
    {581, "HW_VAD_LVAV", nullptr},  // row 576
    {582, "HW_VAD_REQUESTSUCTION", nullptr},  // row 577
    {583, "HW_VAD_REQUESTPOSITION", nullptr},  // row 578
    {584, "HW_VAD_LOWBLOODVOL", nullptr},  // row 579
};

// {identifier name, item name}; sorted by item name by buildSEDataTables.
SEAliasEntry g_seAliasTable[SE_ALIAS_COUNT] = {
    {"MAP", "MAP"},
    {"ABP_SYNC", "ABP_SYNC"},
    {"DEFIB", "DEFIB"},
    {"LARYN", "LARYN"},
    {"FESBL", "FESBL"},
    {"FESBR", "FESBR"},
    {"FRC", "FRC"},
    {"FAL", "FAL"},
    {"FAR", "FAR"},
    {"PCC", "PCC"},
    {"PM", "PM"},
    {"INTUBATION", "INTUBATION"},
    {"ETCO2", "ETCO2"},
    {"CO2EN", "CO2EN"},
    {"SAO2", "SAO2"},
    {"RR", "RR"},
    {"TIN", "TIN"},
    {"BLOCKADE", "BLOCKADE"},
    {"NEEDLESTATEL", "NEEDLESTATEL"},
    {"NEEDLESTATER", "NEEDLESTATER"},
    {"CHESTTUBEL", "CHESTTUBEL"},
    {"CHESTTUBER", "CHESTTUBER"},
    {"HEMSIZE_CH1", "HEMSIZE_CH1"},
    {"HEMCTRL_CH1", "HEMCTRL_CH1"},
    {"HEMSIZE_CH2", "HEMSIZE_CH2"},
    {"HEMCTRL_CH2", "HEMCTRL_CH2"},
    {"CONVULSIONS", "CONVULSIONS"},
    {"CUFFL", "CUFFL"},
    {"CUFFR", "CUFFR"},
    {"BATTERY", "BATTERY"},
    {"BATTERY_B", "BATTERY_B"},
    {"POWERSTATE", "POWERSTATE"},
    {"SYSTEM_SHUTDOWN", "SYSTEM_SHUTDOWN"},
    {"BATTERY_FETUS", "BATTERY_FETUS"},
    {"POWERSTATE_FETUS", "POWERSTATE_FETUS"},
    {"PULSE_INTENSITY", "PULSE_INTENSITY"},
    {"PATIENT_TIME", "PATIENT_TIME"},
    {"PATIENT_TIME", "PATIENT_TIME"},
    {"NEONATE_SOUNDS", "NEONATE_SOUNDS"},
    {"NEONATE_SOUNDS_VOL", "NEONATE_SOUNDS_VOL"},
    {"NEONATE_SOUNDS_ENABLED", "NEONATE_SOUNDS_ENABLED"},
    {"MEDICS", "MEDICS"},
    {"PACING", "PACING"},
    {"SCENT_COMP", "SCENT_COMP"},
    {"MSEIZURES", "MSEIZURES"},
    {"TEETH_BRK_THRESHOLD", "TEETH_BRK_THRESHOLD"},
    {"TEETH_BROKEN", "TEETH_BROKEN"},
    {"DROOPY_EYE_LID_LEFT", "DROOPY_EYE_LID_LEFT"},
    {"DROOPY_EYE_LID_RIGHT", "DROOPY_EYE_LID_RIGHT"},
    {"PUPIL_DIAMETER_LEFT", "PUPIL_DIAMETER_LEFT"},
    {"PUPIL_DIAMETER_RIGHT", "PUPIL_DIAMETER_RIGHT"},
    {"REACTIVE_PUPILS_LEFT", "REACTIVE_PUPILS_LEFT"},
    {"REACTIVE_PUPILS_RIGHT", "REACTIVE_PUPILS_RIGHT"},
    {"LIGHT_REACTIVITY_SPEED_LEFT", "LIGHT_REACTIVITY_SPEED_LEFT"},
    {"LIGHT_REACTIVITY_SPEED_RIGHT", "LIGHT_REACTIVITY_SPEED_RIGHT"},
    {"LB_DESCENT_RATE", "LB_DESCENT_RATE"},
    {"BABY_DELIVERED", "BABY_DELIVERED"},
    {"PATIENT_IN_POSTPARTUM", "PATIENT_IN_POSTPARTUM"},
    {"LABOR_PAUSED", "LABOR_PAUSED"},
    {"SHOULDER_DYSTOCIA", "SHOULDER_DYSTOCIA"},
    {"SD_RESOLUTION_TYPE", "SD_RESOLUTION_TYPE"},
    {"SD_TURTLESIGN", "SD_TURTLESIGN"},
    {"ARRESTED_LABOR", "ARRESTED_LABOR"},
    {"AL_STATION", "AL_STATION"},
    {"AL_TRACTION_EFF", "AL_TRACTION_EFF"},
    {"AL_TRACTION_VALUE", "AL_TRACTION_VALUE"},
    {"UTERINE_STATE", "UTERINE_STATE"},
    {"REVERTABLE_UT", "REVERTABLE_UT"},
    {"UT_MASSAGE_EFF", "UT_MASSAGE_EFF"},
    {"RESOLVE_BOGGY_UT", "RESOLVE_BOGGY_UT"},
    {"EXTRACT_POSTERIOR_ARM", "EXTRACT_POSTERIOR_ARM"},
    {"MANUAL_RELEASE_BABY", "MANUAL_RELEASE_BABY"},
    {"TLASP_F", "TLASP_F"},
    {"CSTART_F", "CSTART_F"},
    {"CEND_F", "CEND_F"},
    {"CAMPL_F", "CAMPL_F"},
    {"IUP_F", "IUP_F"},
    {"UBLM", "UBLM"},
    {"PATIENT_POSITION", "PATIENT_POSITION"},
    {"LB_DESCENT_TIME", "LB_DESCENT_TIME"},
    {"TIME_IN_LABOR", "TIME_IN_LABOR"},
    {"FETAL_STATION", "FETAL_STATION"},
    {"FETAL_DESCENT", "FETAL_DESCENT"},
    {"FETAL_ROTATION", "FETAL_ROTATION"},
    {"FETAL_POSITION", "FETAL_POSITION"},
    {"CERVIX_DILATION", "CERVIX_DILATION"},
    {"DELIVERY_WARNING", "DELIVERY_WARNING"},
    {"BABY_RELEASED", "BABY_RELEASED"},
    {"PATIENT_POSITION_DETECTED", "PATIENT_POSITION_DETECTED"},
    {"SUPRAPUBIC_MANEUVER", "SUPRAPUBIC_MANEUVER"},
    {"ZAVANELLI_MANEUVER", "ZAVANELLI_MANEUVER"},
    {"EXTRACT_POST_ARM_MANEUVER", "EXTRACT_POST_ARM_MANEUVER"},
    {"MCROBERT_MANEUVER", "MCROBERT_MANEUVER"},
    {"SHOULDER_ROTATION_MANEUVER", "SHOULDER_ROTATION_MANEUVER"},
    {"UTERINE_COMPRESSION_MANEUVER", "UTERINE_COMPRESSION_MANEUVER"},
    {"BOGGY_UTERUS_RESOLVED", "BOGGY_UTERUS_RESOLVED"},
    {"TRACTION_MANEUVER", "TRACTION_MANEUVER"},
    {"SHOULDER_DYSTOCIA_STATE", "SHOULDER_DYSTOCIA_STATE"},
    {"ARRESTED_LABOR_STATE", "ARRESTED_LABOR_STATE"},
    {"NECKT_AVERAGE", "NECKT_AVERAGE"},
    {"HRCLK_F", "HRCLK_F"},
    {"HR", "HR"},
    {"COPP", "COPP"},
    {"CPRCOPP", "CPRCOPP"},
    {"CBPP", "CBPP"},
    {"DEAD_SPACE_VOL", "DEAD_SPACE_VOL"},
    {"CARDIAC_OUTPUT", "CARDIAC_OUTPUT"},
    {"CPR_HANDPOS_M", "CPR_HANDPOS_M"},
    {"VENT_VOL_M", "VENT_VOL_M"},
    {"ItoE_RATIO_M", "ItoE_RATIO_M"},
    {"CCDEPTH_M", "CCDEPTH_M"},
    {"CCRECOIL_M", "CCRECOIL_M"},
    {"CPR_SESSION", "CPR_SESSION"},
    {"VIXECGTIMING", "ROQECGTIMING"},
    {"VIXCONNECTIONSTATUS", "ROQCONNECTIONSTATUS"},
    {"VIXIMAGINGMODE", "ROQIMAGINGMODE"},
    {"VIXDISPLAYCONFIG", "ROQDISPLAYCONFIG"},
    {"VIXDEFAULTUSVIEW", "ROQDEFAULTUSVIEW"},
    {"VIXTARGETVADPOSITION", "ROQTARGETVADPOSITION"},
    {"VIXREQUESTFACILITATOR", "ROQREQUESTFACILITATOR"},
    {"VAD_REQUESTSUCTION", "VAD_REQUESTSUCTION"},
    {"VAD_REQUESTPOSITION", "VAD_REQUESTPOSITION"},
    {"VAD_LOWBLOODVOL", "VAD_LOWBLOODVOL"},
    {"VAD_RPM", "VAD_RPM"},
    {"VAD_TYPE", "VAD_TYPE"},
    {"VAD_POSITION", "VAD_POSITION"},
    {"VAD_SUCTION", "VAD_SUCTION"},
    {"BP_SYS", "SBP"},
    {"BP_DIA", "DBP"},
    {"ECG_LL", "ECGLL"},
    {"ECG_RA", "ECGRA"},
    {"ECG_LA", "ECGLA"},
    {"ECG_C", "ECGC"},
    {"PACING_CURRENT", "PACINGCURRENT"},
    {"LEFT_IPL_VOL", "VIPLL"},
    {"RIGHT_IPL_VOL", "VIPLR"},
    {"OCC_PHAR", "PHAROCC"},
    {"SWOLLEN_TONGUE", "TONGUE"},
    {"LEFT_BR_CLOSED", "BRONCHOCCL"},
    {"RIGHT_BR_CLOSED", "BRONCHOCCR"},
    {"UP_AIRWAY_RES_EFFECT", "RUAEFF"},
    {"LEFT_BR_RES_EFFECT", "RESBREFFL"},
    {"RIGHT_BR_RES_EFFECT", "RESBREFFR"},
    {"PTHORACIC", "PTH"},
    {"UAOBSTRUCT", "UAOBST"},
    {"L_LUNG_VOL", "VAL"},
    {"R_LUNG_VOL", "VAR"},
    {"EYESBML", "EYEBML"},
    {"EYESBMR", "EYEBMR"},
    {"EYE_BRIGHTNESS", "EYESBRIGHT"},
    {"BLINK_SPEED", "EYESBSPD"},
    {"USER_LEFT_PUPIL_DIAMETER", "EYESPDL"},
    {"USER_RIGHT_PUPIL_DIAMETER", "EYESPDR"},
    {"LEFT_PUPIL_DIAMETER_MODE", "EYESPDML"},
    {"RIGHT_PUPIL_DIAMETER_MODE", "EYESPDMR"},
    {"vt", "VTN"},
    {"SPO2_PROBE", "SPO2PROBE"},
    {"PNEUMO_ENABLE", "NEEDLEENL"},
    {"RIGHT_PNEUMO_ENABLE", "NEEDLEENR"},
    {"BLCN1", "HEMEN_CH1"},
    {"HEMORRHAGE_CH_1_LOC", "HEMLOC_CH1"},
    {"HEMORRHAGE_CH_1_WOUND", "HEMTYPE_CH1"},
    {"BLCN2", "HEMEN_CH2"},
    {"HEMORRHAGE_CH_2_LOC", "HEMLOC_CH2"},
    {"HEMORRHAGE_CH_2_WOUND", "HEMTYPE_CH2"},
    {"FLUID_FLUSHALL", "FLUSH"},
    {"ANALSPHINCTER", "SPHINCTER"},
    {"LEFT_POPLITEAL", "PULEN_POPLITEAL_L"},
    {"POPLITEAL_THRESH", "PULDEF_POPLITEAL"},
    {"PULSE_SENSED_LEFT_POPLITEAL", "PULDETECT_POPLITEAL_L"},
    {"RIGHT_POPLITEAL", "PULEN_POPLITEAL_R"},
    {"PULSE_SENSED_RIGHT_POPLITEAL", "PULDETECT_POPLITEAL_R"},
    {"LEFT_TIBIAL", "PULEN_TIBIAL_L"},
    {"TIBIAL_THRESH", "PULDEF_TIBIAL"},
    {"PULSE_SENSED_LEFT_TIBIAL", "PULDETECT_TIBIAL_L"},
    {"RIGHT_TIBIAL", "PULEN_TIBIAL_R"},
    {"PULSE_SENSED_RIGHT_TIBIAL", "PULDETECT_TIBIAL_R"},
    {"LEFT_PEDAL", "PULEN_PEDAL_L"},
    {"PEDAL_THRESH", "PULDEF_PEDAL"},
    {"PULSE_SENSED_LEFT_PEDAL", "PULDETECT_PEDAL_L"},
    {"RIGHT_PEDAL", "PULEN_PEDAL_R"},
    {"PULSE_SENSED_RIGHT_PEDAL", "PULDETECT_PEDAL_R"},
    {"LEFT_PEDAL_INTENSITY", "PULSTR_PEDAL_L"},
    {"RIGHT_PEDAL_INTENSITY", "PULSTR_PEDAL_R"},
    {"LEFT_FEMORAL", "PULEN_FEMORAL_L"},
    {"FEMORAL_THRESH", "PULDEF_FEMORAL"},
    {"PULSE_SENSED_LEFT_FEMORAL", "PULDETECT_FEMORAL_L"},
    {"RIGHT_FEMORAL", "PULEN_FEMORAL_R"},
    {"PULSE_SENSED_RIGHT_FEMORAL", "PULDETECT_FEMORAL_R"},
    {"LEFT_RADIAL", "PULEN_RADIAL_L"},
    {"RADIAL_THRESH", "PULDEF_RADIAL"},
    {"PULSE_SENSED_LEFT_RADIAL", "PULDETECT_RADIAL_L"},
    {"RADIAL", "PULEN_RADIAL_R"},
    {"PULSE_SENSED_RIGHT_RADIAL", "PULDETECT_RADIAL_R"},
    {"LEFT_RADIAL_INTENSITY", "PULSTR_RADIAL_L"},
    {"RIGHT_RADIAL_INTENSITY", "PULSTR_RADIAL_R"},
    {"LEFT_BRACHIAL", "PULEN_BRACHIAL_L"},
    {"BRACHIAL_THRESH", "PULDEF_BRACHIAL"},
    {"PULSE_SENSED_LEFT_BRACHIAL", "PULDETECT_BRACHIAL_L"},
    {"RIGHT_BRACHIAL", "PULEN_BRACHIAL_R"},
    {"PULSE_SENSED_RIGHT_BRACHIAL", "PULDETECT_BRACHIAL_R"},
    {"LEFT_BRACHIAL_INTENSITY", "PULSTR_BRACHIAL_L"},
    {"RIGHT_BRACHIAL_INTENSITY", "PULSTR_BRACHIAL_R"},
    {"CAROTID", "PULEN_CAROTID"},
    {"CAROTID_INTENSITY", "PULSTR_CAROTID"},
    {"LEFT_CAROTID_THRESH", "PULDEF_CAROTID"},
    {"PULSE_SENSED_CAROTID", "PULDETECT_CAROTID"},
    {"BOWEL_SOUND_LUQ", "SNDID_BOWELLU"},
    {"BOWEL_SOUND_LUQ_VOL", "SNDVOL_BOWELLU"},
    {"BOWEL_SOUND_LLQ", "SNDID_BOWELLL"},
    {"BOWEL_SOUND_LLQ_VOL", "SNDVOL_BOWELLL"},
    {"BOWEL_SOUND_RUQ", "SNDID_BOWELRU"},
    {"BOWEL_SOUND_RUQ_VOL", "SNDVOL_BOWELRU"},
    {"BOWEL_SOUND_RLQ", "SNDID_BOWELRL"},
    {"BOWEL_SOUND_RLQ_VOL", "SNDVOL_BOWELRL"},
    {"BREATH_LEFT_UPPER", "SNDID_BREATHLU"},
    {"BREATH_LEFT_UPPER_VOL", "SNDVOL_BREATHLU"},
    {"BREATH_LEFT_LOWER", "SNDID_BREATHLL"},
    {"BREATH_LEFT_LOWER_VOL", "SNDVOL_BREATHLL"},
    {"BREATH_RIGHT_UPPER", "SNDID_BREATHRU"},
    {"BREATH_RIGHT_UPPER_VOL", "SNDVOL_BREATHRU"},
    {"BREATH_RIGHT_LOWER", "SNDID_BREATHRL"},
    {"BREATH_RIGHT_LOWER_VOL", "SNDVOL_BREATHRL"},
    {"BR_SOUND", "SNDID_BREATH"},
    {"BR_SOUND_VOL", "SNDVOL_BREATH"},
    {"HEART_SOUND", "SNDID_HEART"},
    {"HEART_SOUND_VOL", "SNDVOL_HEART"},
    {"THROAT_SOUND", "SNDID_STRIDOR"},
    {"THROAT_SOUND_VOL", "SNDVOL_STRIDOR"},
    {"SCRIPT_SOUND", "SNDID_VOICE"},
    {"SPEECH", "SNDID_SPEECH"},
    {"SPEECHVOICE_VOL", "SNDVOL_SPEECHVOICE"},
    {"BREATH_SOUND", "SNDID_BREATH_HEAD"},
    {"HR_AORTIC_SND", "SNDID_HR_AORTIC"},
    {"HR_AORTIC_SND_VOL", "SNDID_HR_AORTIC_VOL"},
    {"HR_PULMONIC_SND", "SNDID_HR_PULMONIC"},
    {"HR_PULMONIC_SND_VOL", "SNDID_HR_PULMONIC_VOL"},
    {"HR_TRICUSPID_SND", "SNDID_HR_TRICUSPID"},
    {"HR_TRICUSPID_SND_VOL", "SNDID_HR_TRICUSPID_VOL"},
    {"HR_MITRAL_SND", "SNDID_HR_MITRAL"},
    {"HR_MITRAL_SND_VOL", "SNDID_HR_MITRAL_VOL"},
    {"FETAL_HEART_SND_VOL", "SNDID_HR_FETAL_VOL"},
    {"FETAL_HEART_SND", "SNDID_HR_FETAL_LOC"},
    {"BR_POS_UL_SND", "SNDID_BR_POS_UL"},
    {"BR_POS_UL_SND_VOL", "SNDID_BR_POS_UL_VOL"},
    {"BR_POS_LL_SND", "SNDID_BR_POS_LL"},
    {"BR_POS_LL_SND_VOL", "SNDID_BR_POS_LL_VOL"},
    {"BR_POS_UR_SND", "SNDID_BR_POS_UR"},
    {"BR_POS_UR_SND_VOL", "SNDID_BR_POS_UR_VOL"},
    {"BR_POS_LR_SND", "SNDID_BR_POS_LR"},
    {"BR_POS_LR_SND_VOL", "SNDID_BR_POS_LR_VOL"},
    {"BR_ANT_UL_SND", "SNDID_BR_ANT_UL"},
    {"BR_ANT_UL_SND_VOL", "SNDID_BR_ANT_UL_VOL"},
    {"BR_ANT_LL_SND", "SNDID_BR_ANT_LL"},
    {"BR_ANT_LL_SND_VOL", "SNDID_BR_ANT_LL_VOL"},
    {"BR_ANT_UR_SND", "SNDID_BR_ANT_UR"},
    {"BR_ANT_UR_SND_VOL", "SNDID_BR_ANT_UR_VOL"},
    {"BR_ANT_LR_SND", "SNDID_BR_ANT_LR"},
    {"BR_ANT_LR_SND_VOL", "SNDID_BR_ANT_LR_VOL"},
    {"BR_LEFT_BRONC_SND", "SNDID_BR_BRONC_LEFT"},
    {"BR_LEFT_BRONC_SND_VOL", "SNDID_BR_BRONC_LEFT_VOL"},
    {"BR_RIGHT_BRONC_SND", "SNDID_BR_BRONC_RIGHT"},
    {"BR_RIGHT_BRONC_SND_VOL", "SNDID_BR_BRONC_RIGHT_VOL"},
    {"RR", "FN"},
    {"user_vethv", "BL"},
    {"PACING_RATE", "PACINGRATE"},
    {"CHEST_TUBE_FLOW_RATE", "CTFLL"},
    {"RIGHT_CHEST_TUBE_FLOW_RATE", "CTFLR"},
    {"PATIENT_GENDER", "PATIENTGENDER"},
    {"LEFT_POPLITEAL_THRESH", "PULDEF_POPLITEAL_L"},
    {"RIGHT_POPLITEAL_THRESH", "PULDEF_POPLITEAL_R"},
    {"LEFT_TIBIAL_THRESH", "PULDEF_TIBIAL_L"},
    {"RIGHT_TIBIAL_THRESH", "PULDEF_TIBIAL_R"},
    {"LEFT_PEDAL_THRESH", "PULDEF_PEDAL_L"},
    {"RIGHT_PEDAL_THRESH", "PULDEF_PEDAL_R"},
    {"LEFT_FEMORAL_THRESH", "PULDEF_FEMORAL_L"},
    {"RIGHT_FEMORAL_THRESH", "PULDEF_FEMORAL_R"},
    {"LEFT_RADIAL_THRESH", "PULDEF_RADIAL_L"},
    {"RIGHT_RADIAL_THRESH", "PULDEF_RADIAL_R"},
    {"LEFT_BRACHIAL_THRESH", "PULDEF_BRACHIAL_L"},
    {"RIGHT_BRACHIAL_THRESH", "PULDEF_BRACHIAL_R"},
};
// clang-format on
