// Connection settings and time-outs: defaults when unset, refusal of empty or malformed values,
// and a server that accepts but never answers.
#include "DbConnection.h"
#include "DbDrug.h"
#include "DbInternal.h"
#include "DbLog.h"
#include "DbTestSupport.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

const char* const SETTINGS[] = {"PELLAMAR_DB_HOST",           "PELLAMAR_DB_PORT",         "PELLAMAR_DB_SOCKET",
                                "PELLAMAR_DB_USER",           "PELLAMAR_DB_PASSWORD",     "PELLAMAR_DB_CONNECT_TIMEOUT",
                                "PELLAMAR_DB_READ_TIMEOUT",   "PELLAMAR_DB_WRITE_TIMEOUT"};

class DbSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbdetail::resetSimulatorState();
        db_setSimulatorType(nullptr, 17);
        for (const char* name : SETTINGS) env.unset(name);
    }
    void TearDown() override { dbdetail::resetSimulatorState(); }
    ScopedEnv env;
};

TEST_F(DbSettingsTest, UnsetSettingsAreTheBuiltInValues) {
    DbConnectionParams params{};
    ASSERT_EQ(db_getConnectionParameters(&params), 0);
    EXPECT_STREQ(params.host, "127.0.0.1");
    EXPECT_STREQ(params.user, "deri_rov");
    EXPECT_STREQ(params.password, "deri_rov");
    EXPECT_EQ(params.socket, nullptr);
    EXPECT_EQ(params.port, 0u);
    EXPECT_EQ(params.connectTimeout, 5u);
    EXPECT_EQ(params.readTimeout, 30u);
    EXPECT_EQ(params.writeTimeout, 30u);

    env.set("PELLAMAR_DB_PORT", "3307");
    env.set("PELLAMAR_DB_READ_TIMEOUT", "3600");
    env.set("PELLAMAR_DB_CONNECT_TIMEOUT", "1");
    env.set("PELLAMAR_DB_USER", "other");
    params = DbConnectionParams{};
    ASSERT_EQ(db_getConnectionParameters(&params), 0);
    EXPECT_EQ(params.port, 3307u);
    EXPECT_EQ(params.readTimeout, 3600u);
    EXPECT_EQ(params.connectTimeout, 1u);
    EXPECT_STREQ(params.user, "other");
}

// Each value is refused with an ERROR naming its setting; nothing falls back to a default.
TEST_F(DbSettingsTest, EmptyOrMalformedSettingsAreRefused) {
    const struct {
        const char* name;
        const char* value;
        const char* message;
    } cases[] = {
        {"PELLAMAR_DB_HOST", "", "PELLAMAR_DB_HOST is set but empty"},
        {"PELLAMAR_DB_USER", "", "PELLAMAR_DB_USER is set but empty"},
        {"PELLAMAR_DB_PASSWORD", "", "PELLAMAR_DB_PASSWORD is set but empty"},
        {"PELLAMAR_DB_SOCKET", "", "PELLAMAR_DB_SOCKET is set but empty"},
        {"PELLAMAR_DB_PORT", "", "PELLAMAR_DB_PORT is set but empty"},
        {"PELLAMAR_DB_PORT", "abc", "PELLAMAR_DB_PORT is not a port number (0..65535): \"abc\""},
        {"PELLAMAR_DB_PORT", "70000", "PELLAMAR_DB_PORT is not a port number (0..65535): \"70000\""},
        {"PELLAMAR_DB_PORT", "-1", "PELLAMAR_DB_PORT is not a port number"},
        {"PELLAMAR_DB_PORT", "3306 ", "PELLAMAR_DB_PORT is not a port number"},
        {"PELLAMAR_DB_PORT", "99999999999999999999999", "PELLAMAR_DB_PORT is not a port number"},
        {"PELLAMAR_DB_CONNECT_TIMEOUT", "0", "PELLAMAR_DB_CONNECT_TIMEOUT is not a time-out in seconds (1..3600)"},
        {"PELLAMAR_DB_READ_TIMEOUT", "3601", "PELLAMAR_DB_READ_TIMEOUT is not a time-out in seconds"},
        {"PELLAMAR_DB_WRITE_TIMEOUT", "1.5", "PELLAMAR_DB_WRITE_TIMEOUT is not a time-out in seconds"},
    };
    for (const auto& c : cases) {
        ScopedEnv one;
        one.set(c.name, c.value);
        LogCapture capture;
        DbConnectionParams params{};
        EXPECT_EQ(db_getConnectionParameters(&params), -1) << c.name << "=" << c.value;
        EXPECT_EQ(capture.count(std::string("Database setting refused: ") + c.message), 1)
            << c.name << "=" << c.value;
        EXPECT_FALSE(db_testDatabase(17)) << c.name << "=" << c.value;
    }
    // An operation fails at once with its own failure result.
    ScopedEnv bad;
    bad.set("PELLAMAR_DB_PORT", "abc");
    ORVAArray drugs{};
    initORVAArrayOf<DrugRecord>(&drugs, 4, 4);
    EXPECT_EQ(db_loadDrugs(0, -1, &drugs), -1);
    EXPECT_EQ(db_findAvailableSimulatorType(), 0);
    freeORVAArray(&drugs);
}

// A setting that stays wrong is logged once, not once per operation; once it is right again and
// then wrong again, it is logged again. The password never appears.
TEST_F(DbSettingsTest, RefusalIsLoggedOnceAndNeverShowsThePassword) {
    env.set("PELLAMAR_DB_PASSWORD", "Secret-Pw-456");
    LogCapture capture;
    {
        ScopedEnv bad;
        bad.set("PELLAMAR_DB_PORT", "http");
        for (int i = 0; i < 5; ++i) {
            DbConnectionParams params{};
            EXPECT_EQ(db_getConnectionParameters(&params), -1);
        }
        EXPECT_EQ(capture.count("PELLAMAR_DB_PORT is not a port number"), 1);
    }
    DbConnectionParams params{};
    EXPECT_EQ(db_getConnectionParameters(&params), 0);
    {
        ScopedEnv bad;
        bad.set("PELLAMAR_DB_PORT", "http");
        EXPECT_EQ(db_getConnectionParameters(&params), -1);
    }
    EXPECT_EQ(capture.count("PELLAMAR_DB_PORT is not a port number"), 2);
    {
        ScopedEnv empty;
        empty.set("PELLAMAR_DB_PASSWORD", "");
        EXPECT_EQ(db_getConnectionParameters(&params), -1);
    }
    EXPECT_EQ(capture.count("PELLAMAR_DB_PASSWORD is set but empty"), 1);
    EXPECT_FALSE(capture.contains("Secret-Pw-456"));
}

// A TCP server on 127.0.0.1 that accepts connections and never sends or reads a byte.
class SilentServer {
public:
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (int i = 0; i < 8; ++i) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;  // the listener was shut down
                accepted_[i].store(fd);
            }
        });
    }
    ~SilentServer() { stop(); }
    // Closes every accepted connection and the listener (a client still waiting then sees the
    // connection end).
    void stop() {
        if (listener_ >= 0) {
            ::shutdown(listener_, SHUT_RDWR);
            if (acceptor_.joinable()) acceptor_.join();
            ::close(listener_);
            listener_ = -1;
        }
        for (auto& fd : accepted_) {
            int f = fd.exchange(-1);
            if (f >= 0) ::close(f);
        }
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::atomic<int> accepted_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

TEST_F(DbSettingsTest, ServerThatNeverAnswersFailsWithinTheTimeOut) {
    SilentServer server;
    ASSERT_GT(server.port(), 0);
    env.set("PELLAMAR_DB_HOST", "127.0.0.1");
    env.set("PELLAMAR_DB_PORT", std::to_string(server.port()));
    env.set("PELLAMAR_DB_CONNECT_TIMEOUT", "1");
    env.set("PELLAMAR_DB_READ_TIMEOUT", "1");
    env.set("PELLAMAR_DB_WRITE_TIMEOUT", "1");

    // Without a time-out the call would wait for ever; the bound below is far above the 1 s
    // settings so a loaded machine does not fail the test. Should the call hang, the server is
    // closed so the thread can end.
    auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [] {
        LogWriteRequest request{};
        int32_t source[2] = {0, 1};
        LogRecord record{};
        record.source = source;
        record.code = 0x02000001;
        request.record = &record;
        std::vector<SimulatorTypeRecord> types;
        bool typesRead = db_getSimulatorTypes(&types, true);
        int logged = db_writeLogRecord(&request);
        return std::make_pair(typesRead, logged);
    });
    bool finished = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!finished) server.stop();
    auto result = call.get();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(finished) << "the operations did not time out within 60 s";
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, -1);
    EXPECT_GE(seconds, 0.5);  // they did wait for the server
}

}  // namespace
