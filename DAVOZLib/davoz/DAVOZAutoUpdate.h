// Keeping variables in step between two DAVOZ endpoints; both sub-managers are embedded in every
// connection manager and keep a send queue that the manager offers to the connection one packet
// per ReceivePacket (the manager's lock first, then the sub-manager's).
//
// DAVOZAutoUpdateAction serves the peer's access to this side's variable list: read requests (a
// packet with only the variable's name), writes (the name with a value) and "^VAR"
// subscriptions, after which a variable's value is sent at most at the requested rate whenever
// it changes. It also sends this side's own "^VAR" and read requests.
// DAVOZListManager publishes VariableLists with "VLIST+", "VLIST-" and "~VLIST" and rebuilds the
// lists the peer publishes.
//
// Payloads (type 0; numbers low byte first):
//   "^VAR"    rate in Hz (float, 4 bytes); variable name (at most 123 characters) and NUL
//   "+VAR"    variable name and NUL
//   "VLIST+"  list name, NUL, variable name, NUL, type byte: 2 and a float (4 bytes), or 3 and a
//             text and NUL (empty when the entry carries no value)
//   "VLIST-"  list name, NUL, variable name, NUL
//   "~VLIST"  list name, NUL
// A value this side sends for a variable: a packet named like it, type 2 with the float when the
// variable's text is numeric, else type 3 with the text.
#pragma once

#include "DAVOZConnection.h"
#include "Variable.h"

#include <string>

namespace davoz {

class DAVOZConnectionManager;

constexpr size_t DAVOZ_MAX_UPDATE_NAME = 123;

class DAVOZAutoUpdateAction : public Action {
public:
    DAVOZAutoUpdateAction(DAVOZConnectionManager* connection, VariableList* variables);
    ~DAVOZAutoUpdateAction() override;  // deletes the update actions and the queued packets

    virtual bool QueueVariableUpdate(Variable* variable);
    bool Perform(LinkableObject* argument) override;
    virtual DAVOZConnectionManager* GetConnection();
    virtual void SetConnection(DAVOZConnectionManager* connection);
    virtual VariableList* GetVariableList();
    virtual void SetVariableList(VariableList* list);
    virtual bool GetAcceptUntyped();
    virtual void SetAcceptUntyped(bool flag);
    virtual bool IsIdle();
    virtual int32_t GetQueuedCount();
    // True when consumed (see the steps in the source); always polls the update actions and
    // offers one queued packet to the connection.
    virtual bool HandlePacket(const DAVOZPacketRecord* record);
    // Queues a "^VAR"; false for a null or too long name.
    virtual bool RequestAutoUpdate(const char* name, float rateHz);
    // Queues a read request (a packet with only the name); false for a null name.
    virtual bool RequestValue(const char* name);
    // The rate and name of a "^VAR" payload; false for fewer than 6 bytes, a name without NUL
    // inside the payload or longer than 123 characters, or a rate that is not finite.
    static bool ParseUpdateRequest(const uint8_t* bytes, size_t size, std::string* name, float* rateHz);
    static DAVOZPacket* BuildUpdateRequest(const char* name, float rateHz);
    virtual void PollActions();
    virtual void FlushOne();
    virtual VariableUpdateAction* FindAction(Variable* variable);
    // The variable's value packet, or null.
    static DAVOZPacket* MakeValuePacket(Variable* variable);
    // Appends, or merges into a queued packet for the same variable (the newest value wins).
    virtual void QueuePacket(DAVOZPacket* packet);
    virtual DAVOZPacket* FindQueuedRequest(DAVOZPacket* packet);
    ActionList* GetUpdateActions() { return &updateActions_; }

private:
    DAVOZConnectionManager* connection_;
    bool acceptUntyped_ = true;
    VariableList* variables_;
    ActionList updateActions_;
    DAVOZPacketList sendQueue_;
    bool active_ = true;
};

// Lists a peer publishes are kept up to these counts; what would go beyond is not kept (one
// diagnostic line each, limited as all diagnostics are).
constexpr int32_t DAVOZ_PEER_LISTS_MAX = 64;
constexpr int32_t DAVOZ_PEER_LIST_VARIABLES_MAX = 1024;

class DAVOZListManager : public NamedObject {
public:
    // Observes one published list ("MaintainList"); with maintain, every variable of the list
    // carries a VarAction that sends its changes.
    class ListActionBase : public Action {
    public:
        ListActionBase(VariableList* list, DAVOZListManager* manager, bool maintain)
            : Action("MaintainList"), list(list), manager(manager), maintain(maintain) {}
        VariableList* const list;
        DAVOZListManager* const manager;
        const bool maintain;
    };
    class ListAction : public ListActionBase {
    public:
        ListAction(VariableList* list, DAVOZListManager* manager) : ListActionBase(list, manager, false) {}
        bool Execute(LinkableObject* argument) override;
    };
    class VarListAction : public ListActionBase {
    public:
        VarListAction(VariableList* list, DAVOZListManager* manager) : ListActionBase(list, manager, true) {}
        bool Execute(LinkableObject* argument) override;
    };
    class VarAction : public Action {
    public:
        VarAction(VariableList* list, DAVOZListManager* manager)
            : Action("MaintainVariable"), list(list), manager(manager) {}
        bool Execute(LinkableObject* argument) override;
        VariableList* const list;
        DAVOZListManager* const manager;
    };

    DAVOZListManager(const char* name, DAVOZConnectionManager* connection);
    ~DAVOZListManager() override;

    virtual DAVOZConnectionManager* GetConnection();
    virtual void SetConnection(DAVOZConnectionManager* connection);
    // Lists received from the peer.
    virtual VariableList* FindList(const char* name);
    virtual VariableList* GetList(int32_t index);
    virtual int32_t GetListCount();
    virtual bool PublishList(VariableList* list) { return Publish(list, true); }
    virtual bool PublishListOnce(VariableList* list) { return Publish(list, false); }
    virtual bool UnpublishList(VariableList* list) { return Unpublish(list, true); }
    virtual bool UnpublishListKeepActions(VariableList* list) { return Unpublish(list, false); }
    virtual bool IsIdle();
    virtual int32_t GetQueuedCount();
    virtual bool HandlePacket(const DAVOZPacketRecord* record);
    // Appends; a "VLIST+" for a list and variable that is still queued takes the new value instead.
    virtual void QueuePacket(DAVOZPacket* packet);
    virtual void FlushOne();
    virtual bool Publish(VariableList* list, bool maintain);
    virtual bool Unpublish(VariableList* list, bool dropActions);

    // "VLIST+" for a variable: with its value, or with the empty text. Null when the names are
    // too long (list name over 509 characters, both names over 503).
    static DAVOZPacket* BuildAdd(const char* list, Variable* variable, bool withValue);
    static DAVOZPacket* BuildNames(const char* packetName, const char* list, const char* variable);
    // Attaches a VarAction of this manager to the variable (once).
    void Watch(VariableList* list, Variable* variable);
    // Removes and deletes the first VarAction of this manager (for that list) that the variable
    // carries.
    void Unwatch(VariableList* list, Variable* variable);

private:
    DAVOZConnectionManager* connection_;
    DAVOZPacketList sendQueue_;
    NamedObjectList received_;
    ActionList listActions_;
    ActionList variableActions_;
};

}  // namespace davoz
