/*
 * Checks variables, the lists that hold them and the actions attached to them: how values turn
 * into text and numbers, when a change runs the actions, and how names, aliases and attributes are
 * looked up without regard to case. The list tests read through GetAt, whose order follows the
 * current sort key. Objects are passed around as raw pointers, and several tests turn on who still
 * holds one: an object must leave its containers before it is deleted by hand, and a destructor
 * spares what another list holds.
 */
#include "DAVOZTestSupport.h"
#include "Variable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace davoz;

namespace {

// Counts its runs, so a test can tell whether a setter triggered the actions and how often.
struct CountingAction : Action {
    explicit CountingAction(const char* name = "count") : Action(name) {}
    bool Execute(LinkableObject*) override {
        ++runs;
        return true;
    }
    int runs = 0;
};

}  // namespace

// The accepted form is loose at the front and strict after the point: an empty text, a lone "-"
// and "-.5" pass, while a bare "." fails. A minus may only lead, and a plus sign or a space is
// refused.
TEST(Variable, IsNumericTable) {
    struct Case {
        const char* text;
        bool numeric;
    };
    const std::vector<Case> cases{
        {"12", true},  {"-12.5", true}, {"", true},     {"-", true},    {".", false}, {"1.2.3", false},
        {"1-2", false}, {"12a", false}, {" 12", false}, {"+12", false}, {"0.", true}, {"-.5", true},
    };
    for (const Case& c : cases) {
        Variable v("v", c.text);
        EXPECT_EQ(v.IsNumeric(), c.numeric) << '"' << c.text << '"';
    }
    Variable noText("n", 3.0f);
    EXPECT_TRUE(noText.IsNumeric());
}

TEST(Variable, ActionsRunOnChangeForFloatsAndAlwaysForTexts) {
    Variable v("HR", 60.0f);
    auto* action = new CountingAction();
    EXPECT_TRUE(v.AddAction(action));
    // Adding the same action twice is refused; otherwise each change below would count double.
    EXPECT_FALSE(v.AddAction(action));
    v.SetFloat(60.0f);
    EXPECT_EQ(action->runs, 0);
    v.SetFloat(61.0f);
    EXPECT_EQ(action->runs, 1);
    v.SetText("abc");
    v.SetText("abc");
    // One run from the change to 61, plus one from each SetText, although the second text equals
    // the first.
    EXPECT_EQ(action->runs, 3);
    v.SetFloat(1.0f);
    EXPECT_STREQ(v.GetText(), "1.000000");
    // A null text leaves the variable as a float of 0, which reads back with six decimals.
    v.SetText(nullptr);
    EXPECT_EQ(v.GetFloat(), 0.0f);
    EXPECT_STREQ(v.GetText(), "0.000000");
}

TEST(Variable, NamesAreUpperCasedAndFoundInAnyCase) {
    Variable v("pressure");
    EXPECT_STREQ(v.GetName(), "PRESSURE");
    v.SetAttributeText("units", "mmHg");
    ASSERT_NE(v.FindAttribute("UNITS"), nullptr);
    EXPECT_STREQ(v.FindAttribute("Units")->GetName(), "UNITS");
    EXPECT_STREQ(v.GetAttributeText("units"), "mmHg");
    v.SetAttributeFloat("UNITS", 3.0f);  // same attribute, new value
    EXPECT_EQ(v.GetAttributeCount(), 1);
    EXPECT_EQ(v.GetAttributeFloat("units"), 3.0f);
    // A missing attribute gives a null text but a float of 0, so only the text or FindAttribute
    // tells it from a stored zero.
    EXPECT_EQ(v.GetAttributeText("missing"), nullptr);
    EXPECT_EQ(v.GetAttributeFloat("missing"), 0.0f);

    // A new attribute of the same name replaces the old one.
    v.AddAttribute(new LNKAttribute("Units", "kPa"));
    EXPECT_EQ(v.GetAttributeCount(), 1);
    EXPECT_STREQ(v.GetAttributeText("UNITS"), "kPa");
}

TEST(VariableList, FindMatchingThroughAnAliasInAnotherCase) {
    VariableList list("L");
    auto* v = new Variable("ART_SYS");
    v->AddAlias("SysArterial");
    list.Add(v);
    list.Add(new Variable("HR"));
    EXPECT_EQ(list.FindMatching("sysarterial"), v);
    EXPECT_EQ(list.FindMatching("art_sys"), v);
    EXPECT_EQ(list.FindMatching("nothing"), nullptr);
    // The result says whether an alias was found and removed, which is why the same call fails the
    // second time.
    EXPECT_TRUE(v->RemoveAlias("SYSARTERIAL"));
    EXPECT_EQ(list.FindMatching("sysarterial"), nullptr);
    EXPECT_FALSE(v->RemoveAlias("SYSARTERIAL"));
}

TEST(VariableList, SortKeyValueOrdersTheViewByTextNotNumber) {
    VariableList list("L");
    list.Add(new Variable("A", 9.0f));        // "9.000000"
    list.Add(new Variable("B", "10"));        // "10"
    list.Add(new Variable("C", "apple"));
    list.Add(new Variable("D", "Banana"));
    list.SetSortKey("value");
    std::vector<std::string> order;
    for (int32_t i = 0; i < list.GetCount(); ++i) order.emplace_back(list.GetAt(i)->GetName());
    // Compared as text, "10" comes before "9.000000" because '1' sorts before '9'. Case is
    // ignored: in plain byte order "Banana" would come before "apple".
    EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "C", "D"}));
    list.Add(new Variable("E", "1"));  // joins the view at its place
    EXPECT_STREQ(list.GetAt(0)->GetName(), "E");
    // An attribute as the key; a variable without it sorts by its name.
    list.GetAt(0)->SetAttributeText("RANK", "z");
    list.SetSortKey("RANK");
    EXPECT_STREQ(list.GetAt(list.GetCount() - 1)->GetName(), "E");
    list.SetSortKey(nullptr);
    EXPECT_STREQ(list.GetAt(0)->GetName(), "A");
    // Removing takes the variable out of the view too.
    list.SetSortKey("VALUE");
    Variable* b = list.Find("b");
    // Remove only unlinks the variable and leaves deleting it to the caller; it has to come first,
    // or the list would keep a dangling pointer.
    ASSERT_TRUE(list.Remove(b));
    delete b;
    for (int32_t i = 0; i < list.GetCount(); ++i) EXPECT_STRNE(list.GetAt(i)->GetName(), "B");
}

TEST(VariableUpdateAction, PeriodsFromRates) {
    struct Case {
        float rate;
        int32_t period;
    };
    const std::vector<Case> cases{{0.5f, 1000}, {1.0f, 1000}, {2.0f, 500}, {3.0f, 333}, {20.0f, 50},
                                  {0.0f, 0},    {-1.0f, 0},   {NAN, 0},    {INFINITY, 0}};
    for (const Case& c : cases) {
        VariableUpdateAction action(nullptr, nullptr, c.rate);
        EXPECT_EQ(action.GetPeriodMs(), c.period) << c.rate;
    }
    VariableUpdateAction action(nullptr, nullptr, 2.0f);
    EXPECT_EQ(action.GetRate(), 2.0f);
    EXPECT_EQ(action.SetRate(0.25f), 0.25f);  // the rate as given; the period is capped
    // The rate is read back from the capped period: 1000 / 0.25 = 4000 becomes 1000, which is a
    // rate of 1.
    EXPECT_EQ(action.GetRate(), 1.0f);
}

TEST(VariableUpdateAction, ForgetsAVariableThatIsDeleted) {
    auto* v = new Variable("X");
    auto* action = new VariableUpdateAction(v, nullptr, 1.0f);
    ActionList owner(nullptr);  // stands for the auto-update action's list
    owner.AddSorted(action);
    // Now both the variable and the owner list hold the action; the owner's hold is what keeps it
    // alive when the variable goes.
    v->AddAction(action);
    delete v;  // the action stays with its owner
    ASSERT_EQ(owner.GetCount(), 1);
    EXPECT_EQ(action->GetVariable(), nullptr);
    action->Poll();  // nothing to reach
}

// "S" is also in a list that outlives the inner scope, while "T" is held by the inner list alone,
// so only "T" may go with it.
TEST(VariableList, DestructionDeletesOnlyVariablesHeldNowhereElse) {
    auto* shared = new Variable("S");
    DoubleLinkedList other("other");
    other.Append(shared);
    {
        VariableList list("L");
        list.Add(shared);
        list.Add(new Variable("T"));
        auto* observer = new CountingAction("observer");
        list.AddObserver(observer);
        DoubleLinkedList keep("keep");
        keep.Append(observer);  // held elsewhere; the list must not delete it
        list.RemoveObserver(observer);
        keep.Remove(observer);
        delete observer;
    }
    EXPECT_EQ(other.GetCount(), 1);
    // Reads through the pointer, which would touch freed memory had the inner list deleted the
    // variable.
    EXPECT_STREQ(shared->GetName(), "S");
    other.Remove(shared);
    delete shared;
}
