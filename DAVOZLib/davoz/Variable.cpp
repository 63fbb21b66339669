/*
 * Keeps each value as a float and a text, groups such values in sorted lists and passes changes on
 * to actions. A setter updates the pair under the object's lock, releases it, then runs the
 * attached actions. For a VariableUpdateAction that run only raises a flag; a later Poll hands the
 * variable to the action's owner, which limits how often this happens. Objects may sit in several
 * lists at once, so an element taken out for replacement is deleted only once its membership count
 * is 0. Methods call each other with the lock held, so that lock has to be re-entrant.
 */
#include "Variable.h"

#include "DAVOZAutoUpdate.h"
#include "DAVOZRuntime.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace davoz {

namespace {
// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 127 can be.
std::string upperCased(const char* name) {
    std::string s = name;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// ---- ActionList ---------------------------------------------------------------------------

ActionList::ActionList(DoubleLinkedList* list) : NamedObjectList(nullptr) {
    // A null source gives an empty list; LNKAttribute::AddAction starts its list this way.
    if (list == nullptr) return;
    LinkableLock hold(list);
    for (int32_t i = 0; i < list->GetCount(); ++i) {
        // Elements that are not actions are skipped. The rest are shared with the source list, not
        // copied.
        if (auto* action = dynamic_cast<Action*>(list->GetAt(i))) AddSorted(action);
    }
}

ActionList::~ActionList() { RemoveAndDeleteAll(); }

Action* ActionList::GetAt(int32_t index) { return dynamic_cast<Action*>(NamedObjectList::GetAt(index)); }

Action* ActionList::FindAction(const char* name) { return dynamic_cast<Action*>(Find(name)); }

// ---- LNKAttribute -------------------------------------------------------------------------

LNKAttribute::LNKAttribute(const char* name) : NamedObject(nullptr) { LNKAttribute::SetName(name); }

// The value goes in through the initialiser, not SetFloat: there is no cached text to drop and no
// action to run yet.
LNKAttribute::LNKAttribute(const char* name, float value) : NamedObject(nullptr), value_(value) {
    LNKAttribute::SetName(name);
}

LNKAttribute::LNKAttribute(const char* name, const char* text) : NamedObject(nullptr) {
    LNKAttribute::SetName(name);
    LNKAttribute::SetText(text);
}

LNKAttribute::~LNKAttribute() {
    // Leave the lists while the object is still whole, so their observers see an attribute.
    Unlink();
    delete aliases_;
    if (actions_ != nullptr) {
        // An update action that outlives its variable (its owner still lists it) must not reach
        // the freed variable.
        for (int32_t i = 0; i < actions_->GetCount(); ++i) {
            if (auto* update = dynamic_cast<VariableUpdateAction*>(actions_->GetAt(i))) {
                // An action that SetVariable has meanwhile pointed at another variable keeps that
                // one.
                if (update->GetVariable() == this) update->SetVariable(nullptr);
            }
        }
        actions_->RemoveAndDeleteAll();
        delete actions_;
    }
}

// A null name is passed on as null, since upperCased cannot take one. "Temp" is stored as "TEMP".
bool LNKAttribute::SetName(const char* name) {
    LinkableLock hold(this);
    if (name == nullptr) return NamedObject::SetName(nullptr);
    return NamedObject::SetName(upperCased(name).c_str());
}

float LNKAttribute::GetFloat() {
    LinkableLock hold(this);
    return value_;
}

int32_t LNKAttribute::GetUserData() {
    LinkableLock hold(this);
    return userData_;
}

// User data is no part of the value: setting it leaves the text alone and runs no actions.
void LNKAttribute::SetUserData(int32_t value) {
    LinkableLock hold(this);
    userData_ = value;
}

const char* LNKAttribute::GetText() {
    LinkableLock hold(this);
    if (!hasText_) {
        // Any float fits: up to 39 integer digits, sign, point and six decimals.
        char buffer[64];
        // A float of 1.5 becomes "1.500000". The result is cached, so later calls return the same
        // text without formatting again.
        std::snprintf(buffer, sizeof buffer, "%.6f", static_cast<double>(value_));
        text_ = buffer;
        hasText_ = true;
    }
    return text_.c_str();
}

// Copies the action pointers under both locks and executes them after both are released, so an
// action may read this attribute or attach and detach actions without disturbing the loop. An
// action attached during the run is first called at the next one.
void LNKAttribute::RunActions() {
    std::vector<Action*> actions;
    {
        LinkableLock hold(this);
        if (actions_ == nullptr) return;
        LinkableLock list(actions_);
        for (int32_t i = 0; i < actions_->GetCount(); ++i) actions.push_back(actions_->GetAt(i));
    }
    for (Action* action : actions) {
        if (action != nullptr) action->Execute(this);
    }
}

bool LNKAttribute::SetFloat(float value) {
    bool changed;
    {
        LinkableLock hold(this);
        // NaN never equals itself: a NaN written twice counts as a change each time.
        changed = !(value == value_) || std::signbit(value) != std::signbit(value_);
        value_ = value;
        if (changed) {
            // The old text no longer fits the new value; GetText makes a fresh one when asked.
            hasText_ = false;
            text_.clear();
        }
    }
    if (changed) RunActions();
    return true;
}

bool LNKAttribute::SetText(const char* text) {
    {
        LinkableLock hold(this);
        if (text == nullptr) {
            // With no text kept, the next GetText formats the zero and returns "0.000000", not
            // null.
            hasText_ = false;
            text_.clear();
            value_ = 0.0f;
        } else {
            text_ = text;
            hasText_ = true;
            // atof reads the leading number and ignores the rest: "12 mm" gives 12, "abc" gives 0,
            // while the text keeps the full string.
            value_ = static_cast<float>(std::atof(text));
        }
    }
    RunActions();
    return true;
}

bool LNKAttribute::IsNumeric() {
    LinkableLock hold(this);
    // Without a text the value came from a float or the default 0, so there is nothing to check.
    if (!hasText_) return true;
    if (text_ == ".") return false;
    int points = 0;
    for (size_t i = 0; i < text_.size(); ++i) {
        const char c = text_[i];
        // A minus counts only in first place: "-3.5" passes, "3-5" fails. A plus sign or an
        // exponent fails too, so "1e3" is not numeric although SetText stored 1000 for it.
        if (c == '-' && i == 0) continue;
        if (c == '.') {
            if (++points > 1) return false;
            continue;
        }
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An alias does not go through the upper-casing of SetName; Matches ignores case, so its spelling
// makes no difference there.
bool LNKAttribute::AddAlias(const char* name) {
    LinkableLock hold(this);
    if (aliases_ == nullptr) aliases_ = new NamedObjectList("aliases");
    return aliases_->AddSorted(new NamedObject(name));
}

bool LNKAttribute::RemoveAlias(const char* name) {
    LinkableLock hold(this);
    if (aliases_ == nullptr || name == nullptr) return false;
    NamedObject* alias = aliases_->Find(name);
    if (alias == nullptr) return false;
    aliases_->Remove(alias);
    // Taking the alias out of the list does not free it. It is deleted here unless another list
    // still holds it.
    if (alias->GetMembershipCount() == 0) delete alias;
    return true;
}

bool LNKAttribute::Matches(const char* name) {
    if (name == nullptr) return false;
    LinkableLock hold(this);
    if (compareDAVOZNames(GetName(), name) == 0) return true;
    if (aliases_ == nullptr) return false;
    LinkableLock list(aliases_);
    for (int32_t i = 0; i < aliases_->GetCount(); ++i) {
        auto* alias = dynamic_cast<NamedObject*>(aliases_->GetAt(i));
        if (alias != nullptr && compareDAVOZNames(alias->GetName(), name) == 0) return true;
    }
    return false;
}

const char* LNKAttribute::GetAlias(int32_t index) {
    LinkableLock hold(this);
    if (aliases_ == nullptr) return nullptr;
    auto* alias = dynamic_cast<NamedObject*>(aliases_->GetAt(index));
    return alias != nullptr ? alias->GetName() : nullptr;
}

// From here on the attribute shares ownership: its destructor deletes the action unless another
// list holds it.
bool LNKAttribute::AddAction(Action* action) {
    if (action == nullptr) return false;
    LinkableLock hold(this);
    if (actions_ == nullptr) actions_ = new ActionList(nullptr);
    // Attached twice, the same action would run twice for each set.
    if (actions_->Contains(action)) return false;
    return actions_->AddSorted(action);
}

// The action is only detached, not deleted, so the caller has to see to its lifetime.
bool LNKAttribute::RemoveAction(Action* action) {
    LinkableLock hold(this);
    return actions_ != nullptr && actions_->Remove(action);
}

ActionList* LNKAttribute::GetActions() {
    LinkableLock hold(this);
    return actions_;
}

// ---- AttributeList ------------------------------------------------------------------------

AttributeList::AttributeList(const char* name) : NamedObjectList(name) {}

AttributeList::~AttributeList() { RemoveAndDeleteAll(); }

LNKAttribute* AttributeList::GetAt(int32_t index) {
    return dynamic_cast<LNKAttribute*>(NamedObjectList::GetAt(index));
}

LNKAttribute* AttributeList::Find(const char* name) {
    return dynamic_cast<LNKAttribute*>(NamedObjectList::Find(name));
}

bool AttributeList::Set(LNKAttribute* attribute) {
    if (attribute == nullptr) return false;
    LinkableLock hold(this);
    LNKAttribute* old = Find(attribute->GetName());
    // Setting the attribute that is already there must stop here: the replacement below would take
    // it out, perhaps delete it, and then add the freed object.
    if (old == attribute) return true;
    if (old != nullptr) {
        Remove(old);
        if (old->GetMembershipCount() == 0) delete old;
    }
    return AddSorted(attribute);
}

// ---- Variable -----------------------------------------------------------------------------

Variable::Variable(const char* name) : LNKAttribute(name) {}
Variable::Variable(const char* name, float value) : LNKAttribute(name, value) {}
Variable::Variable(const char* name, const char* text) : LNKAttribute(name, text) {}

// Unlinks before the attributes go, while the object is still a Variable. In the base destructor
// the lists' observers would see just an LNKAttribute.
Variable::~Variable() {
    Unlink();
    delete attributes_;
}

bool Variable::AddAttribute(LNKAttribute* attribute) {
    if (attribute == nullptr) return false;
    LinkableLock hold(this);
    if (attributes_ == nullptr) attributes_ = new AttributeList("attributes");
    return attributes_->Set(attribute);
}

// Attaches the given attributes themselves, not copies, so a later change to one shows in both
// lists. Attributes of the same name already here are replaced one by one; the result is true even
// for an empty list.
bool Variable::AddAttributes(AttributeList* list) {
    if (list == nullptr) return false;
    LinkableLock hold(this);
    LinkableLock other(list);
    for (int32_t i = 0; i < list->GetCount(); ++i) AddAttribute(list->GetAt(i));
    return true;
}

bool Variable::RemoveAttribute(LNKAttribute* attribute) {
    LinkableLock hold(this);
    return attributes_ != nullptr && attributes_->Remove(attribute);
}

LNKAttribute* Variable::FindAttribute(const char* name) {
    LinkableLock hold(this);
    return attributes_ != nullptr ? attributes_->Find(name) : nullptr;
}

LNKAttribute* Variable::GetAttribute(int32_t index) {
    LinkableLock hold(this);
    return attributes_ != nullptr ? attributes_->GetAt(index) : nullptr;
}

int32_t Variable::GetAttributeCount() {
    LinkableLock hold(this);
    return attributes_ != nullptr ? attributes_->GetCount() : 0;
}

AttributeList* Variable::GetAttributes() {
    LinkableLock hold(this);
    return attributes_;
}

// The lock spans lookup and read, so that the attribute cannot be removed through this variable in
// between. Null means there is no such attribute.
const char* Variable::GetAttributeText(const char* name) {
    LinkableLock hold(this);
    LNKAttribute* a = FindAttribute(name);
    return a != nullptr ? a->GetText() : nullptr;
}

// Returns 0 for a missing attribute as well as for a stored 0; FindAttribute tells the two apart.
float Variable::GetAttributeFloat(const char* name) {
    LinkableLock hold(this);
    LNKAttribute* a = FindAttribute(name);
    return a != nullptr ? a->GetFloat() : 0.0f;
}

// An existing attribute is changed in place and so keeps its aliases and actions; a missing one is
// created first. Lookup and creation share one lock, or two threads could each add their own.
bool Variable::SetAttributeText(const char* name, const char* text) {
    if (name == nullptr) return false;
    LNKAttribute* a;
    {
        LinkableLock hold(this);
        a = FindAttribute(name);
        if (a == nullptr) {
            a = new LNKAttribute(name);
            AddAttribute(a);
        }
    }
    // Called after the variable's lock is released, because SetText runs the attribute's actions,
    // and these may lock other objects.
    return a->SetText(text);
}

bool Variable::SetAttributeFloat(const char* name, float value) {
    if (name == nullptr) return false;
    LNKAttribute* a;
    {
        LinkableLock hold(this);
        a = FindAttribute(name);
        if (a == nullptr) {
            a = new LNKAttribute(name);
            AddAttribute(a);
        }
    }
    return a->SetFloat(value);
}

// ---- VariableList -------------------------------------------------------------------------

VariableList::VariableList(const char* name) : NamedObjectList(name) {}

// Observers go first, so that they are not told of the teardown. The view goes before the
// variables because it is a list too and would still count as holding them.
VariableList::~VariableList() {
    LinkableLock hold(this);
    while (DoubleLinkedList* observers = GetObservers()) {
        auto* action = dynamic_cast<Action*>(observers->GetFirst());
        // Stops when the first entry is not an action or will not leave; otherwise the loop would
        // meet the same entry forever.
        if (action == nullptr || !RemoveObserver(action)) break;
    }
    delete view_;
    // Remove and GetAt consult view_, so it must be null before the variables are removed.
    view_ = nullptr;
    RemoveAndDeleteAll();
}

// Both lists have to hold the same variables, so an element leaves the view as well; the result
// tells whether the name list had it.
bool VariableList::Remove(LinkableObject* object) {
    LinkableLock hold(this);
    if (view_ != nullptr) view_->Remove(object);
    return NamedObjectList::Remove(object);
}

Variable* VariableList::GetAt(int32_t index) {
    LinkableLock hold(this);
    if (view_ != nullptr) return dynamic_cast<Variable*>(view_->GetAt(index));
    return dynamic_cast<Variable*>(NamedObjectList::GetAt(index));
}

// The place in the view is settled here and does not move when the sort attribute changes later.
// Calling SetSortKey again with the same key sorts anew.
bool VariableList::Add(Variable* variable) {
    if (variable == nullptr) return false;
    LinkableLock hold(this);
    if (view_ != nullptr) InsertIntoView(variable);
    return AddSorted(variable);
}

Variable* VariableList::Find(const char* name) { return dynamic_cast<Variable*>(NamedObjectList::Find(name)); }

// An existing variable is returned as it is and `text` is ignored; the text is used only for a new
// one. The lock covers search and insertion, so one name is not created twice.
Variable* VariableList::FindOrCreateText(const char* name, const char* text) {
    if (name == nullptr) return nullptr;
    LinkableLock hold(this);
    Variable* v = Find(name);
    if (v != nullptr) return v;
    v = CreateVariable(name);
    // The value is set before Add, since a view sorted by "VALUE" places the variable by this
    // text.
    v->SetText(text);
    Add(v);
    return v;
}

Variable* VariableList::FindOrCreateFloat(const char* name, float value) {
    if (name == nullptr) return nullptr;
    LinkableLock hold(this);
    Variable* v = Find(name);
    if (v != nullptr) return v;
    v = CreateVariable(name);
    v->SetFloat(value);
    Add(v);
    return v;
}

Variable* VariableList::FindOrCreate(const char* name) {
    if (name == nullptr) return nullptr;
    LinkableLock hold(this);
    Variable* v = Find(name);
    if (v != nullptr) return v;
    // CreateVariable is virtual, so a derived list can supply its own kind of variable here.
    v = CreateVariable(name);
    Add(v);
    return v;
}

// An own name wins over an alias: with A1 (alias "B1") and B1 in the list, "b1" finds B1, although
// the walk would reach A1 first.
Variable* VariableList::FindMatching(const char* name) {
    if (name == nullptr) return nullptr;
    LinkableLock hold(this);
    if (Variable* v = Find(name)) return v;
    for (int32_t i = 0; i < GetCount(); ++i) {
        Variable* v = GetAt(i);
        if (v != nullptr && v->Matches(name)) return v;
    }
    return nullptr;
}

const char* VariableList::GetSortKey() {
    LinkableLock hold(this);
    // The flag, not the string, tells whether a key is set, so an empty key still differs from
    // none.
    return hasSortKey_ ? sortKey_.c_str() : nullptr;
}

void VariableList::SetSortKey(const char* key) {
    LinkableLock hold(this);
    hasSortKey_ = key != nullptr;
    sortKey_ = hasSortKey_ ? key : "";
    delete view_;
    view_ = nullptr;
    if (!hasSortKey_) return;
    view_ = new DoubleLinkedList("view");
    // Walks the name list through the base class: this class's GetAt would read the new view,
    // which is still empty.
    for (int32_t i = 0; i < NamedObjectList::GetCount(); ++i) {
        if (auto* v = dynamic_cast<Variable*>(NamedObjectList::GetAt(i))) InsertIntoView(v);
    }
}

Variable* VariableList::CreateVariable(const char* name) { return new Variable(name); }

// With the key "UNIT", a variable whose UNIT is "mm" sorts under "mm" and one without UNIT under
// its name. Values are compared as text, so "10.000000" comes before "9.000000".
const char* VariableList::GetSortValue(Variable* variable) {
    if (variable == nullptr) return nullptr;
    LinkableLock hold(this);
    if (!hasSortKey_) return variable->GetName();
    const char* value = variable->GetAttributeText(sortKey_.c_str());
    if (value == nullptr && variable->FindAttribute(sortKey_.c_str()) == nullptr &&
        compareDAVOZNames(sortKey_.c_str(), "VALUE") == 0) {
        value = variable->GetText();
    }
    return value != nullptr ? value : variable->GetName();
}

// Inserts before the first entry with a greater sort value, else at the end. Equal values thus
// stay in order of insertion: a new "b" in a, b, c lands between b and c.
void VariableList::InsertIntoView(Variable* variable) {
    if (variable == nullptr) return;
    LinkableLock hold(this);
    if (view_ == nullptr) return;
    // A std::string must not be built from null, so a missing value becomes "".
    const std::string mine = GetSortValue(variable) != nullptr ? GetSortValue(variable) : "";
    for (int32_t i = 0; i < view_->GetCount(); ++i) {
        auto* other = dynamic_cast<Variable*>(view_->GetAt(i));
        if (other != nullptr && compareDAVOZNames(GetSortValue(other), mine.c_str()) > 0) {
            view_->Insert(variable, other);
            return;
        }
    }
    view_->Append(variable);
}

// ---- VariableUpdateAction -----------------------------------------------------------------

VariableUpdateAction::VariableUpdateAction(Variable* variable, DAVOZAutoUpdateAction* owner, float rateHz)
    : Action("VariableUpdateAction"), owner_(owner), variable_(variable) {
    SetRate(rateHz);
}

VariableUpdateAction::~VariableUpdateAction() {
    // Forget the variable and the owner without deleting them; leave the variable's action list.
    Unlink();
    variable_ = nullptr;
    owner_ = nullptr;
}

// Only notes the change, so it costs the setter little; the argument is not needed because the
// variable is already known. Several changes before the next send collapse into one.
bool VariableUpdateAction::Execute(LinkableObject*) {
    LinkableLock hold(this);
    pending_ = true;
    return true;
}

bool VariableUpdateAction::Perform(LinkableObject* argument) { return Execute(argument); }

Variable* VariableUpdateAction::GetVariable() {
    LinkableLock hold(this);
    return variable_;
}

// Null detaches the action: Poll then does nothing. The variable's destructor relies on this.
void VariableUpdateAction::SetVariable(Variable* variable) {
    LinkableLock hold(this);
    variable_ = variable;
}

DAVOZAutoUpdateAction* VariableUpdateAction::GetOwner() {
    LinkableLock hold(this);
    return owner_;
}

void VariableUpdateAction::SetOwner(DAVOZAutoUpdateAction* owner) {
    LinkableLock hold(this);
    owner_ = owner;
}

// Worked out from the whole-millisecond period, so it can differ from the rate that was set: 3 Hz
// gives 333 ms and reads back as about 3.003. A period of 0 means no limit and reads as infinity.
float VariableUpdateAction::GetRate() {
    LinkableLock hold(this);
    return periodMs_ > 0 ? 1000.0f / static_cast<float>(periodMs_) : INFINITY;
}

int32_t VariableUpdateAction::GetPeriodMs() {
    LinkableLock hold(this);
    return periodMs_;
}

// The fraction of the period is cut off: 30 Hz gives 33 ms, 0.5 Hz would give 2000 and is held to
// 1000, and a rate above 1000 Hz gives 0, which lets every Poll send.
float VariableUpdateAction::SetRate(float rateHz) {
    LinkableLock hold(this);
    int32_t period = 0;
    if (std::isfinite(rateHz) && rateHz > 0.0f) {
        const double p = 1000.0 / static_cast<double>(rateHz);
        period = p >= 1000.0 ? 1000 : static_cast<int32_t>(p);
    }
    periodMs_ = period;
    return rateHz;
}

// Has to be called regularly, as nothing else here sends. With a period of 200 ms and a send at
// 1000, changes at 1050 and 1120 wait through a poll at 1150 and cause one call at 1210.
void VariableUpdateAction::Poll() {
    DAVOZAutoUpdateAction* owner;
    Variable* variable;
    {
        LinkableLock hold(this);
        if (owner_ == nullptr || variable_ == nullptr || !pending_) return;
        const int64_t now = getDAVOZMonotonicMs();
        // If the clock reads less than the last send, the mark is reset; otherwise sending would
        // pause until the clock caught up.
        if (now < lastSendMs_) lastSendMs_ = 0;
        if (now - lastSendMs_ < periodMs_) return;
        lastSendMs_ = now;
        // Cleared before the owner is called, so a change that arrives during the call is kept for
        // the next Poll.
        pending_ = false;
        owner = owner_;
        variable = variable_;
    }
    // Uses the copies taken under the lock, which is released by now, so the owner may take its
    // own locks.
    owner->QueueVariableUpdate(variable);
}

}  // namespace davoz
