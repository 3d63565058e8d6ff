// kestrow-cli in everyday use: the settings it refuses, the history in the
// window's order, and the computer's name kept in the settings.
#include "CliTestSupport.h"
#include "share/Sharing.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace kestrow::test {

namespace fs = std::filesystem;

namespace {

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

    // A name given while the variable names the computer is saved, and the
    // variable's win is said, not left unseen.
    const TCliRun named = RunCli(FAlpha, {"config", "--computer-name", "OTHER"});
    ASSERT_EQ(named.Code, 0) << named.Err;
    EXPECT_EQ(named.Err, "kestrow-cli: COMPUTERNAME=ALPHA is set: this computer stays ALPHA for as long as it is. "
                         "OTHER is saved, and names it once COMPUTERNAME is unset.\n");
    FAlpha.NameInEnvironment = false;
    EXPECT_EQ(std::string(ParseJson(RunCli(FAlpha, {"status", "--json"}).Out)["computerName"].GetString()), "OTHER");
}

// A rename while the bundle waits (BRAVO off) withdraws it and says so: no
// delivery is claimed, nothing stays under the old name, and the old name is
// no other computer in the registry.
TEST_F(EverydayCli, ARenameWithdrawsTheWaitingBundleAndTheOldNamesEntry) {
    PairCli();
    FAlpha.NameInEnvironment = false;
    const TCliRun named = RunCli(FAlpha, {"config", "--computer-name", "ALPHA"});
    ASSERT_EQ(named.Code, 0) << named.Err;
    const TCliRun sent = RunCli(FAlpha, {"send", Write("a.txt", "a").string()});
    ASSERT_EQ(sent.Code, 0) << sent.Err;

    const TCliRun renamed = RunCli(FAlpha, {"config", "--computer-name", "LAPTOP"});
    ASSERT_EQ(renamed.Code, 0) << renamed.Err;
    EXPECT_NE(renamed.Out.find("The bundle that waited under the former name ALPHA was withdrawn from the bucket: it "
                               "was not delivered. Send it again."),
              std::string::npos)
        << renamed.Out;
    EXPECT_NE(renamed.Out.find("ALPHA is no longer a registered computer."), std::string::npos) << renamed.Out;
    for (const std::string& key : BucketKeys()) {
        EXPECT_NE(key.rfind("ALPHA_", 0), 0u) << key << " stays under the old name";
    }
    const TCliRun status = RunCli(FBravo, {"status", "--json"});
    ASSERT_EQ(status.Code, 0) << status.Err;
    const rapidjson::Document json = ParseJson(status.Out);
    for (const auto& device : json["devices"].GetArray()) {
        EXPECT_NE(std::string(device["computerName"].GetString()), "ALPHA");
    }
}

// A text, given or from the clipboard, goes as a note; the receiver places
// it as a file and prints the text. The clipboard is read with the desktop's
// own tool, here one that stands in for xclip.
TEST_F(EverydayCli, SendTextAndTheClipboardGoAsNotes) {
    PairCli();
    const TCliRun sent = RunCli(FAlpha, {"send", "--text", "see you at 8"});
    ASSERT_EQ(sent.Code, 0) << sent.Err;
    const fs::path inbox = FSandbox.Root() / "inbox";
    TCliRun received = RunCli(FBravo, {"receive", "--into", inbox.string()});
    ASSERT_EQ(received.Code, 0) << received.Err;
    EXPECT_NE(received.Out.find("Text from ALPHA:\nsee you at 8\n"), std::string::npos) << received.Out;
    std::vector<std::string> notes = FilesBelow(inbox);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("Note ", 0), 0u) << notes[0];
    EXPECT_EQ(ReadFileBytes(inbox / notes[0]), "see you at 8");

    const fs::path tools = FSandbox.Root() / "tools";
    WriteFileBytes(tools / "xclip", "#!/bin/sh\nprintf 'https://example.org/from-the-clipboard'\n");
    fs::permissions(tools / "xclip", fs::perms::owner_all);
    FAlpha.Extra = {"DISPLAY=:99", "PATH=" + tools.string() + ":/usr/bin:/bin"};
    const TCliRun clipboard = RunCli(FAlpha, {"send", "--clipboard"});
    ASSERT_EQ(clipboard.Code, 0) << clipboard.Err;
    received = RunCli(FBravo, {"receive", "--into", inbox.string()});
    ASSERT_EQ(received.Code, 0) << received.Err;
    EXPECT_NE(received.Out.find("https://example.org/from-the-clipboard"), std::string::npos) << received.Out;
    notes = FilesBelow(inbox);
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) { return n.rfind("Link ", 0) == 0; }));

    // No tool answers: said, nothing sent.
    FAlpha.Extra = {"DISPLAY=", "WAYLAND_DISPLAY="};
    const TCliRun none = RunCli(FAlpha, {"send", "--clipboard"});
    EXPECT_EQ(none.Code, 1);
    EXPECT_NE(none.Err.find("clipboard could not be read"), std::string::npos) << none.Err;
    EXPECT_EQ(RunCli(FAlpha, {"send", "--text", "a", Write("b.txt", "b").string()}).Code, 1);
}

// A clipboard that cannot be read is told with what was looked for: the
// display variables as they are here, and each tool and what it did.
TEST_F(EverydayCli, AnUnreadableClipboardNamesTheToolsAndTheDisplayVariables) {
    Configure(FAlpha);
    const fs::path tools = FSandbox.Root() / "tools";
    WriteFileBytes(tools / "xclip", "#!/bin/sh\nexit 1\n");
    fs::permissions(tools / "xclip", fs::perms::owner_all);
    const std::string path = "PATH=" + tools.string();
    struct TCase {
        const char* Name;
        std::vector<std::string> Environment;
        std::vector<std::string> Said; // each piece appears in the message
    };
    const TCase cases[] = {
        {"no display at all, xclip installed",
         {"DISPLAY=", "WAYLAND_DISPLAY=", path},
         {"WAYLAND_DISPLAY", "DISPLAY", "wl-paste", "xclip", "xsel"}},
        {"an X display whose xclip fails and no xsel",
         {"DISPLAY=:99", "WAYLAND_DISPLAY=", path},
         {"DISPLAY=:99", "xclip: ended with code 1", "xsel: not found"}},
        {"a Wayland display without wl-paste",
         {"DISPLAY=", "WAYLAND_DISPLAY=wayland-9", path},
         {"WAYLAND_DISPLAY=wayland-9", "wl-paste: not found", "DISPLAY is not set"}},
    };
    for (const TCase& c : cases) {
        FAlpha.Extra = c.Environment;
        const TCliRun run = RunCli(FAlpha, {"send", "--clipboard"});
        EXPECT_EQ(run.Code, 1) << c.Name;
        EXPECT_NE(run.Err.find("The clipboard could not be read: "), std::string::npos) << c.Name << ": " << run.Err;
        for (const std::string& piece : c.Said) {
            EXPECT_NE(run.Err.find(piece), std::string::npos) << c.Name << ": no \"" << piece << "\" in " << run.Err;
        }
    }
}

// The folder of the settings is where files land; --into wins over it. Same-
// named files are kept beside the old ones when the settings say so.
TEST_F(EverydayCli, TheReceiveFolderAndSameNamedFilesComeFromTheSettings) {
    PairCli();
    const fs::path kept = FBravo.Root / "home" / "kept";
    TCliRun set = RunCli(FBravo, {"config", "--receive-folder", kept.string(), "--same-names", "keep-both"});
    ASSERT_EQ(set.Code, 0) << set.Err;
    EXPECT_EQ(RunCli(FBravo, {"config", "--receive-folder", FBravo.Root.string() + "/home"}).Code, 2);
    const rapidjson::Document shown = ParseJson(RunCli(FBravo, {"config", "--json"}).Out);
    EXPECT_EQ(std::string(shown["receiveFolder"].GetString()), kept.string());
    EXPECT_EQ(std::string(shown["sameNames"].GetString()), "keep-both");

    WriteFileBytes(kept / "report.txt", "mine");
    ASSERT_EQ(RunCli(FAlpha, {"send", Write("report.txt", "theirs").string()}).Code, 0);
    const TCliRun received = RunCli(FBravo, {"receive"});
    ASSERT_EQ(received.Code, 0) << received.Err;
    EXPECT_EQ(ReadFileBytes(kept / "report.txt"), "mine");
    EXPECT_EQ(ReadFileBytes(kept / "report (2).txt"), "theirs");

    const fs::path elsewhere = FSandbox.Root() / "elsewhere";
    ASSERT_EQ(RunCli(FAlpha, {"send", Write("other.txt", "other").string()}).Code, 0);
    ASSERT_EQ(RunCli(FBravo, {"receive", "--into", elsewhere.string()}).Code, 0);
    EXPECT_TRUE(fs::exists(elsewhere / "other.txt"));
    EXPECT_FALSE(fs::exists(kept / "other.txt"));

    set = RunCli(FBravo, {"config", "--receive-folder", "downloads"});
    ASSERT_EQ(set.Code, 0) << set.Err;
    EXPECT_EQ(std::string(ParseJson(RunCli(FBravo, {"config", "--json"}).Out)["receiveFolder"].GetString()),
              (FBravo.Root / "home" / "Downloads").string());
}

// status says when the other computer refused this computer's bundle.
TEST_F(EverydayCli, StatusTellsARefusalOfThisComputersBundle) {
    PairCli();
    ASSERT_EQ(RunCli(FAlpha, {"send", Write("plain.txt", "plain").string()}).Code, 0);
    // BRAVO seals, and takes sealed bundles only.
    const TCliRun sealing = RunCli(FBravo, {"config", "--passphrase-stdin"}, "a long shared passphrase\n");
    ASSERT_EQ(sealing.Code, 0) << sealing.Err;
    EXPECT_EQ(RunCli(FBravo, {"receive"}).Code, 4);
    const TCliRun status = RunCli(FAlpha, {"status"});
    ASSERT_EQ(status.Code, 0) << status.Err;
    EXPECT_NE(status.Out.find("Refused by BRAVO: not sealed, and BRAVO takes sealed bundles only."), std::string::npos)
        << status.Out;
    const rapidjson::Document json = ParseJson(RunCli(FAlpha, {"status", "--json"}).Out);
    EXPECT_EQ(std::string(json["outgoing"]["refusal"]["reason"].GetString()), "not-sealed");
    EXPECT_EQ(std::string(json["outgoing"]["refusal"]["by"].GetString()), "BRAVO");
}

} // namespace

// A share says in plain words what a link gives away, ends with the link,
// which a client without the keys follows, and stops on demand. While
// sealing is on, it goes on only when asked with --plain.
TEST_F(EverydayCli, ShareGivesALinkInPlainWordsAndStopsOnDemand) {
    Configure(FAlpha);
    const fs::path file = Write("report.pdf", "the report");
    const TCliRun shared = RunCli(FAlpha, {"share", "--for", "1h", file.string()});
    ASSERT_EQ(shared.Code, 0) << shared.Err;
    EXPECT_NE(shared.Out.find("A shared file is not sealed"), std::string::npos) << shared.Out;
    std::string out = shared.Out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    const std::string url = out.substr(out.rfind('\n') + 1);
    EXPECT_NE(shared.Out.find("The link names the bucket's host, " + ShareLinkHost(url) + ";"), std::string::npos)
        << shared.Out;
    ASSERT_EQ(url.rfind("http://", 0), 0u) << shared.Out;
    EXPECT_NE(ShareLinkHost(url).find("s3.localhost:"), std::string::npos) << url;
    EXPECT_NE(url.find("X-Amz-Expires=3600&"), std::string::npos) << url;
    const fs::path fetched = FSandbox.Root() / "fetched";
    const std::string curl = "curl -s -g -o '" + fetched.string() + "' -w '%{http_code}' '" + url + "'";
    const auto status = [&] {
        std::string code;
        FILE* pipe = ::popen(curl.c_str(), "r");
        char buffer[16] = {};
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
            code += buffer;
        }
        if (pipe) {
            ::pclose(pipe);
        }
        return code;
    };
    EXPECT_EQ(status(), "200");
    EXPECT_EQ(ReadFileBytes(fetched), "the report");

    const TCliRun listed = RunCli(FAlpha, {"shares", "--json"});
    ASSERT_EQ(listed.Code, 0) << listed.Err;
    const rapidjson::Document shares = ParseJson(listed.Out);
    ASSERT_TRUE(shares.IsArray() && shares.Size() == 1) << listed.Out;
    const std::string id = shares[0]["id"].GetString();
    EXPECT_EQ(std::string(shares[0]["name"].GetString()), "report.pdf");
    EXPECT_EQ(shares[0]["size"].GetUint64(), 10u);

    const TCliRun stopped = RunCli(FAlpha, {"share", "--stop", id});
    ASSERT_EQ(stopped.Code, 0) << stopped.Err;
    EXPECT_EQ(status(), "404");
    EXPECT_EQ(RunCli(FAlpha, {"shares"}).Out, "No file is shared by a link.\n");
    EXPECT_EQ(RunCli(FAlpha, {"share", "--stop", id}).Code, 3) << "no such share any more";

    ASSERT_EQ(RunCli(FAlpha, {"config", "--passphrase-stdin"}, "correct horse battery staple\n").Code, 0);
    // Sealing on: the link is sealed by default, its key in the fragment alone.
    const TCliRun sealed = RunCli(FAlpha, {"share", file.string()});
    ASSERT_EQ(sealed.Code, 0) << sealed.Err;
    EXPECT_NE(sealed.Out.find("Sealed link:"), std::string::npos) << sealed.Out;
    EXPECT_NE(sealed.Out.find("needs an HTTPS endpoint"), std::string::npos) << sealed.Out;
    EXPECT_NE(sealed.Out.find("/index.html?"), std::string::npos) << sealed.Out;
    EXPECT_NE(sealed.Out.find("#k="), std::string::npos) << sealed.Out;
    for (const std::string& key : BucketKeys()) {
        EXPECT_EQ(key.find("report"), std::string::npos) << "the provider sees no name: " << key;
    }
    const rapidjson::Document sealedShares = ParseJson(RunCli(FAlpha, {"shares", "--json"}).Out);
    ASSERT_TRUE(sealedShares.IsArray() && sealedShares.Size() == 1);
    EXPECT_TRUE(sealedShares[0]["sealed"].GetBool());
    EXPECT_FALSE(sealedShares[0].HasMember("url")) << "its key is kept nowhere";
    ASSERT_EQ(RunCli(FAlpha, {"share", "--stop", sealedShares[0]["id"].GetString()}).Code, 0);
    EXPECT_EQ(RunCli(FAlpha, {"shares"}).Out, "No file is shared by a link.\n");
    const TCliRun plain = RunCli(FAlpha, {"share", "--plain", file.string()});
    EXPECT_EQ(plain.Code, 0) << plain.Err;
    EXPECT_NE(plain.Out.find("X-Amz-Expires=86400&"), std::string::npos) << "a day by default: " << plain.Out;
}

// A signal while a folder's zip goes up stops it: nothing stays in the
// bucket or in the private temporary folder.
TEST_F(EverydayCli, SigintDuringAShareCancelsItAndLeavesNothing) {
    Configure(FAlpha);
    const fs::path folder = Write("album/a.bin", RandomBytes(1 << 20, 7)).parent_path();
    AddServerFault(R"({"method":"PUT","keyPrefix":"share/","action":"hold","ms":30000})");
    TCliProcess share(FAlpha, {"share", folder.string()});
    const auto arrived = [] {
        for (const TServerRequest& request : ServerRequestLog()) {
            if (request.Method == "PUT" && request.Key.rfind("share/", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    for (int look = 0; look < 300 && !arrived(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(arrived()) << share.Err();
    share.Signal(SIGINT);
    EXPECT_EQ(share.Wait(10), 5) << share.Err();
    EXPECT_EQ(share.Err(), "kestrow-cli: Cancelled.\n");
    const std::vector<std::string> keys = BucketKeys();
    EXPECT_TRUE(
        std::none_of(keys.begin(), keys.end(), [](const std::string& key) { return key.rfind("share/", 0) == 0; }));
    EXPECT_TRUE(FilesBelow(FAlpha.TempFolder()).empty());
}

} // namespace kestrow::test
