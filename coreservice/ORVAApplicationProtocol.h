// The application protocol (protocol id 1): how instructor applications, other core services
// and the in-process engines talk to the core service about patients.
//   category 1  lists of patients, simulators and profiles; attaching simulators
//   category 2  patient commands, their replies and patient data
//   category 3  events (notifications of changes)
//   category 4  drugs
//
// Agent tree built by initApplicationProtocolAgent: the application agent (id 1) with one child
// per category (id = category), each filled from its static command table. The tree has no
// byte-order operations of its own: the top agent of the tree it is placed in converts the
// headers (or the sending/receiving code with protocolAgentHeaderToHost/ToNetwork); bodies are
// converted by the decoders and encoders below.
//
// A standalone message (application agent on top): the 12-byte header
//   0 protocol 1 | 1 category | 2 0x7FFF | 4 total length | 8 0 | 9 127 | 10 code
// then the body. Under the inter-service protocol the same levels follow its 32-byte header
// as the sub-headers {0, category, 0x7FFF} {0, 127, code}.
//
// Bodies: numbers are 32-bit words converted with the message's element code; names and texts
// are byte blocks, never converted. Every count and length read from the wire is checked in
// 64-bit arithmetic against the body before it is used; a negative one is refused.
//
// Decoders: (row, message, element code) -> body length (or 0), -1 when the body breaks its
// rule (no log). They remove the 8-byte leaf header, so that the message holds only the body,
// convert the named fields to host order and check lengths, counts, modes and kinds. A decoder
// that "does not decode" is appProtoNoAction: the message keeps its header.
//
// Encoders: (agent or null, pointer to element code, source, output buffer, pointer to
// capacity) -> total length of the wrapped message (also stored through the capacity pointer),
// or -1. An element code of -1 asks for the encoder's default, which is written back. The body
// is built at the start of the buffer, converted, and wrapped by its category's wrap: with an
// agent (the application agent) through the tree, which may convert the headers; without one a
// 12-byte header is prepended in host order.
//
// Concurrency: the tables are constant; a tree is built once and only read afterwards;
// decoders and encoders keep no state.
#pragma once

#include "ORVAApplicationProtocolHandlers.h"
#include "ORVAArray.h"
#include "ORVAProtocolAgent.h"

#include <cstdint>

constexpr uint8_t APP_PROTOCOL_ID = 1;
constexpr int32_t APP_HEADER_SIZE = 12;
constexpr uint8_t APP_CATEGORY_LIST = 1;
constexpr uint8_t APP_CATEGORY_PATIENT = 2;
constexpr uint8_t APP_CATEGORY_EVENT = 3;
constexpr uint8_t APP_CATEGORY_DRUG = 4;
constexpr int32_t APP_NO_PATIENT = 0x7FFFFFFF;
constexpr int32_t APP_LIST_ENTRY_SIZE = 144;
constexpr int32_t APP_ELEMENT_CODE_DEFAULT = -1;  // encoders: use your default

// ---- tree and tables ----------------------------------------------------------------------
// agent must be zeroed; 0, or -1 after releasing whatever was built.
int initApplicationProtocolAgent(ProtocolAgentNode* agent, void* context);
// Each initialises a zeroed template of its category and adds its table's rows:
// OR of the protocolAgentAddMessage results, or -1.
int appProtoInitListAgent(ProtocolAgentNode* agent, void* context);
int appProtoInitPatientAgent(ProtocolAgentNode* agent, void* context);
int appProtoInitEventAgent(ProtocolAgentNode* agent, void* context);
int appProtoInitDrugAgent(ProtocolAgentNode* agent, void* context);

// The static command table of a category (1..4) and its row count; null for another category.
const MessageEntry* appProtoCommandTable(int32_t category, int32_t* count);
// The command a row performs and the code of its reply (0: no reply), in table order.
struct AppProtoCommandInfo {
    int32_t code;
    const char* command;  // null for rows that perform no command
    int32_t replyCode;
};
const AppProtoCommandInfo* appProtoCommandInfoTable(int32_t category, int32_t* count);
// The name of the command of (category, code), as handlers log it; null when there is none.
const char* appProtoCommandName(int32_t category, int32_t code);

// Empties the message (length 0): nothing is answered. 0.
int appProtoConsumeMessage(MessageEntry* row, void* context, ORVADataXBarMessage* message);
// 0 whatever the arguments: the handler that does nothing, the decoder that decodes nothing,
// and the event encoder of event 272.
int appProtoNoAction(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appProtoNoAction(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);
int32_t appProtoNoAction(ProtocolAgentNode* agent, int32_t* elementCode, const void* source, uint8_t* buffer,
                         int32_t* capacity);
// The application agent (id 1) above the row's category agent, or null.
ProtocolAgentNode* getApplicationProtocolRoot(MessageEntry* row);

// ---- headers and wraps --------------------------------------------------------------------
// Writes {1, category, 0x7FFF, 12, 0, 127, code} in host order into a 12-byte header (the
// length of a message without body; the sender sets the real one). 0 or -1.
int appProtoInitHeader(void* header, int32_t category, int32_t code);
// Moves the body 12 bytes up and writes the header in host order: body length + 12 (also
// stored through `capacity`), or -1 when *capacity is below that.
int32_t appProtoPrependHeader(int32_t category, int32_t code, uint8_t* buffer, int32_t bodyLength,
                              int32_t* capacity);
// Wrap a body of category 1..4: through the category agent below `agent`, or, with a null
// agent, with appProtoPrependHeader. Total length, or -1.
int32_t appProtoWrapListMessage(int32_t bodyLength, int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent,
                                int32_t code, int elementCode);
int32_t appProtoWrapPatientMessage(int32_t bodyLength, int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent,
                                   int32_t code, int elementCode);
int32_t appProtoWrapEventMessage(int32_t bodyLength, int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent,
                                 int32_t code, int elementCode);
int32_t appProtoWrapDrugMessage(int32_t bodyLength, int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent,
                                int32_t code, int elementCode);

// ---- decoders: categories 1, 2 and 4 ------------------------------------------------------
// Generic rules.
int appProtoDecodeAnyBody(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);     // any, not converted
int appProtoDecodeWords4(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);      // exactly 4
int appProtoDecodeWords8(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);      // exactly 8
int appProtoDecodeWords12(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);     // exactly 12
int appProtoDecodeWords16(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);     // exactly 16
int appProtoDecodeAtLeast4(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);    // >= 4, 1 word
int appProtoDecodeAtLeast8(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);    // >= 8, 2 words
int appProtoDecodeAtLeast12(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);   // >= 12, 3 words
int appProtoDecodeWordsAnyLength(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);  // whole words
int appProtoDecodeRefuse(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);      // always -1
// Category 1.
int appProtoDecodePatientList(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);        // 2
int appProtoDecodeAttachSimulator(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);    // 16
int appProtoDecodeCompoundPatient(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);    // 17
// Category 2.
int appProtoDecodeNamedIdList(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);        // 1, 7
int appProtoDecodeNamedValueList(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);     // 6
int appProtoDecodePatientValues(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);      // 8, 56
int appProtoDecodeSaveAsPatient(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);      // 11
int appProtoDecodeBookmarkPatient(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);    // 15
int appProtoDecodeTripleList(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);         // 18
int appProtoDecodeDrugPatient(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);        // 19
int appProtoDecodeIdList(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);             // 20, 21
int appProtoDecodeApplyCondition(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);     // 27
int appProtoDecodeValueRecordList(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);    // 262
int appProtoDecodeNamedRecordList(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);    // 263
int appProtoDecodeSimulatorVersion(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);   // 337

// ---- decoders: category 3 (events) --------------------------------------------------------
int appProtoDecodeEventBlock(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);    // 280 281 27 28
int appProtoDecodeEvent30(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);
int appProtoDecodeEvent31(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);
int appProtoDecodeEvent36(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);
int appProtoDecodeEvent32(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);
int appProtoDecodeEvent33(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);
int appProtoDecodeEvent35(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);
int appProtoDecodeEvent282(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);

// ---- records the encoders read ------------------------------------------------------------
// Patient and simulator list entry: four words (the only converted part) and the name.
struct AppProtoListEntry {
    int32_t word[4];
    char name[128];
};
static_assert(sizeof(AppProtoListEntry) == APP_LIST_ENTRY_SIZE);

struct AppProtoNamedId {  // 36 bytes
    int32_t id;
    char name[32];
};
struct AppProtoNamedValue {  // 40 bytes
    int32_t id;
    int32_t value;
    char name[32];
};
struct AppProtoValueRecord {  // 48 bytes, reply 262
    int32_t word[4];
    char name[32];
};
struct AppProtoNamedRecord {  // 44 bytes, reply 263
    int32_t word[3];
    char name[32];
};
struct AppProtoDataItem {  // 20 bytes, reply 284
    int32_t word[5];
};
struct AppProtoPair {  // 8 bytes, message 8
    int32_t word[2];
};
static_assert(sizeof(AppProtoNamedId) == 36 && sizeof(AppProtoNamedValue) == 40);
static_assert(sizeof(AppProtoValueRecord) == 48 && sizeof(AppProtoNamedRecord) == 44);
static_assert(sizeof(AppProtoDataItem) == 20 && sizeof(AppProtoPair) == 8);

// A list that writes its records itself (messages 23 and event 36). `write` puts record
// `index` (0, 1, ...) into `out`, which has `room` bytes, and returns its size; -1 ends the walk
// (no record left, or it does not fit).
struct AppProtoSerialisingList {
    void* context;
    int32_t (*count)(const AppProtoSerialisingList* list);
    int64_t (*serialisedSize)(const AppProtoSerialisingList* list);  // all records together
    int32_t (*write)(const AppProtoSerialisingList* list, int32_t index, uint8_t* out, int32_t room);
};

struct AppProtoListReplySource {
    ORVAArray* entries;  // of AppProtoListEntry; null or empty: count 0
};
struct AppProtoLoadPatientReplySource {
    int32_t newPatientId;
    const int32_t* request;  // the request's words; its first is the reference
};
struct AppProtoOpenPatientReplySource {
    int32_t newPatientId;
    const int32_t* request;  // the request's two words
};
struct AppProtoWordPair {  // 259 and 266
    int32_t word[2];
};
struct AppProtoPatientListSource {  // 262 (AppProtoValueRecord), 263 (AppProtoNamedRecord), 284 (AppProtoDataItem)
    int32_t reference;
    ORVAArray* entries;
};
struct AppProtoPatientValuesSource {  // 8
    int32_t reference;
    int32_t mode;
    ORVAArray* pairs;  // of AppProtoPair
};
struct AppProtoSerialisedSource {  // 23 and event 36
    int32_t reference;
    const AppProtoSerialisingList* list;
};
struct AppProtoSaveAsReplySource {  // 267
    int32_t patientId;
    int32_t value;
    const char* text;  // not NUL-terminated on the wire
    int32_t textLength;
};
struct AppProtoBookmark {  // one bookmark (271, 282)
    int32_t id;
    float value[3];
    const char* text;  // NUL-terminated
};
struct AppProtoBookmarkReplySource {  // 271
    int32_t patientId;
    const AppProtoBookmark* bookmark;  // its id is not sent
};
struct AppProtoBookmarkListSource {  // 282
    int32_t patientId;
    ORVAArray* bookmarks;  // of AppProtoBookmark
};
struct AppProtoWordQuad {  // 336
    int32_t word[4];
};
struct AppProtoSimulatorVersion {  // 337
    char version[128];
    int32_t word[2];
};
static_assert(sizeof(AppProtoSimulatorVersion) == 136);
struct AppProtoWordTriple {  // 260
    int32_t word[3];
};

// ---- encoders: categories 1, 2 and 4 ------------------------------------------------------
// One-word category 1 body with the given code; element code -1 becomes 0.
int32_t appProtoEncodeListValue(int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent, int32_t* elementCode,
                                int32_t value, int32_t code);
int32_t appProtoEncodeSetZEPPatientTypeReply(ProtocolAgentNode* agent, int32_t* elementCode, const int32_t* value,
                                             uint8_t* buffer, int32_t* capacity);  // 19 (0)
int32_t appProtoEncodeGetPatientListReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                          const AppProtoListReplySource* source, uint8_t* buffer,
                                          int32_t* capacity);  // 2 (0)
int32_t appProtoEncodeGetSimulatorListReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                            const AppProtoListReplySource* source, uint8_t* buffer,
                                            int32_t* capacity);  // 4 (0; headers always 0)
int32_t appProtoEncodeLoadPatientReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                       const AppProtoLoadPatientReplySource* source, uint8_t* buffer,
                                       int32_t* capacity);  // 257 (2)
int32_t appProtoEncodeOpenPatientReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                       const AppProtoOpenPatientReplySource* source, uint8_t* buffer,
                                       int32_t* capacity);  // 258 (2)
int32_t appProtoEncodeStartPatientReply(ProtocolAgentNode* agent, int32_t* elementCode, const AppProtoWordPair* source,
                                        uint8_t* buffer, int32_t* capacity);  // 259 (2)
int32_t appProtoEncodeSavePatientReply(ProtocolAgentNode* agent, int32_t* elementCode, const AppProtoWordPair* source,
                                       uint8_t* buffer, int32_t* capacity);  // 266 (2)
int32_t appProtoEncodePatientMessage262(ProtocolAgentNode* agent, int32_t* elementCode,
                                        const AppProtoPatientListSource* source, uint8_t* buffer,
                                        int32_t* capacity);  // (0)
int32_t appProtoEncodePatientMessage263(ProtocolAgentNode* agent, int32_t* elementCode,
                                        const AppProtoPatientListSource* source, uint8_t* buffer,
                                        int32_t* capacity);  // (0)
int32_t appProtoEncodePatientMessage284(ProtocolAgentNode* agent, int32_t* elementCode,
                                        const AppProtoPatientListSource* source, uint8_t* buffer,
                                        int32_t* capacity);  // (2)
int32_t appProtoEncodePatientMessage8(ProtocolAgentNode* agent, int32_t* elementCode,
                                      const AppProtoPatientValuesSource* source, uint8_t* buffer,
                                      int32_t* capacity);  // (2)
int32_t appProtoEncodePatientMessage23(ProtocolAgentNode* agent, int32_t* elementCode,
                                       const AppProtoSerialisedSource* source, uint8_t* buffer,
                                       int32_t* capacity);  // (2)
int32_t appProtoEncodeSaveAsPatientReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                         const AppProtoSaveAsReplySource* source, uint8_t* buffer,
                                         int32_t* capacity);  // 267 (0)
int32_t appProtoEncodeBookmarkPatientReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                           const AppProtoBookmarkReplySource* source, uint8_t* buffer,
                                           int32_t* capacity);  // 271 (0; headers always 0)
int32_t appProtoEncodeBookmarkListReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                        const AppProtoBookmarkListSource* source, uint8_t* buffer,
                                        int32_t* capacity);  // 282 (always 0)
int32_t appProtoEncodeTrainingCaseReply(ProtocolAgentNode* agent, int32_t* elementCode, const AppProtoWordQuad* source,
                                        uint8_t* buffer, int32_t* capacity);  // 336 (0)
int32_t appProtoEncodeSimulatorVersionReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                            const AppProtoSimulatorVersion* source, uint8_t* buffer,
                                            int32_t* capacity);  // 337 (0)
int32_t appProtoEncodeLoadSystemDrugReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                          const AppProtoWordTriple* source, uint8_t* buffer,
                                          int32_t* capacity);  // 260 (2)

// Encodes reply 336 from four words with element code 0 into the message, whose data must hold
// 10004 bytes: the element code (0), or -1.
int appProtoEncodeToRecord(ProtocolAgentNode* agent, const AppProtoWordQuad* source, ORVADataXBarMessage* message);

// ---- events (category 3) ------------------------------------------------------------------
// Every event encoder takes its source as `const void*` (records below) and defaults to
// element code 0.
typedef int32_t (*AppProtoEventEncoder)(ProtocolAgentNode* agent, int32_t* elementCode, const void* source,
                                        uint8_t* buffer, int32_t* capacity);

struct AppEventWords {  // pairs send words 0 and 2; 275, 48, 50, 49 send their words
    int32_t word[3];
};
struct AppEventTriple {  // 273, 34
    int32_t reference;
    const int32_t* middle;  // must be set
    int32_t value;
};
struct AppEventSpeed {  // 279
    int32_t reference;
    float speed;
    int32_t value;
};
struct AppEventPatientName {  // 282, 144 bytes
    int32_t first;
    char name[128];
    int32_t word;
    int32_t flag;  // 0 or 1
    int32_t last;
};
static_assert(sizeof(AppEventPatientName) == 144);
struct AppEventBlock {  // 280, 281 (n below 128), 27, 28
    int32_t reference;
    int32_t value;
    int32_t length;  // n > 0
    const uint8_t* data;
};
struct AppEventVariables {  // 30 (AppProtoNamedId), 31 (AppProtoNamedValue)
    int32_t reference;
    int32_t mode;
    ORVAArray* entries;
};
struct AppEventText {  // 32 (four words), 35 (word 0 only)
    int32_t word[4];
    const char* text;  // NUL-terminated
};
struct AppEventValue {  // 33
    int32_t reference;
    int32_t value;
};
// 36: AppProtoSerialisedSource; each record {text[32] name, four words (the fourth n), n words}.

int32_t appProtoEncodeEventPair(int32_t code, ProtocolAgentNode* agent, int32_t* elementCode, const void* source,
                                uint8_t* buffer, int32_t* capacity);
int32_t appProtoEncodeEventTriple(int32_t code, ProtocolAgentNode* agent, int32_t* elementCode, const void* source,
                                  uint8_t* buffer, int32_t* capacity);
int32_t appProtoEncodeEventBlock(int32_t code, ProtocolAgentNode* agent, int32_t* elementCode, const void* source,
                                 uint8_t* buffer, int32_t* capacity);

#define APP_PROTO_EVENT_ENCODER(code)                                                                   \
    int32_t appProtoEncodeEvent##code(ProtocolAgentNode* agent, int32_t* elementCode, const void* source, \
                                      uint8_t* buffer, int32_t* capacity)
APP_PROTO_EVENT_ENCODER(273);
APP_PROTO_EVENT_ENCODER(274);
APP_PROTO_EVENT_ENCODER(275);
APP_PROTO_EVENT_ENCODER(276);
APP_PROTO_EVENT_ENCODER(277);
APP_PROTO_EVENT_ENCODER(278);
APP_PROTO_EVENT_ENCODER(279);
APP_PROTO_EVENT_ENCODER(280);
APP_PROTO_EVENT_ENCODER(281);
APP_PROTO_EVENT_ENCODER(26);
APP_PROTO_EVENT_ENCODER(27);
APP_PROTO_EVENT_ENCODER(28);
APP_PROTO_EVENT_ENCODER(48);
APP_PROTO_EVENT_ENCODER(49);
APP_PROTO_EVENT_ENCODER(50);
APP_PROTO_EVENT_ENCODER(30);
APP_PROTO_EVENT_ENCODER(31);
APP_PROTO_EVENT_ENCODER(36);
APP_PROTO_EVENT_ENCODER(32);
APP_PROTO_EVENT_ENCODER(33);
APP_PROTO_EVENT_ENCODER(34);
APP_PROTO_EVENT_ENCODER(35);
APP_PROTO_EVENT_ENCODER(282);
#undef APP_PROTO_EVENT_ENCODER

// The event-encoder table in its stored order (23 rows; none for event 36, whose publisher
// encodes it directly; event 272 has appProtoNoAction).
struct AppEventEncoderEntry {
    int32_t code;
    AppProtoEventEncoder encoder;
};
const AppEventEncoderEntry* appProtoEventEncoderTable(int32_t* count);

// ---- the default passive patient ----------------------------------------------------------
// Creates a patient without simulator, sets it opened and publishes it (with `name`, or the
// name "Tolby's First Passive Patient"); the request's address words and value are copied into
// the publication when `request` is given. The new id, or 0x7FFFFFFF (the publication still runs,
// marked not created, when only the creation failed).
int32_t createDefaultPassivePatient(ORVACoreDataGeneralService* generalService, const CSRequestHeader* request,
                                    const CSPatientNameRecord* name);
