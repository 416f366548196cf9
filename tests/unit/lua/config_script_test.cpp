// The embedded configuration script in one interpreter of this process: the
// rows its timer callback records and the monitor text made from them, and
// the failures of its database. Each test runs in a fresh working directory
// with a GPU tool on PATH that always fails, so no machine has GPUs here.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "veltrine/lua_plugin.h"
#include "veltrine/property.h"

namespace oru::veltrine {
namespace {

PropertyStorage& store() { return default_properties(); }

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The TIMESTAMP that ends a monitor line.
std::string stamp_of(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

class ConfigScriptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = make_scratch_dir("config_script_test");
        ASSERT_FALSE(root_.empty());
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        const char* path = getenv("PATH");
        old_path_ = path ? path : "";
        const std::string tools = root_ + "/bin";
        ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
        {
            std::ofstream tool(tools + "/nvidia-smi");
            tool << "#!/bin/sh\nexit 1\n";
        }
        ASSERT_EQ(chmod((tools + "/nvidia-smi").c_str(), 0755), 0);
        setenv("PATH", (tools + ":/usr/bin:/bin").c_str(), 1);
        store().put<std::string>("lua_plugin.override_file", root_ + "/override.json");
    }

    static void TearDownTestSuite() {
        setenv("PATH", old_path_.c_str(), 1);
        ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
        if (!remove_scratch_dir(root_)) ADD_FAILURE() << "cannot remove " << root_;
    }

    void SetUp() override {
        dir_ = root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }

    void TearDown() override {
        // The callbacks of a retired interpreter go at the next write of their key.
        if (ctx_) ctx_->set_status(LuaContext::STATUS_INVLAID);
        ctx_.reset();
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }

    // Runs the embedded script in a new interpreter, as the plug-in would.
    bool load() {
        if (ctx_) ctx_->set_status(LuaContext::STATUS_INVLAID);
        ctx_ = std::make_shared<LuaContext>("builtin");
        return ctx_->init();
    }

    // One snapshot as the metrics timer writes it: the values first, the
    // time last (its write runs the script's callback on this thread).
    static void record(int64_t timestamp, const std::map<std::string, std::string>& values = {}) {
        for (const auto& [key, value] : values) store().put<std::string>("rpc.metric." + key, value);
        store().put<std::string>("rpc.metric.TIMESTAMP", std::to_string(timestamp));
    }

    static std::string monitor() { return LuaContext::call_lua_func("monitor", ""); }

    // Runs SQL on the database file through a connection of its own.
    static void sql(const std::string& text) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2("metric_data.sqlite3", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        char* err = nullptr;
        int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
        std::string msg = err ? err : "";
        sqlite3_free(err);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << msg << "\n" << text.substr(0, 300);
    }

    static int64_t scalar(const std::string& query) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2("metric_data.sqlite3", &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        int64_t value = -1;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            value = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return value;
    }

    static std::string root_;
    static std::string old_cwd_;
    static std::string old_path_;
    std::string dir_;
    std::shared_ptr<LuaContext> ctx_;
};

std::string ConfigScriptTest::root_;
std::string ConfigScriptTest::old_cwd_;
std::string ConfigScriptTest::old_path_;

constexpr int64_t kBase = 1700000000000;  // a whole second, in ms

TEST_F(ConfigScriptTest, RowsPairWithTheRowOneRoundedSecondEarlier) {
    struct Case {
        const char* name;
        std::vector<int64_t> stamps;    // recorded in this order
        std::vector<int64_t> returned;  // the stamps of the returned rows, one per pairing
    };
    const Case cases[] = {
        {"...000400 and ...001499 round to neighbouring seconds", {kBase + 400, kBase + 1499}, {kBase + 1499}},
        {"...001600 rounds two seconds past ...000400", {kBase + 400, kBase + 1600}, {}},
        {"a missing second leaves the row after it unpaired",
         {kBase, kBase + 1000, kBase + 3000, kBase + 4000},
         {kBase + 1000, kBase + 4000}},
        {"two rows of one second both pair", {kBase + 100, kBase + 400, kBase + 1000}, {kBase + 1000, kBase + 1000}},
        {"the first row has no partner", {kBase}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string sub = dir_ + "/" + std::to_string(n++);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        ASSERT_EQ(chdir(sub.c_str()), 0);
        ASSERT_TRUE(load()) << c.name;
        for (int64_t stamp : c.stamps) record(stamp);
        std::vector<std::string> lines = split_lines(monitor());
        ASSERT_EQ(lines.size(), 23 * c.returned.size()) << c.name;
        for (size_t i = 0; i < c.returned.size(); ++i) {
            for (size_t j = 0; j < 23; ++j)
                EXPECT_EQ(stamp_of(lines[i * 23 + j]), std::to_string(c.returned[i])) << c.name << " line " << j;
        }
        EXPECT_EQ(monitor(), "") << c.name << ": a second call returns nothing new";
    }
}

TEST_F(ConfigScriptTest, OneRowMakesTheseLines) {
    ASSERT_TRUE(load());
    record(kBase, {{"connections", "10"},
                   {"requests", "100"},
                   {"traffic_in", "5"},
                   {"traffic_out", "6"},
                   {"response_upgrade", "1"},
                   {"response_timeout", "2"},
                   {"response_auth_failed", "3"},
                   {"response_queue_isfull", "4"},
                   {"response_processor_timeout", "5"},
                   {"response_processor_failed", "6"},
                   {"response_success", "0.5"}});
    // Rates in the store's double form, whole counts, fractions.
    record(kBase + 1000, {{"connections", "12"},
                          {"requests", "130"},
                          {"traffic_in", "2.5e+06"},
                          {"traffic_out", "7"},
                          {"RT", "12"},
                          {"SPEED_IN", "2.5e+06"},
                          {"SPEED_OUT", "1234.57"},
                          {"response_upgrade", "1"},
                          {"response_timeout", "4"},
                          {"response_auth_failed", "6"},
                          {"response_queue_isfull", "8"},
                          {"response_processor_timeout", "10"},
                          {"response_processor_failed", "12"},
                          {"response_success", "2.5"}});
    const std::string t = " " + std::to_string(kBase + 1000);
    const std::string expected =
        "connections{} 12" + t + "\n" + "requests{} 130" + t + "\n" + "traffic_in{} 2500000" + t + "\n" +
        "traffic_out{} 7" + t + "\n" + "RT{} 12" + t + "\n" + "SPEED_IN{direction=\"in\"} 2500000" + t + "\n" +
        "SPEED_OUT{direction=\"out\"} 1234.57" + t + "\n" + "response_upgrade{status_code=\"100\"} 1" + t + "\n" +
        "QPS{status_code=\"100\"} 0" + t + "\n" + "response_timeout{status_code=\"408\"} 4" + t + "\n" +
        "QPS{status_code=\"408\"} 2" + t + "\n" + "response_auth_failed{status_code=\"401\"} 6" + t + "\n" +
        "QPS{status_code=\"401\"} 3" + t + "\n" + "response_queue_isfull{status_code=\"450\"} 8" + t + "\n" +
        "QPS{status_code=\"450\"} 4" + t + "\n" + "response_processor_timeout{status_code=\"499\"} 10" + t + "\n" +
        "QPS{status_code=\"499\"} 5" + t + "\n" + "response_processor_failed{status_code=\"500\"} 12" + t + "\n" +
        "QPS{status_code=\"500\"} 6" + t + "\n" + "response_success{status_code=\"200\"} 2.5" + t + "\n" +
        "QPS{status_code=\"200\"} 2" + t + "\n" +  // 2.5 - 0.5 is the float 2.0
        "gpu{gpu_device_id=\"0\"} 0" + t + "\n" + "gpu_memory{gpu_device_id=\"0\"} 0" + t;
    EXPECT_EQ(monitor(), expected);
    // The texts were stored as numbers: whole ones as integers.
    EXPECT_EQ(scalar("SELECT count(*) FROM metric WHERE typeof(SPEED_IN) = 'integer' AND SPEED_IN = 2500000"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM metric WHERE typeof(SPEED_OUT) = 'real'"), 1);
}

TEST_F(ConfigScriptTest, OneCallReturnsTheNewest3600Rows) {
    ASSERT_TRUE(load());
    // 3699 rows from outside, one a second, then one through the script's own
    // connection: its id is the newest the monitor knows of.
    std::string batch = "BEGIN;";
    for (int i = 1; i <= 3699; ++i)
        batch += "INSERT INTO metric(connections, TIMESTAMP, gpu_info) VALUES(" + std::to_string(i) + ", " +
                 std::to_string(kBase + i * 1000) + ", '{}');";
    batch += "COMMIT;";
    sql(batch);
    record(kBase + 3700 * 1000);
    ASSERT_EQ(scalar("SELECT max(id) FROM metric"), 3700);

    std::vector<std::string> lines = split_lines(monitor());
    ASSERT_EQ(lines.size(), 3600u * 23);
    EXPECT_EQ(lines.front(), "connections{} 101 " + std::to_string(kBase + 101 * 1000));
    EXPECT_EQ(stamp_of(lines.back()), std::to_string(kBase + 3700 * 1000));
    EXPECT_EQ(scalar("SELECT cur_id FROM cursor WHERE id = 0"), 3700);
    EXPECT_EQ(monitor(), "");
}

TEST_F(ConfigScriptTest, StoredValuesThatAreNotNumbersOrGpuObjects) {
    ASSERT_TRUE(load());
    sql("INSERT INTO metric(connections, TIMESTAMP, gpu_info) VALUES(1, " + std::to_string(kBase) +
        ", '{}');"
        "INSERT INTO metric(connections, TIMESTAMP, gpu_info) VALUES(NULL, " +
        std::to_string(kBase + 1000) +
        ", 'not json');"
        "INSERT INTO metric(connections, TIMESTAMP, gpu_info) VALUES('x''); DROP TABLE metric; --', " +
        std::to_string(kBase + 2000) +
        ", '[1, 2]');"
        "INSERT INTO metric(connections, TIMESTAMP, gpu_info) VALUES(4, " +
        std::to_string(kBase + 3000) +
        ", '{\"1\": {\"gpu\": \"7\", \"gpu_memory\": \"3\"}, \"0\": {\"gpu\": \"35\", \"gpu_memory\": \"12.5\"},"
        " \"name\": {\"gpu\": \"1\"}, \"2\": 5}');"
        "INSERT INTO metric(connections, TIMESTAMP, gpu_info) VALUES(5, " +
        std::to_string(kBase + 4000) + ", NULL);");
    record(kBase + 5000);
    std::map<std::string, std::vector<std::string>> by_stamp;
    for (const auto& line : split_lines(monitor())) by_stamp[stamp_of(line)].push_back(line.substr(0, line.rfind(' ')));

    const auto& null_row = by_stamp[std::to_string(kBase + 1000)];
    ASSERT_EQ(null_row.size(), 23u);
    EXPECT_EQ(null_row[0], "connections{} 0");
    EXPECT_EQ(null_row[21], "gpu{gpu_device_id=\"0\"} 0");  // not JSON: no GPU
    EXPECT_EQ(null_row[22], "gpu_memory{gpu_device_id=\"0\"} 0");

    const auto& text_row = by_stamp[std::to_string(kBase + 2000)];
    ASSERT_EQ(text_row.size(), 23u);
    EXPECT_EQ(text_row[0], "connections{} 0");
    EXPECT_EQ(text_row[21], "gpu{gpu_device_id=\"0\"} 0");  // an array is no GPU object

    const auto& gpu_row = by_stamp[std::to_string(kBase + 3000)];
    const std::vector<std::string> gpu_lines(gpu_row.begin() + 21, gpu_row.end());
    EXPECT_EQ(gpu_lines,
              (std::vector<std::string>{"gpu{gpu_device_id=\"0\"} 35", "gpu_memory{gpu_device_id=\"0\"} 12.5",
                                        "gpu{gpu_device_id=\"1\"} 7", "gpu_memory{gpu_device_id=\"1\"} 3",
                                        "gpu{gpu_device_id=\"2\"} 0", "gpu_memory{gpu_device_id=\"2\"} 0"}));

    EXPECT_EQ(by_stamp[std::to_string(kBase + 4000)].size(), 23u);  // NULL gpu_info
    EXPECT_EQ(scalar("SELECT count(*) FROM metric"), 6) << "text in a value is only text";
}

TEST_F(ConfigScriptTest, AFailedCallMovesNoCursor) {
    ASSERT_TRUE(load());
    record(kBase);
    // Twice: before and after the statement was first prepared.
    int64_t stored = 0;
    for (int64_t id = 2; id <= 3; ++id) {
        record(kBase + (id - 1) * 1000);
        sql("ALTER TABLE metric RENAME TO metric_away");
        testing::internal::CaptureStderr();
        EXPECT_EQ(monitor(), "");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[WARN] monitor select error: no such table: metric\n"), std::string::npos) << err;
        sql("ALTER TABLE metric_away RENAME TO metric");
        EXPECT_EQ(scalar("SELECT cur_id FROM cursor WHERE id = 0"), stored);
        EXPECT_EQ(split_lines(monitor()).size(), 23u) << "the rows of the failed call come now";
        stored = id;
        EXPECT_EQ(scalar("SELECT cur_id FROM cursor WHERE id = 0"), stored);
    }
}

TEST_F(ConfigScriptTest, CursorSurvivesAReload) {
    ASSERT_TRUE(load());
    record(kBase);
    record(kBase + 1000);
    ASSERT_EQ(split_lines(monitor()).size(), 23u);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[INFO] current meritc id:2\n"), std::string::npos) << err;
    record(kBase + 2000);
    std::vector<std::string> lines = split_lines(monitor());
    ASSERT_EQ(lines.size(), 23u) << "only the row after the stored cursor";
    EXPECT_EQ(stamp_of(lines[0]), std::to_string(kBase + 2000));
}

// Kept as it has always been: the newest id the monitor knows of is the last
// row this interpreter inserted, so a call before that stores cursor 0 and
// the next call starts from the oldest rows again.
TEST_F(ConfigScriptTest, MonitorBeforeTheFirstInsertStoresCursorZero) {
    ASSERT_TRUE(load());
    record(kBase);
    record(kBase + 1000);
    record(kBase + 2000);
    ASSERT_EQ(split_lines(monitor()).size(), 2u * 23);
    ASSERT_TRUE(load());
    EXPECT_EQ(monitor(), "");
    EXPECT_EQ(scalar("SELECT cur_id FROM cursor WHERE id = 0"), 0);
    record(kBase + 3000);
    EXPECT_EQ(split_lines(monitor()).size(), 3u * 23);
}

TEST_F(ConfigScriptTest, AFailingHelperDoesNotStopTheScript) {
    static bool failing = false;
    static bool listening = false;
    if (!listening) {
        store().listen<std::string>(
            "rpc.helpers",
            [](std::string) {
                if (failing) throw std::runtime_error("no such helper");
            },
            EDGE);
        listening = true;
    }
    failing = true;
    testing::internal::CaptureStderr();
    bool ok = load();
    std::string err = testing::internal::GetCapturedStderr();
    failing = false;
    ASSERT_TRUE(ok) << err;
    EXPECT_NE(err.find("[WARN] starting the helpers failed: no such helper\n"), std::string::npos) << err;
    EXPECT_EQ(store().get_string("rpc.helpers", ""), "CtrlSocket;ZorvexHelper;Mirror");
    record(kBase);
    record(kBase + 1000);
    EXPECT_EQ(split_lines(monitor()).size(), 23u) << "the rest of the script runs";
}

TEST_F(ConfigScriptTest, DatabaseFailures) {
    // Not a database: the tables cannot be made, the script goes on without rows.
    {
        std::ofstream junk("metric_data.sqlite3");
        junk << std::string(4096, 'x');
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] create table error: file is not a database\n"), std::string::npos) << err;
    store().put<std::string>("lua_plugin.memory", "");
    testing::internal::CaptureStderr();
    record(kBase);
    record(kBase + 1000);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[WARN]"), std::string::npos) << err;
    EXPECT_NE(store().get_string("lua_plugin.memory", ""), "") << "the collection still runs";
    EXPECT_EQ(monitor(), "");

    // Cannot be opened at all: the load fails.
    ASSERT_EQ(unlink("metric_data.sqlite3"), 0);
    ASSERT_EQ(mkdir("metric_data.sqlite3", 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load());
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARN] Couldn't load builtin: builtin:"), std::string::npos) << err;
    EXPECT_NE(err.find(": cannot open metric_data.sqlite3: unable to open database file\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace oru::veltrine
