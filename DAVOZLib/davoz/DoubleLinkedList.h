// Lists of linkable objects. Any LinkableObject may sit in any number of lists at once; each
// membership is one ListNode, found through the object's own short chain of nodes. Lists own
// nothing by themselves: destroying a DoubleLinkedList only ends the memberships (derived lists
// that own their elements say so). A list may be observed by Actions, which receive a
// ListMessage on every change while the notify flag is set.
//
// Every operation takes the list's lock, not the elements' locks.
#pragma once

#include "Action.h"
#include "LinkableObject.h"

#include <cstdint>

namespace davoz {

class DoubleLinkedList;

struct ListNode {
    LinkableObject* object;
    DoubleLinkedList* list;
    ListNode* nextMembership;  // next node of the same object's chain
    ListNode* previous;        // neighbours in the list
    ListNode* next;
};

enum ListMessageKind : int32_t {
    LIST_OBJECT_ADDED = 0,
    LIST_OBJECT_REMOVED = 1,
    LIST_DESTROYED = 2,
};

class ListMessage : public LinkableObject {
public:
    ListMessage(int32_t kind, DoubleLinkedList* list, LinkableObject* object);

    virtual int32_t GetKind();
    virtual DoubleLinkedList* GetList();
    virtual LinkableObject* GetObject();  // null for LIST_DESTROYED
    virtual void Set(int32_t kind, DoubleLinkedList* list, LinkableObject* object);

private:
    int32_t kind_;
    DoubleLinkedList* list_;
    LinkableObject* object_;
};

class LinkedList : public NamedObject {
public:
    explicit LinkedList(const char* name = nullptr) : NamedObject(name) {}

    virtual bool Append(LinkableObject* object) = 0;
    virtual bool Insert(LinkableObject* object, LinkableObject* before) = 0;
    virtual bool Remove(LinkableObject* object) = 0;
    virtual bool RemoveAll() = 0;
    // Removes every element and deletes each one that is then in no list at all.
    virtual bool RemoveAndDeleteAll();
    // Deletes every element; each destructor takes its object out of this and all other lists.
    virtual bool DeleteAll();
    virtual LinkableObject* GetAt(int32_t index) = 0;
    virtual int32_t GetCount() = 0;
    virtual LinkableObject* GetFirst() = 0;
    virtual LinkableObject* GetLast() = 0;
};

class DoubleLinkedList : public LinkedList {
public:
    explicit DoubleLinkedList(const char* name = nullptr);
    // Tells the observers (LIST_DESTROYED), ends every membership (the elements stay alive),
    // removes the observers, deleting those that are in no other list.
    ~DoubleLinkedList() override;

    bool Append(LinkableObject* object) override;
    // Inserts before `before` when that element is in this list, else at the end; false for a
    // null object. An object may be inserted into the same list more than once.
    bool Insert(LinkableObject* object, LinkableObject* before) override;
    // Removes the object's (first) membership of this list; false when it is not in this list.
    bool Remove(LinkableObject* object) override;
    bool RemoveAll() override;
    // Null when out of range. Walks from the nearer end or from the cached position.
    LinkableObject* GetAt(int32_t index) override;
    int32_t GetCount() override;
    LinkableObject* GetFirst() override;
    LinkableObject* GetLast() override;
    // Neighbours in this list; null at the ends or when the object is not in this list.
    virtual LinkableObject* GetNext(LinkableObject* object);
    virtual LinkableObject* GetPrevious(LinkableObject* object);
    // False when the action is null or already observes this list.
    virtual bool AddObserver(Action* action);
    virtual bool RemoveObserver(Action* action);
    virtual DoubleLinkedList* GetObservers();  // null until the first observer
    virtual void SetNotify(bool notify);
    virtual bool GetNotify();

    // True when the object is in this list.
    bool Contains(LinkableObject* object);

protected:
    // Hands a message to every observer when the notify flag is set.
    void Notify(int32_t kind, LinkableObject* object);
    // For derived lists that walk with the cached position; called with the list's lock held.
    ListNode* FirstNode() { return first_; }
    int32_t CachedIndex() const { return cachedIndex_; }
    ListNode* CachedNode() const { return cachedNode_; }

private:
    ListNode* FindNode(LinkableObject* object);
    void ForgetCache() {
        cachedIndex_ = -1;
        cachedNode_ = nullptr;
    }

    int32_t count_ = 0;
    ListNode* first_ = nullptr;
    ListNode* last_ = nullptr;
    int32_t cachedIndex_ = -1;
    ListNode* cachedNode_ = nullptr;
    DoubleLinkedList* observers_ = nullptr;  // owned, created on first use
    bool notify_ = true;
};

// Named objects in case-insensitive name order (when filled with AddSorted).
class NamedObjectList : public DoubleLinkedList {
public:
    explicit NamedObjectList(const char* name = nullptr) : DoubleLinkedList(name) {}

    // Inserts before the first element whose name is not less than the object's name (ignoring
    // case), else at the end; false for a null object.
    virtual bool AddSorted(NamedObject* object);
    // The first element whose name equals `name` ignoring case, searching from the cached
    // position when the name is not less than the cached element's; null for a null name.
    virtual NamedObject* Find(const char* name);
};

// Case-insensitive order of two names; a null name sorts as the empty text.
int compareDAVOZNames(const char* a, const char* b);

}  // namespace davoz
