// kestrow-cli in everyday use: the settings it refuses, the history in the
// window's order, and the computer's name kept in the settings.
#include "CliTestSupport.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace kestrow::test {

namespace fs = std::filesystem;

namespace {

rapidjson::Document ParseJson(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

class EverydayCli : public TCliFixture {};

// What no request could use is refused when typed, in words and in both
// languages, with exit 2, and nothing is saved.
TEST_F(EverydayCli, ConfigRefusesEndpointsAndBucketsNoRequestCouldUse) {
    struct TCase {
        const char* Option;
        const char* Value;
        const char* English; // a piece of the reason
        const char* French;
    };
    const TCase cases[] = {
        {"--endpoint", "http://[::1", "in brackets", "entre crochets"},
        {"--endpoint", "ftp://example.com", "ftp://", "ftp://"},
        {"--endpoint", "exa mple.com", "U+0020", "U+0020"},
        {"--endpoint", "http://127.0.0.1:99999", "\"99999\"", "\"99999\""},
        {"--endpoint", "https://", "names no server", "ne nomme aucun serveur"},
        {"--endpoint", "s3.example.com/bucket", "\"/bucket\"", "\"/bucket\""},
        {"--endpoint", "256.1.1.1", "not an IPv4 address", "n'est pas une adresse IPv4"},
        {"--bucket", "UPPER", "\"U\"", "\"U\""},
        {"--bucket", "a", "3 to 63", "de 3 à 63"},
        {"--bucket", "bad_bucket!", "\"_\"", "\"_\""},
        {"--bucket", "../x", "\"/\"", "\"/\""},
        {"--bucket", "my..bucket", "two dots", "deux points"},
        {"--bucket", "192.168.1.20", "IP address", "adresse IP"},
    };
    for (const TCase& each : cases) {
        for (const bool french : {false, true}) {
            FAlpha.Lang = french ? "fr_FR.UTF-8" : "C.UTF-8";
            const TCliRun run = RunCli(FAlpha, {"config", each.Option, each.Value});
            EXPECT_EQ(run.Code, 2) << each.Value << ": " << run.Out << run.Err;
            EXPECT_NE(run.Err.find(french ? each.French : each.English), std::string::npos)
                << each.Value << ": " << run.Err;
            EXPECT_FALSE(fs::exists(FAlpha.ConfigFile())) << each.Value;
        }
    }
    FAlpha.Lang = "C.UTF-8";
    // What a server of one's own or a provider is typed as stays accepted.
    for (const char* endpoint : {"s3.eu-west-3.amazonaws.com", "http://192.168.1.20:9000", "https://[fd00::20]:9000/",
                                 "minio.example.lan:9000", "HTTP://Minio.Example.Lan"}) {
        const TCliRun run = RunCli(FAlpha, {"config", "--endpoint", endpoint});
        EXPECT_EQ(run.Code, 0) << endpoint << ": " << run.Err;
    }
    for (const char* bucket : {"my-files", "photos.2024", "a1b"}) {
        const TCliRun run = RunCli(FAlpha, {"config", "--bucket", bucket});
        EXPECT_EQ(run.Code, 0) << bucket << ": " << run.Err;
    }
}

// Newest first, as the information box lists them, in text and in JSON.
TEST_F(EverydayCli, HistoryListsNewestFirst) {
    PairCli();
    for (const char* name : {"first.txt", "second.txt"}) {
        const TCliRun sent = RunCli(FAlpha, {"send", Write(name, name).string()});
        ASSERT_EQ(sent.Code, 0) << sent.Err;
    }
    const TCliRun text = RunCli(FAlpha, {"history"});
    ASSERT_EQ(text.Code, 0) << text.Err;
    const size_t second = text.Out.find("second.txt");
    const size_t first = text.Out.find("first.txt");
    ASSERT_NE(second, std::string::npos) << text.Out;
    ASSERT_NE(first, std::string::npos) << text.Out;
    EXPECT_LT(second, first) << text.Out;
    const rapidjson::Document json = ParseJson(RunCli(FAlpha, {"history", "--json"}).Out);
    ASSERT_EQ(json["transfers"].Size(), 2u);
    EXPECT_EQ(std::string(json["transfers"][0]["names"][0].GetString()), "second.txt");
    EXPECT_EQ(std::string(json["transfers"][1]["names"][0].GetString()), "first.txt");
}

// Autostart, the user service and a terminal start the programs without
// COMPUTERNAME: the name in the settings is the one they all use, and the
// variable still wins over it.
TEST_F(EverydayCli, TheComputersNameInTheSettingsIsTheOneUsedWithoutTheVariable) {
    Configure(FAlpha);
    FAlpha.NameInEnvironment = false;
    // As the settings dialog or config --computer-name saves it.
    std::string ini = ReadFileBytes(FAlpha.ConfigFile());
    ini.insert(ini.find("[Storage]") + 9, "\r\nComputerName=LAPTOP");
    WriteFileBytes(FAlpha.ConfigFile(), ini);
    const TCliRun status = RunCli(FAlpha, {"status", "--json"});
    ASSERT_EQ(status.Code, 0) << status.Err;
    const rapidjson::Document json = ParseJson(status.Out);
    EXPECT_EQ(std::string(json["computerName"].GetString()), "LAPTOP");
    EXPECT_EQ(std::string(json["devices"][0]["computerName"].GetString()), "LAPTOP");

    FAlpha.NameInEnvironment = true; // COMPUTERNAME=ALPHA
    const TCliRun overridden = RunCli(FAlpha, {"status", "--json"});
    ASSERT_EQ(overridden.Code, 0) << overridden.Err;
    EXPECT_EQ(std::string(ParseJson(overridden.Out)["computerName"].GetString()), "ALPHA");
}

} // namespace

} // namespace kestrow::test
