/*
 * Checks how a listener turns a host's announcements into a list of hosts, and how an address text
 * splits into host and port. A connection manager on one pipe end sends announce events; the
 * listener on the other end takes them in when polled and keeps the hosts it accepts. A stepped
 * clock drives the ageing, so a host expires only after a test advances time and polls again.
 */
#include "DAVOZListener.h"
#include "DAVOZTestSupport.h"
#include "PipeConduit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace davoz;

namespace {

// A listener on one end of a pipe; the other end announces as a host would.
struct ListenerLink : ::testing::Test {
    StepClock clock;
    std::unique_ptr<PipeConduit> hostEnd, listenEnd;
    std::unique_ptr<DAVOZConnectionManager> host;
    std::unique_ptr<DAVOZListener> listener;

    void SetUp() override {
        auto pair = PipeConduit::CreatePair(65536);
        hostEnd = std::move(pair.first);
        listenEnd = std::move(pair.second);
        host = std::make_unique<DAVOZConnectionManager>("host", hostEnd.get());
        host->SetAckMode(DAVOZ_MODE_UNACKNOWLEDGED);
        listener = std::make_unique<DAVOZListener>(listenEnd.get());
    }
    // The texts become arguments in order: address, description, filter text. Both ends are pumped
    // ten times so that the event has crossed the pipe on return; the clock stands still
    // meanwhile.
    void announce(const std::vector<const char*>& texts) {
        auto* arguments = new DAVOZEventArgumentList();
        for (const char* t : texts) {
            auto* a = new DAVOZEventArgument();
            a->SetString(t);
            arguments->Append(a);
        }
        ASSERT_TRUE(host->SendEventArguments(DAVOZ_ANNOUNCE_EVENT, arguments));
        for (int i = 0; i < 10; ++i) {
            host->ReceivePacket();
            listener->Poll();
        }
    }
};

}  // namespace

TEST_F(ListenerLink, HostsAreListedAndAgeOutAfterTwentySeconds) {
    announce({"10.0.0.5:28999", "Sim one", ""});
    DAVOZHostInfoList* hosts = listener->GetHosts();
    ASSERT_EQ(hosts->GetCount(), 1);
    DAVOZHostInfo* h = hosts->GetHostAt(0);
    EXPECT_STREQ(h->GetAddress(), "10.0.0.5:28999");
    EXPECT_STREQ(h->GetDescription(), "Sim one");
    EXPECT_STREQ(h->GetAttributeText("HOST_DESC"), "Sim one");
    clock.advance(19999);
    listener->Poll();
    EXPECT_EQ(hosts->GetCount(), 1);
    // An announcement without description refreshes the age and keeps the old one.
    announce({"10.0.0.5:28999"});
    // Age counts from the second announcement: at 19999 ms the host stays, and the next
    // millisecond makes 20000 and lets the poll drop it.
    clock.advance(19999);
    listener->Poll();
    ASSERT_EQ(hosts->GetCount(), 1);
    EXPECT_STREQ(hosts->GetHostAt(0)->GetDescription(), "Sim one");
    clock.advance(1);
    listener->Poll();
    EXPECT_EQ(hosts->GetCount(), 0);
}

TEST_F(ListenerLink, FilterNeedsAThirdArgumentThatMatches) {
    listener->SetFilter("ward-3");
    announce({"10.0.0.6:1", "no filter text"});
    announce({"10.0.0.7:1", "other", "ward-4"});
    // The filter is compared without regard to case, so this one passes where ward-4 and the
    // missing third argument did not.
    announce({"10.0.0.8:1", "ours", "WARD-3"});
    ASSERT_EQ(listener->GetHosts()->GetCount(), 1);
    EXPECT_STREQ(listener->GetHosts()->GetHostAt(0)->GetAddress(), "10.0.0.8:1");
    // Other event ids and announcements without arguments are ignored.
    listener->SetFilter(nullptr);
    // Nothing is polled yet; the loop inside the following announce carries this event across as
    // well.
    ASSERT_TRUE(host->SendEventArguments(1014, nullptr));
    announce({});
    EXPECT_EQ(listener->GetHosts()->GetCount(), 1);
}

TEST(DAVOZHostInfo, HostAndPortFromTheAddressText) {
    struct Case {
        const char* name;
        const char* host;
        uint16_t port;
    };
    // The host is upper-cased and ends at the first colon, while the port follows the last one:
    // a:b:7001 gives A and 7001. A port that is missing, empty or above 65535 reads as 0.
    const std::vector<Case> cases{
        {"192.168.1.20:28999", "192.168.1.20", 28999},
        {"simhost", "SIMHOST", 0},
        {"a:b:7001", "A", 7001},
        {"10.0.0.1:", "10.0.0.1", 0},
        {"10.0.0.1:99999", "10.0.0.1", 0},
    };
    for (const Case& c : cases) {
        DAVOZHostInfo info(c.name);
        EXPECT_STREQ(info.GetHost(), c.host) << c.name;
        EXPECT_EQ(info.GetPort(), c.port) << c.name;
    }
    // A host of 300 characters is cut to 255.
    DAVOZHostInfo longName(std::string(300, '1').c_str());
    EXPECT_EQ(std::string(longName.GetHost()).size(), 255u);
}
