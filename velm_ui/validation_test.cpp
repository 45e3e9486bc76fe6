#include "velm_ui/validation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvane::velm_ui {
namespace {

Payload parse(const char* json) { return nlohmann::json::parse(json).get<nlohmann::json::object_t>(); }

struct Case {
    const char* action;
    const char* payload;
    const char* error;  // "" when the command passes
};

// Payloads as the pages' JSON arrives: numbers are doubles unless built otherwise.
const Case kCases[] = {
    {"reboot", "{}", "action \"reboot\" is not available in the configuration UI"},
    {"connect", R"({"anything":[1,2]})", ""},
    {"ntrip_status", "{}", ""},

    {"tcp_set", R"({"addr":"192.168.1.20:5000"})", ""},
    {"tcp_set", R"({"addr":"[fe80::1]:5000"})", ""},
    {"tcp_set", R"({"addr":"192.168.1.20"})", "TCP address must use IP:port format"},
    {"tcp_set", R"({"addr":":5000"})", "TCP address must use IP:port format"},
    {"tcp_set", R"({"addr":"host :5000"})", "TCP address must use IP:port format"},
    {"tcp_set", R"({"addr":"fe80::1:5000"})", "TCP address must use IP:port format"},
    {"tcp_set", R"({"addr":5000})", "TCP address must use IP:port format"},
    {"tcp_set", R"({"addr":"host:0"})", "TCP port must be between 1 and 65535"},
    {"tcp_set", R"({"addr":"host:65536"})", "TCP port must be between 1 and 65535"},
    {"tcp_set", R"({"addr":"host:http"})", "TCP port must be between 1 and 65535"},

    {"serial_set", R"({"device":"/dev/ttyUSB0","baud":115200})", ""},
    {"serial_set", R"({"device":"","baud":115200})", "serial device is required"},
    {"serial_set", R"({"device":"/dev/ttyUSB0","baud":"115200"})", "baud has an unsupported value"},
    {"serial_set", R"({"device":"/dev/ttyUSB0","baud":57600})", "baud has an unsupported value"},

    {"raw_log_set", R"({"enabled":true})", ""},
    {"raw_log_set", R"({"enabled":true,"path":"/tmp/x"})", "raw log payload only accepts enabled"},
    {"raw_log_set", R"({"path":"/tmp/x"})", "enabled must be a boolean"},
    {"raw_log_set", R"({"enabled":1})", "enabled must be a boolean"},

    {"apply_rate", R"({"hz":5})", ""},
    {"apply_rate", R"({"hz":2})", "hz has an unsupported value"},
    {"msg_bulk_set", R"({"hz":10,"interval_ms":100})", ""},
    {"msg_bulk_set", R"({"hz":10,"interval_ms":150.5})", "interval_ms must be a whole number"},
    {"msg_bulk_set", R"({"hz":10})", "interval_ms must be a whole number"},
    {"msg_bulk_set", R"({"hz":10,"interval_ms":301})", "interval_ms must be between 100 and 300"},

    {"cfgmsg_poll", R"({"group":248,"class_id":255})", ""},
    {"cfgmsg_poll", R"({"group":247,"class_id":1})", "group has an unsupported value"},
    {"cfgmsg_set", R"({"group":1,"class_id":2,"period":256})", "period must be between 0 and 255"},
    {"cfgmsg_set", R"({"group":1,"class_id":-1,"period":1})", "class_id must be between 0 and 255"},

    {"elev_set", R"({"trk_deg":-90,"navi_deg":12.5})", ""},
    {"elev_set", R"({"trk_deg":5,"navi_deg":90.5})", "navi_deg must be between -90 and 90"},
    {"simple_rst_set", R"({"mode":4})", "mode must be between 0 and 3"},

    {"cfgsurvey_set", R"({"duralimi_s":60,"acclim_mm":100000000})", ""},
    {"cfgsurvey_set", R"({"duralimi_s":60,"acclim_mm":0})", "acclim_mm must be between 1 and 1e+08"},
    {"cfgsurvey_set", R"({"duralimi_s":86401,"acclim_mm":5})", "duralimi_s must be between 1 and 86400"},

    {"cfgfixedllax_set", R"({"lat":35.5,"lon":139.7,"h":40})", ""},
    {"cfgfixedllax_set", R"({"lat":35.5,"lon":-180.1,"h":40})", "lon must be between -180 and 180"},
    {"cfgfixedllax_set", R"({"lat":35.5,"lon":139.7,"h":100000.5})", "h must be between -10000 and 100000"},
    {"cfgfixedllax_set", R"({"lat":35.5,"lon":139.7})", "h must be between -10000 and 100000"},

    {"send_cmd_file", R"({"file":"/tmp/a.cmd","interval_ms":200})", ""},
    {"send_cmd_file", R"({"file":"","interval_ms":200})", "command file is required"},
    {"send_cmd_file", R"({"file":"/tmp/a.cmd","interval_ms":99})", "interval_ms must be between 100 and 300"},

    {"fw_version", R"({"baud_new":115200})", ""},
    {"fw_version", R"({"verify":true})", "verify is not available in the Velm UI"},
    {"fw_version", R"({"debug":"no"})", "debug must be a boolean"},
    {"fw_version", R"({"target_sw":1})", "firmware payload field \"target_sw\" is not allowed"},
    {"fw_version", R"({"file":"/tmp/f.bin"})", "firmware payload field \"file\" is not allowed"},
    {"fw_version", R"({"baud_new":19200})", "baud_new has an unsupported value"},
    {"fw_upgrade", R"({"file":"/tmp/f.bin","verify":false,"debug":false})", ""},
    {"fw_upgrade", R"({"verify":false})", "firmware file is required"},

    {"ntrip_sourcetable", R"({"base_url":"caster.example.net","port":2101})", ""},
    {"ntrip_sourcetable", R"({"base_url":"caster.example.net","port":2101,"mountpoint":"X"})",
     "NTRIP payload field \"mountpoint\" is not allowed"},
    {"ntrip_sourcetable", R"({"base_url":"http://caster","port":2101})",
     "NTRIP server must be a host name or address, without a scheme such as http://"},
    {"ntrip_sourcetable", R"({"base_url":"user@caster","port":2101})",
     "NTRIP server must be a host name or address, without a user (use the user field)"},
    {"ntrip_sourcetable", R"({"base_url":"caster/MOUNT","port":2101})",
     "NTRIP server must be a host name or address, without a path"},
    {"ntrip_sourcetable", R"({"base_url":"","port":2101})", "NTRIP server is required"},
    {"ntrip_sourcetable", R"({"base_url":"2001:db8::1","port":2101})", ""},
    {"ntrip_sourcetable", R"({"base_url":"caster","port":0})", "port must be between 1 and 65535"},
    {"ntrip_sourcetable", R"({"base_url":"caster","port":2101,"user":7})",
     "user must be text of at most 512 characters"},
    {"ntrip_save",
     R"({"base_url":"caster","port":2101,"mountpoint":" MOUNT1 ","ntrip_ver":"v2","sendGGA":true,"clear_password":false})",
     ""},
    {"ntrip_save", R"({"base_url":"caster","port":2101,"mountpoint":"MO UNT","ntrip_ver":"v2"})",
     "NTRIP mountpoint must not contain whitespace, controls, or backslashes"},
    {"ntrip_save", R"({"base_url":"caster","port":2101,"mountpoint":"MOUNT","ntrip_ver":"2"})",
     "NTRIP version must be v1 or v2"},
    {"ntrip_save",
     R"({"base_url":"caster","port":2101,"mountpoint":"MOUNT","ntrip_ver":"v1","enabled":"yes"})",
     "enabled must be a boolean"},
};

TEST(Validation, TableOfActionsAndPayloads) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.payload);
        base::Status st = validateCommand(c.action, parse(c.payload));
        if (*c.error == '\0') {
            EXPECT_TRUE(st.has_value()) << st.error().message();
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
}

TEST(Validation, IntegersCountAsNumbersAndNonFiniteValuesFail) {
    // A payload built in code carries integers of either sign; they are numbers like the page's doubles.
    EXPECT_TRUE(validateCommand("cfgmsg_poll", Payload{{"group", 240}, {"class_id", std::uint64_t{7}}}));
    EXPECT_TRUE(validateCommand("simple_rst_set", Payload{{"mode", std::int64_t{3}}}));

    auto nan = validateCommand("elev_set", Payload{{"trk_deg", std::nan("")}, {"navi_deg", 0.0}});
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().message(), "trk_deg must be between -90 and 90");
    auto inf = validateCommand("simple_rst_set", Payload{{"mode", HUGE_VAL}});
    ASSERT_FALSE(inf);
    EXPECT_EQ(inf.error().message(), "mode must be between 0 and 3");
    auto wholeNan = validateCommand("simple_rst_set", Payload{{"mode", std::nan("")}});
    ASSERT_FALSE(wholeNan);
    EXPECT_EQ(wholeNan.error().message(), "mode must be a whole number");
}

TEST(Validation, ActionSets) {
    for (const char* a : {"connect", "disconnect", "serial_list", "ntrip_connect", "ntrip_save", "tcp_set"}) {
        EXPECT_TRUE(isAllowedAction(a)) << a;
        EXPECT_FALSE(isReceiverAction(a)) << a;
    }
    for (const char* a : {"msg_bulk_poll", "cfg_save", "send_cmd_file", "fw_version", "fw_upgrade"}) {
        EXPECT_TRUE(isAllowedAction(a)) << a;
        EXPECT_TRUE(isReceiverAction(a)) << a;
    }
    EXPECT_FALSE(isAllowedAction("prtk_publish"));
    EXPECT_FALSE(isAllowedAction("get_snapshot"));
}

TEST(Validation, MountpointRule) {
    EXPECT_TRUE(validNtripMountpoint("RTCM3_MSM"));
    EXPECT_TRUE(validNtripMountpoint("  Kōbe  "));  // non-ASCII letters are fine
    EXPECT_FALSE(validNtripMountpoint("   "));
    EXPECT_FALSE(validNtripMountpoint("A\\B"));
    EXPECT_FALSE(validNtripMountpoint("A\x7F"));
    EXPECT_FALSE(validNtripMountpoint("A\tB"));
    EXPECT_TRUE(validNtripMountpoint(std::string(255, 'M')));
    EXPECT_FALSE(validNtripMountpoint(std::string(256, 'M')));
}

TEST(Validation, CanonicalFirmwarePayloadKeepsOnlyWhatTheCoreNeeds) {
    std::string file = "/tmp/korvane-velm-x/firmware-1.bin";
    Payload out = canonicalFirmwarePayload(parse(R"({"baud_new":115200,"extra":1})"), &file);
    EXPECT_EQ(
        nlohmann::json(out).dump(),
        R"({"baud_new":115200.0,"debug":false,"file":"/tmp/korvane-velm-x/firmware-1.bin","verify":false})");
    EXPECT_TRUE(out["baud_new"].is_number_float());
    Payload bare = canonicalFirmwarePayload(parse(R"({"baud_new":"115200"})"), nullptr);
    EXPECT_EQ(nlohmann::json(bare).dump(), R"({"debug":false,"verify":false})");
}

}  // namespace
}  // namespace korvane::velm_ui
