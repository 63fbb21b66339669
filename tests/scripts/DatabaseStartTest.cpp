// The private database server of scripts/db.sh, started as scripts/test starts it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// Runs a bash script with scripts/db.sh sourced; its standard output and error together.
int runWithDbScript(const std::string& body, std::string* output) {
    const std::string script = "source '" PELLAMAR_SOURCE_DIR "/scripts/db.sh'\n" + body;
    char path[] = SCRIPTS_TEST_WORK_DIR "/db-start-XXXXXX.sh";
    const int fd = mkstemps(path, 3);
    if (fd == -1) return -1;
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    if (!written) return -1;
    FILE* pipe = popen(("bash '" + std::string(path) + "' 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 512> chunk{};
    output->clear();
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output->append(chunk.data(), n);
    const int status = pclose(pipe);
    unlink(path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string valueAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// A port that a program holds without listening on it: a connection to it is refused, so it
// looks free, but nothing else may bind it (what a client's ephemeral port or a listener that
// is still being set up does to the server).
struct BoundPort {
    int fd = -1;
    explicit BoundPort(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd != -1 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~BoundPort() {
        if (fd != -1) close(fd);
    }
};

// The port the script found free is taken before the server binds it (on a busy machine another
// program may take it in between): the server starts on the next free port and serves, and the
// script says which port was passed over.
TEST(DatabaseStart, APortTakenBeforeTheServerBindsItIsPassedOver) {
    char dir[] = SCRIPTS_TEST_WORK_DIR "/db-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct Removed {
        const char* path;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removed{dir};
    std::string output;
    // The test takes the port the script finds free; on a busy machine another program may take
    // it first, and the script is then asked again.
    int first = 0;
    std::optional<BoundPort> held;
    for (int attempt = 0; attempt < 20 && !(held && held->fd != -1); ++attempt) {
        ASSERT_EQ(runWithDbScript(std::string("echo \"PORT=$(_pellamar_db_free_port '") + dir + "')\"\n", &output), 0)
            << output;
        first = std::atoi(valueAfter(output, "PORT=").c_str());
        ASSERT_GT(first, 0) << output;
        held.emplace(static_cast<uint16_t>(first));
    }
    ASSERT_NE(held->fd, -1) << "no port the script found free could be bound for the test (the last: " << first << ")";
    const std::string body = std::string("dir='") + dir + "'\n" +
                             "trap 'pellamar_db_stop \"$dir\"' EXIT\n"
                             "pellamar_db_start \"$dir\" || exit 3\n"
                             "echo \"STARTED=$PELLAMAR_DB_PORT\"\n"
                             "MYSQL_PWD=\"$PELLAMAR_DB_PASSWORD\" mariadb --no-defaults --protocol=tcp -h 127.0.0.1 "
                             "-P \"$PELLAMAR_DB_PORT\" -u\"$PELLAMAR_DB_USER\" -N -e 'SELECT 40 + 2' "
                             "Quorvane | sed 's/^/ANSWER=/'\n";
    const int rc = runWithDbScript(body, &output);
    ASSERT_EQ(rc, 0) << output;
    const int started = std::atoi(valueAfter(output, "STARTED=").c_str());
    EXPECT_GT(started, first) << output;
    EXPECT_EQ(valueAfter(output, "ANSWER="), "42") << output;
    EXPECT_NE(output.find("port " + std::to_string(first) + " was taken before the server bound it"),
              std::string::npos)
        << output;
}

}  // namespace
