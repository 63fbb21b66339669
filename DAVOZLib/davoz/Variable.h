// Named values shared between DAVOZ endpoints. An LNKAttribute holds one value both as a float
// and as a text (the text is made from the float on demand), and may carry aliases and actions;
// actions run whenever the value is set (SetFloat only when it changes, SetText always), with the
// attribute's lock released so that they may read it or lock other objects. A Variable adds
// attributes of its own. A VariableList keeps variables in case-insensitive name order and can
// show them in a second order, by the text of one attribute (the sort key).
//
// Names of attributes and variables are upper-cased whenever they are set; every lookup ignores
// case.
#pragma once

#include "Action.h"
#include "DoubleLinkedList.h"

#include <cstdint>
#include <string>

namespace davoz {

class DAVOZAutoUpdateAction;

// Actions in name order. A list made from another list holds its elements in name order.
class ActionList : public NamedObjectList {
public:
    explicit ActionList(DoubleLinkedList* list = nullptr);
    // Removes the actions and deletes those that are in no other list.
    ~ActionList() override;
    Action* GetAt(int32_t index) override;
    virtual Action* FindAction(const char* name);
};

class LNKAttribute : public NamedObject {
public:
    explicit LNKAttribute(const char* name);
    LNKAttribute(const char* name, float value);
    LNKAttribute(const char* name, const char* text);
    // Leaves every list first, then drops the text, the aliases and the actions (those in no
    // other list are deleted).
    ~LNKAttribute() override;

    bool SetName(const char* name) override;  // upper-cased copy
    virtual float GetFloat();
    virtual int32_t GetUserData();
    // The text; without one, the float as "%.6f" (kept). Valid until the value changes.
    virtual const char* GetText();
    // Runs the actions only when the value changed; true.
    virtual bool SetFloat(float value);
    virtual void SetUserData(int32_t value);
    // Keeps a copy and sets the float to its decimal value (0 and no text for null); runs every
    // action, also when nothing changed; true.
    virtual bool SetText(const char* text);
    // No text, or decimal digits with an optional leading minus and at most one point; "." alone
    // is not numeric, "" and "-" are.
    virtual bool IsNumeric();
    virtual bool AddAlias(const char* name);
    virtual bool RemoveAlias(const char* name);
    // The own name or an alias equals `name` ignoring case; false for null.
    virtual bool Matches(const char* name);
    virtual const char* GetAlias(int32_t index);
    // False when the action is null or already attached.
    virtual bool AddAction(Action* action);
    virtual bool RemoveAction(Action* action);
    virtual ActionList* GetActions();  // null until the first action

protected:
    // Calls Execute(this) of every attached action; the caller holds no lock of this attribute.
    void RunActions();

private:
    float value_ = 0.0f;
    std::string text_;
    bool hasText_ = false;
    int32_t userData_ = 0;
    NamedObjectList* aliases_ = nullptr;  // owned
    ActionList* actions_ = nullptr;       // owned
};

class AttributeList : public NamedObjectList {
public:
    explicit AttributeList(const char* name = nullptr);
    // Removes the attributes and deletes those that are in no other list.
    ~AttributeList() override;
    LNKAttribute* GetAt(int32_t index) override;
    LNKAttribute* Find(const char* name) override;
    // Adds in name order, replacing (and deleting when held nowhere else) one of the same name.
    virtual bool Set(LNKAttribute* attribute);
};

class Variable : public LNKAttribute {
public:
    explicit Variable(const char* name);
    Variable(const char* name, float value);
    Variable(const char* name, const char* text);
    ~Variable() override;

    // An attribute of the same name is removed first (deleted when in no other list).
    virtual bool AddAttribute(LNKAttribute* attribute);
    virtual bool AddAttributes(AttributeList* list);
    virtual bool RemoveAttribute(LNKAttribute* attribute);  // not deleted
    virtual LNKAttribute* FindAttribute(const char* name);
    virtual LNKAttribute* GetAttribute(int32_t index);
    virtual int32_t GetAttributeCount();
    virtual AttributeList* GetAttributes();  // null until the first attribute
    virtual const char* GetAttributeText(const char* name);
    virtual float GetAttributeFloat(const char* name);
    virtual bool SetAttributeText(const char* name, const char* text);
    virtual bool SetAttributeFloat(const char* name, float value);

private:
    AttributeList* attributes_ = nullptr;  // owned
};

class VariableList : public NamedObjectList {
public:
    explicit VariableList(const char* name = nullptr);
    // Removes its observers (not deleted), deletes the view, removes the variables and deletes
    // those in no other list.
    ~VariableList() override;

    bool Remove(LinkableObject* object) override;  // also from the view
    // From the sorted view when there is one, else in name order.
    Variable* GetAt(int32_t index) override;
    virtual bool Add(Variable* variable);
    Variable* Find(const char* name) override;
    virtual Variable* FindOrCreateText(const char* name, const char* text);
    virtual Variable* FindOrCreateFloat(const char* name, float value);
    virtual Variable* FindOrCreate(const char* name);
    // Find, else the first variable (in GetAt order) that Matches the name.
    virtual Variable* FindMatching(const char* name);
    virtual const char* GetSortKey();
    // Replaces the key and rebuilds the view (none for a null key).
    virtual void SetSortKey(const char* key);
    virtual Variable* CreateVariable(const char* name);
    // Without a key the name; with one, the text of the attribute of that name ("VALUE" with no
    // such attribute: the variable's own text); whenever that gives nothing, the name.
    virtual const char* GetSortValue(Variable* variable);
    virtual void InsertIntoView(Variable* variable);

private:
    std::string sortKey_;
    bool hasSortKey_ = false;
    DoubleLinkedList* view_ = nullptr;  // owned, present while a key is set
};

// Sends a variable's value to the peer at most once per period after it changed.
class VariableUpdateAction : public Action {
public:
    VariableUpdateAction(Variable* variable, DAVOZAutoUpdateAction* owner, float rateHz);
    ~VariableUpdateAction() override;

    bool Execute(LinkableObject* argument) override;  // marks the variable pending
    bool Perform(LinkableObject* argument) override;
    virtual Variable* GetVariable();
    virtual void SetVariable(Variable* variable);
    virtual DAVOZAutoUpdateAction* GetOwner();
    virtual void SetOwner(DAVOZAutoUpdateAction* owner);
    virtual float GetRate();  // 1000 / period
    // Period = 1000 / rate whole ms, at most 1000, 0 for a rate of 0 or less (or not finite and
    // not positive); returns the rate as given.
    virtual float SetRate(float rateHz);
    int32_t GetPeriodMs();
    // When pending and at least the period has passed since the last send: queue the value.
    virtual void Poll();

private:
    int64_t lastSendMs_ = 0;
    int32_t periodMs_ = 0;
    DAVOZAutoUpdateAction* owner_;
    bool pending_ = false;
    Variable* variable_;
};

}  // namespace davoz
