// The core-service protocol (protocol id 2, log source "ORVACoreServiceProtocol"): what core
// services on one network tell each other on the multicast group: a peer announcement (code 1)
// and their local information lists (codes 2..7), all in category 2. Category 1 (codes 1..6) is
// accepted and ignored.
//
// Every message: the 12-byte header {2, category, 0x7FFF, total length, 0, 127, code}, then the
// payload {nodeAddress, nodeId, count} and count records. Code 1's records are 16-byte endpoint
// records {kind, 16, IPv4, port}, followed by the sender's name without terminator, padded with
// zero bytes to a multiple of 4 (no padding when its length already is one); the whole payload
// is converted word by word by the byte-order mode. Codes 2..7 carry fixed-size information-list
// records of which only the leading words are converted (4, 4, 4, 12, 8, 16 bytes).
//
// The builder chooses the mode (code 1: 2, codes 2..7: 0) when the caller passes -1 and writes it
// back; the mode travels as the crossbar element code and the receiver converts with it.
//
// Decoders check every count and length in 64-bit arithmetic before they read; a message whose
// length does not match its record count is refused (-1) and no handler runs.
#pragma once

#include "ORVAInformationList.h"
#include "ORVAProtocolAgent.h"

#include <cstdint>

struct ORVACoreDataGeneralService;

constexpr uint8_t CSPROTO_ID = 2;
constexpr uint8_t CSPROTO_CATEGORY_1 = 1;
constexpr uint8_t CSPROTO_CATEGORY_2 = 2;
constexpr int32_t CSPROTO_HEADER_SIZE = 12;
constexpr int32_t CSPROTO_HEAD_SIZE = 12;  // {nodeAddress, nodeId, count}
constexpr int32_t CSPROTO_CODE_PEER = 1;
constexpr int32_t CSPROTO_MODE_DEFAULT = -1;

// Source of the peer announcement builder.
struct CSProtoPeerSource {
    int32_t nodeAddress;
    int32_t nodeId;
    ORVACoreDataGeneralService* generalService;  // its open endpoints and its name
};
// Source of the information-list builders.
struct CSProtoInfoListSource {
    int32_t nodeAddress;
    int32_t nodeId;
    ORVAInformationList* list;  // a local list of the code's kind
};

// ---- agents -------------------------------------------------------------------------------
// The protocol-2 agent {2, 3 children, no codes, context, byte order 1} with its two categories;
// on failure it is released and -1 returned.
int initCoreServiceProtocolAgent(ProtocolAgentNode* agent, ORVACoreDataGeneralService* generalService);
int initCoreServiceProtocolCategory1(ProtocolAgentNode* agent, void* context);
int initCoreServiceProtocolCategory2(ProtocolAgentNode* agent, void* context);

// ---- headers and wraps --------------------------------------------------------------------
int csProtoInitHeader(void* header, int32_t category, int32_t code);
// Moves the payload 12 bytes up and writes the header (host order): the new length (also in
// *capacity), or -1 when it does not fit.
int32_t csProtoPrependHeader(uint8_t* buffer, int32_t length, int32_t* capacity, int32_t category, int32_t code);
// Wraps a category-2 payload: through the category-2 agent below `agent` (whose tree converts the
// headers by the mode), or with csProtoPrependHeader without an agent. The final length or -1.
int32_t csProtoWrap(uint8_t* buffer, int32_t length, int32_t* capacity, ProtocolAgentNode* agent, int32_t code,
                    int mode);

// ---- builders -----------------------------------------------------------------------------
int32_t csProtoEncodePeerAnnouncement(ProtocolAgentNode* agent, int32_t* mode, const CSProtoPeerSource* source,
                                      uint8_t* buffer, int32_t* capacity);
// Codes 2..7 (the kind's record size and converted bytes).
int32_t csProtoEncodeInfoList(int32_t code, ProtocolAgentNode* agent, int32_t* mode,
                              const CSProtoInfoListSource* source, uint8_t* buffer, int32_t* capacity);

// ---- decoders (row, message at the category's 8-byte header, mode) -----------------------
int csProtoDecodeWords(MessageEntry* row, ORVADataXBarMessage* message, int mode);
int csProtoDecodeInfoList(MessageEntry* row, ORVADataXBarMessage* message, int mode);  // codes 2, 5, 7
int csProtoDecodeNothing(MessageEntry* row, ORVADataXBarMessage* message, int mode);
