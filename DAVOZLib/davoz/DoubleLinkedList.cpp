/*
 * Links each membership node two ways, into the list's order and into the object's own chain, so a
 * lookup by object walks that object's memberships rather than the list. The list lock covers
 * order, count and cached position; the mutex from membershipMutex covers the object chains and is
 * taken second. Insert and Remove update both chains, drop the cache and then notify observers,
 * with the list lock still held but the mutex released. NamedObjectList builds sorted insertion
 * and name lookup on top.
 */
#include "DoubleLinkedList.h"

#include "MembershipLock.h"

#include <strings.h>

namespace davoz {

int compareDAVOZNames(const char* a, const char* b) {
    return ::strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

// ---- ListMessage --------------------------------------------------------------------------

ListMessage::ListMessage(int32_t kind, DoubleLinkedList* list, LinkableObject* object)
    : kind_(kind), list_(list), object_(object) {}

int32_t ListMessage::GetKind() {
    LinkableLock hold(this);
    return kind_;
}

DoubleLinkedList* ListMessage::GetList() {
    LinkableLock hold(this);
    return list_;
}

LinkableObject* ListMessage::GetObject() {
    LinkableLock hold(this);
    return object_;
}

void ListMessage::Set(int32_t kind, DoubleLinkedList* list, LinkableObject* object) {
    LinkableLock hold(this);
    kind_ = kind;
    list_ = list;
    object_ = object;
}

// ---- LinkedList ---------------------------------------------------------------------------

bool LinkedList::RemoveAndDeleteAll() {
    LinkableLock hold(this);
    while (LinkableObject* object = GetFirst()) {
        // Stops when Remove refuses, since the same first element would otherwise come back for
        // ever.
        if (!Remove(object)) break;
        // An object inserted twice still has a count of 1 after its first removal, so it is
        // deleted on the pass that ends its last membership.
        if (object->GetMembershipCount() == 0) delete object;
    }
    return true;
}

bool LinkedList::DeleteAll() {
    LinkableLock hold(this);
    // The loop ends because each destructor unhooks its object, which lets GetFirst move on to the
    // next one.
    while (LinkableObject* object = GetFirst()) {
        delete object;  // its destructor leaves this list and every other one
    }
    return true;
}

// ---- DoubleLinkedList ---------------------------------------------------------------------

DoubleLinkedList::DoubleLinkedList(const char* name) : LinkedList(name) {}

DoubleLinkedList::~DoubleLinkedList() {
    {
        LinkableLock hold(this);
        // Observers hear of the end while the list is still whole, and before the mutex is taken,
        // because a call such as Contains from an observer would lock it a second time.
        Notify(LIST_DESTROYED, nullptr);
        std::lock_guard<std::mutex> chains(membershipMutex());
        for (ListNode* node = first_; node != nullptr;) {
            ListNode* next = node->next;
            // Unhook the node from its object's chain.
            ListNode** link = &node->object->membership_;
            while (*link != nullptr && *link != node) link = &(*link)->nextMembership;
            if (*link == node) {
                *link = node->nextMembership;
                --node->object->membershipCount_;
            }
            delete node;
            node = next;
        }
        first_ = last_ = nullptr;
        count_ = 0;
        ForgetCache();
    }
    // Runs after the mutex is released, because Remove inside RemoveAndDeleteAll locks it again
    // for each observer.
    if (observers_ != nullptr) {
        observers_->RemoveAndDeleteAll();
        delete observers_;
        observers_ = nullptr;
    }
}

// Expects the list lock to be held. Insert puts new nodes at the head of the object's chain, so
// for an object present more than once this finds the newest membership: after appending A, B, A
// it returns A's node at index 2.
ListNode* DoubleLinkedList::FindNode(LinkableObject* object) {
    if (object == nullptr) return nullptr;
    std::lock_guard<std::mutex> chains(membershipMutex());
    for (ListNode* node = object->membership_; node != nullptr; node = node->nextMembership) {
        if (node->list == this) return node;
    }
    return nullptr;
}

bool DoubleLinkedList::Append(LinkableObject* object) { return Insert(object, nullptr); }

bool DoubleLinkedList::Insert(LinkableObject* object, LinkableObject* before) {
    if (object == nullptr) return false;
    LinkableLock hold(this);
    // A null `before`, or one that is not in this list, gives null here, which selects appending
    // below.
    ListNode* at = FindNode(before);
    ListNode* node = new ListNode{object, this, nullptr, nullptr, nullptr};
    {
        std::lock_guard<std::mutex> chains(membershipMutex());
        node->nextMembership = object->membership_;
        object->membership_ = node;
        ++object->membershipCount_;
    }
    if (at != nullptr) {
        node->next = at;
        node->previous = at->previous;
        if (at->previous != nullptr) {
            at->previous->next = node;
        } else {
            first_ = node;
        }
        at->previous = node;
    } else {
        node->previous = last_;
        if (last_ != nullptr) {
            last_->next = node;
        } else {
            first_ = node;
        }
        last_ = node;
    }
    ++count_;
    // The insertion may have moved the cached element to another index.
    ForgetCache();
    Notify(LIST_OBJECT_ADDED, object);
    return true;
}

bool DoubleLinkedList::Remove(LinkableObject* object) {
    if (object == nullptr) return false;
    LinkableLock hold(this);
    {
        std::lock_guard<std::mutex> chains(membershipMutex());
        // link points at the pointer that leads to the node, so unhooking the head of the chain
        // needs no separate case.
        ListNode** link = &object->membership_;
        while (*link != nullptr && (*link)->list != this) link = &(*link)->nextMembership;
        ListNode* node = *link;
        if (node == nullptr) return false;
        *link = node->nextMembership;
        --object->membershipCount_;
        if (node->previous != nullptr) {
            node->previous->next = node->next;
        } else {
            first_ = node->next;
        }
        if (node->next != nullptr) {
            node->next->previous = node->previous;
        } else {
            last_ = node->previous;
        }
        delete node;
    }
    --count_;
    // The cached node may be the one just deleted, so the cache has to go before observers can
    // call GetAt.
    ForgetCache();
    Notify(LIST_OBJECT_REMOVED, object);
    return true;
}

bool DoubleLinkedList::RemoveAll() {
    LinkableLock hold(this);
    while (first_ != nullptr) {
        // Remove may take a later duplicate instead of the first node, but the count drops by one
        // each time, so the loop still ends.
        if (!Remove(first_->object)) break;
    }
    return true;
}

LinkableObject* DoubleLinkedList::GetAt(int32_t index) {
    LinkableLock hold(this);
    if (index < 0 || index >= count_) return nullptr;
    // Start from the nearer end, or from the cached position when that is nearer still.
    int32_t position;
    ListNode* node;
    if (index <= (count_ - 1) - index) {
        position = 0;
        node = first_;
    } else {
        position = count_ - 1;
        node = last_;
    }
    // With 10 elements and index 6 cached, a request for 7 is 2 steps from the end but 1 from the
    // cache, so it starts at 6. A cached index 0 is ignored because an end is then at least as
    // near.
    if (cachedIndex_ > 0 && cachedNode_ != nullptr) {
        const int32_t fromCache = cachedIndex_ > index ? cachedIndex_ - index : index - cachedIndex_;
        const int32_t fromStart = position > index ? position - index : index - position;
        if (fromCache < fromStart) {
            position = cachedIndex_;
            node = cachedNode_;
        }
    }
    while (position < index) {
        node = node->next;
        ++position;
    }
    while (position > index) {
        node = node->previous;
        --position;
    }
    cachedIndex_ = index;
    cachedNode_ = node;
    return node->object;
}

int32_t DoubleLinkedList::GetCount() {
    LinkableLock hold(this);
    return count_;
}

LinkableObject* DoubleLinkedList::GetFirst() {
    LinkableLock hold(this);
    return first_ != nullptr ? first_->object : nullptr;
}

LinkableObject* DoubleLinkedList::GetLast() {
    LinkableLock hold(this);
    return last_ != nullptr ? last_->object : nullptr;
}

LinkableObject* DoubleLinkedList::GetNext(LinkableObject* object) {
    LinkableLock hold(this);
    ListNode* node = FindNode(object);
    return node != nullptr && node->next != nullptr ? node->next->object : nullptr;
}

LinkableObject* DoubleLinkedList::GetPrevious(LinkableObject* object) {
    LinkableLock hold(this);
    ListNode* node = FindNode(object);
    return node != nullptr && node->previous != nullptr ? node->previous->object : nullptr;
}

bool DoubleLinkedList::Contains(LinkableObject* object) {
    LinkableLock hold(this);
    return FindNode(object) != nullptr;
}

bool DoubleLinkedList::AddObserver(Action* action) {
    if (action == nullptr) return false;
    LinkableLock hold(this);
    if (observers_ == nullptr) observers_ = new DoubleLinkedList("Observers");
    if (observers_->Contains(action)) return false;
    return observers_->Append(action);
}

bool DoubleLinkedList::RemoveObserver(Action* action) {
    LinkableLock hold(this);
    return observers_ != nullptr && observers_->Remove(action);
}

DoubleLinkedList* DoubleLinkedList::GetObservers() {
    LinkableLock hold(this);
    return observers_;
}

void DoubleLinkedList::SetNotify(bool notify) {
    LinkableLock hold(this);
    notify_ = notify;
}

bool DoubleLinkedList::GetNotify() {
    LinkableLock hold(this);
    return notify_;
}

// Called with the list lock held, so actions run under it. The message lives on the stack and is
// gone when the call returns, so an action must not keep the pointer.
void DoubleLinkedList::Notify(int32_t kind, LinkableObject* object) {
    if (observers_ == nullptr || !notify_) return;
    ListMessage message(kind, this, object);
    LinkableLock observersHeld(observers_);
    // The count is read anew on each pass because an action may add or remove observers.
    for (int32_t i = 0; i < observers_->GetCount(); ++i) {
        if (Action* action = dynamic_cast<Action*>(observers_->GetAt(i))) action->Execute(&message);
    }
}

// ---- NamedObjectList ----------------------------------------------------------------------

namespace {
// Elements that are not NamedObjects yield null, which compares as the empty name.
const char* nameOf(LinkableObject* object) {
    NamedObject* named = dynamic_cast<NamedObject*>(object);
    return named != nullptr ? named->GetName() : nullptr;
}
}  // namespace

bool NamedObjectList::AddSorted(NamedObject* object) {
    if (object == nullptr) return false;
    LinkableLock hold(this);
    const char* name = object->GetName();
    for (ListNode* node = FirstNode(); node != nullptr; node = node->next) {
        // Equal names stop the walk too, so a new object goes ahead of its equals. Adding beta to
        // alpha, Gamma passes alpha and lands before Gamma.
        if (compareDAVOZNames(nameOf(node->object), name) >= 0) return Insert(object, node->object);
    }
    return Append(object);
}

NamedObject* NamedObjectList::Find(const char* name) {
    if (name == nullptr) return nullptr;
    LinkableLock hold(this);
    ListNode* node = FirstNode();
    // The shortcut relies on name order, where no element before the cached one has a larger name;
    // in an unsorted list it could skip a match. With alpha, beta, gamma and index 1 cached, a
    // search for GAMMA starts at beta and one for alpha at the front. GetAt sets the cache; Find
    // leaves it as it is.
    if (CachedIndex() >= 0 && CachedNode() != nullptr &&
        compareDAVOZNames(name, nameOf(CachedNode()->object)) >= 0) {
        node = CachedNode();
    }
    for (; node != nullptr; node = node->next) {
        if (compareDAVOZNames(nameOf(node->object), name) == 0) return dynamic_cast<NamedObject*>(node->object);
    }
    return nullptr;
}

}  // namespace davoz
