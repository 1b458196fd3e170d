// The module profile: its keys, their checks, and profiles written by an
// older tool.
#include "core/profile.h"

#include <gtest/gtest.h>

namespace {

TEST(Profile, AKeyMissingFromAnOlderProfileTakesItsDefault) {
    sim::Profile p = sim::Profile::defaults(sim::ModuleSpec{});
    p.table().erase("shift");
    p.table().erase("bus-access-ns");
    sim::Profile read = sim::Profile::parse(p.dump(), "module.toml");
    EXPECT_EQ(read.get("shift"), "up");
    EXPECT_EQ(read.get("bus-access-ns"), "100");
}

TEST(Profile, FixedKeysMustBeThere) {
    sim::Profile p = sim::Profile::defaults(sim::ModuleSpec{});
    p.table().erase("cpu");
    try {
        sim::Profile::parse(p.dump(), "module.toml");
        ADD_FAILURE() << "accepted";
    } catch (const sim::ModuleError& e) {
        EXPECT_STREQ(e.what(), "module.toml: cpu is missing");
    }
}

TEST(Profile, BadValuesAndUnknownKeysAreNamed) {
    sim::Profile p = sim::Profile::defaults(sim::ModuleSpec{});
    struct Case {
        const char* key;
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"config.0", "00112233", "bad value \"00112233\" for config.0"},
        {"config.5", "1,2,3,4,5,6,7", "for config.5"},
        {"config.12", "0x100000000", "for config.12"},
        {"shift", "sideways", "for shift"},
        {"nonsense", "1", "unknown key \"nonsense\""},
        {"cpu", "pxa320", "cpu is fixed when the module is created"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        try {
            p.set(c.key, c.value);
            ADD_FAILURE() << "accepted";
        } catch (const sim::ModuleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A hand-edited profile is checked as `tessaro set` checks a value: a
// setting 0 of sixteen characters that are not hex digits is refused at load,
// rather than read later as a setting the kernel cannot decode.
TEST(Profile, AHandEditedSettingThatIsNotHexIsRefusedAtLoad) {
    sim::Profile p = sim::Profile::defaults(sim::ModuleSpec{});
    p.table()["config"].as_table()->insert_or_assign("0", "zzzzzzzzzzzzzzzz");
    try {
        sim::Profile::parse(p.dump(), "module.toml");
        ADD_FAILURE() << "accepted";
    } catch (const sim::ModuleError& e) {
        EXPECT_NE(std::string(e.what()).find("config.0"), std::string::npos) << e.what();
    }
}

// Setting 0 edited by hand in upper case: get shows it as set stores it, so
// what get shows sets back to the same.
TEST(Profile, AHandEditedSettingInUpperCaseReadsAsSetWritesIt) {
    sim::Profile p = sim::Profile::defaults(sim::ModuleSpec{});
    p.table()["config"].as_table()->insert_or_assign("0", "0000A0000000BEEF");
    sim::Profile q = sim::Profile::parse(p.dump(), "module.toml");
    EXPECT_EQ(q.get("config.0"), "0000a0000000beef");
    q.set("config.0", q.get("config.0"));
    EXPECT_EQ(q.get("config.0"), "0000a0000000beef");
    EXPECT_EQ(q.config_setting(0), (std::vector<uint8_t>{0, 0, 0xA0, 0, 0, 0, 0xBE, 0xEF}));
}

// A network time edited with leading zeros reads as set writes it.
TEST(Profile, AHandEditedNetworkTimeReadsAsSetWritesIt) {
    sim::Profile p = sim::Profile::defaults(sim::ModuleSpec{});
    p.table().insert_or_assign("network", "ready-after:0500");
    sim::Profile q = sim::Profile::parse(p.dump(), "module.toml");
    EXPECT_EQ(q.get("network"), "ready-after:500");
    EXPECT_EQ(q.network_ready_after_ms(), 500u);
}

// Numbers are integers: a float, however large, is refused at load with its
// key named (toml++ would cast it to an integer first).
TEST(Profile, AFloatWhereAWordBelongsIsRefusedAtLoad) {
    for (double v : {100.0, 4.2e100}) {
        SCOPED_TRACE(v);
        sim::Profile p = sim::Profile::defaults(sim::ModuleSpec{});
        p.table().insert_or_assign("bus-access-ns", v);
        try {
            sim::Profile::parse(p.dump(), "module.toml");
            ADD_FAILURE() << "accepted";
        } catch (const sim::ModuleError& e) {
            EXPECT_NE(std::string(e.what()).find("bus-access-ns"), std::string::npos) << e.what();
        }
    }
}

TEST(Profile, SettingsRoundTripAsTheKernelStoresThem) {
    sim::Profile p = sim::Profile::defaults(sim::ModuleSpec{});
    p.set("config.5", "0x80000, 20971520 ,0x40000,0,0,0x1");
    auto bytes = p.config_setting(5);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 24u);
    EXPECT_EQ((*bytes)[4], 0x00);
    EXPECT_EQ((*bytes)[6], 0x40);  // 20971520 = 0x01400000, little-endian
    EXPECT_EQ((*bytes)[7], 0x01);
    EXPECT_EQ((*bytes)[20], 0x01);
    p.set("config.5", "unanswered");
    EXPECT_FALSE(p.config_setting(5));
    EXPECT_TRUE(p.set_config_setting(12, {0x00, 0x00, 0x80, 0x00}));
    EXPECT_EQ(p.get("config.12"), "0x00800000");
    EXPECT_FALSE(p.set_config_setting(12, {0x00}));  // not the setting's size
    EXPECT_FALSE(p.set_config_setting(7, {0, 0, 0, 0}));
}

}  // namespace
